/*
 * Opens or creates a medium file under a claim lock: shared when reading, exclusive when writing
 * or creating. Each OS failure becomes an error whose category and message say why.
 */
#include "io/claim.hpp"

#include <cerrno>

#include "common/format_text.hpp"
#include "os/files.hpp"

namespace kolvatine {

Result<SharedFile> open_claimed(const std::string& path, bool writable) {
  const char* purpose = writable ? "writing" : "reading";
  auto opened = os::open_existing_medium(path, writable, writable ? os::ClaimLock::Exclusive : os::ClaimLock::Shared);
  if (opened) return std::move(*opened);
  const os::OpenFailure& failure = opened.error();
  // A target that is not a regular file gets its own message naming what was reached, or "special
  // file" when nothing was named. A directory (EISDIR) falls through to the generic OS text.
  if (failure.not_regular && failure.error.code() != EISDIR) {
    return fail_io(ErrorCategory::Io, format_text("cannot open '{}' for {}: it is a {}, and a medium is held only by a "
                                                  "regular file or a block device",
                                                  path, purpose, failure.reached ? failure.reached : "special file"));
  }
  // Contention is reported as Locked, not Io. The wording follows the mode: a writer is refused by
  // any other open, a reader only by a holder of write access.
  if (failure.locked) {
    return fail_io(ErrorCategory::Locked,
                   format_text("cannot claim '{}' for {}: {}", path, purpose,
                               writable ? "another process has the file open" : "another process holds write access"));
  }
  return fail_io(ErrorCategory::Io, format_text("cannot open '{}' for {}: {}", path, purpose, failure.error.text()));
}

Result<SharedFile> create_new_claimed(const std::string& path) {
  auto created = os::create_exclusive(path, 0666, os::ClaimLock::Exclusive);
  if (created) return std::move(*created);
  const os::OpenFailure& failure = created.error();
  if (failure.locked) {
    return fail_io(ErrorCategory::Locked, format_text("cannot claim '{}': another process has the file open", path));
  }
  // Only an existing path (errno EEXIST) gets this message, because the create never replaces what
  // is there.
  if (failure.error.kind() == OsError::Kind::Errno && failure.error.code() == EEXIST) {
    return fail_io(ErrorCategory::Io,
                   format_text("cannot create '{}': something is already there, and this library never overwrites "
                               "a destination it did not create",
                               path));
  }
  return fail_io(ErrorCategory::Io, format_text("cannot create '{}': {}", path, failure.error.text()));
}

}  // namespace kolvatine
