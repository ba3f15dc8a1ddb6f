// Path-level platform calls of the Linux layer: opening under a claim, exclusive creation,
// no-replace renames, directory syncs, directory listings, descriptor names and the temporary
// directory. Every call retries EINTR and every descriptor is opened close-on-exec.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "os/file_handle.hpp"
#include "os/os_error.hpp"

namespace kolvatine::os {

// The claim a descriptor carries: a whole-file open-file-description lock. A shared lock is a
// reader's claim (it keeps writers out), an exclusive one a writer's (it keeps everyone out).
// Open-file-description locks belong to the descriptor, not the process, so two claims in one
// process conflict exactly as claims in two processes do, and closing an unrelated descriptor
// of the same file never drops a claim.
enum class ClaimLock : std::uint8_t { None, Shared, Exclusive };

struct OpenFailure {
  OsError error;
  // The lock could not be taken because another descriptor holds a conflicting one.
  bool locked = false;
  // The name opened, but not onto a regular file, and the request takes regular files only.
  bool not_regular = false;
};
template <class T>
using OpenResult = std::expected<T, OpenFailure>;

// What one open asks of the platform.
struct OpenRequest {
  bool write = false;
  // Create the file when it is missing, with these permission bits.
  std::optional<unsigned> create_mode;
  // The file must not exist yet (with create_mode); a symlink at the name is never followed.
  bool exclusive = false;
  // A symlink as the last component is refused rather than followed.
  bool refuse_symlink = false;
  // Anything but a regular file is refused after the open, and never waited on: a FIFO or a
  // device node met under the name does not block the open.
  bool regular_only = false;
  ClaimLock lock = ClaimLock::None;
};

// The one open of the library, and the claim it takes: opens under `request` and takes its lock
// without waiting. A directory is refused with EISDIR whatever the access.
OpenResult<SharedFile> open_file(const std::string& path, const OpenRequest& request);
// An existing file for reading (and writing when `write`), under `lock`.
OpenResult<SharedFile> open_existing(const std::string& path, bool write, ClaimLock lock);
// A file that must not exist yet, open for reading and writing with `mode`, under `lock`.
OpenResult<SharedFile> create_exclusive(const std::string& path, unsigned mode, ClaimLock lock);

// A new descriptor of the same open file (F_DUPFD_CLOEXEC); it takes no lock of its own.
OsResult<SharedFile> duplicate_descriptor(int fd);

OsStatus remove_file(const std::string& path);
// Moves `from` to `to` only when nothing exists at `to`; never replaces. Where the filesystem
// cannot rename without replacing, a hard link (which also refuses an existing name) followed
// by the removal of `from` does the same.
OsStatus rename_noreplace(const std::string& from, const std::string& to);
// Flushes a directory's entries to storage, so that a created or renamed name survives a crash.
OsStatus sync_directory(const std::string& directory);
// The same for the directory that holds `path` (the journal and placement use it after
// creating or renaming an entry there).
OsStatus sync_parent_directory(const std::string& path);
// The directory part of a path ("." when it has none) and its last component.
std::string parent_directory(const std::string& path);
std::string file_name(const std::string& path);
// Whether anything (a dangling symlink included) exists under the name.
OsResult<bool> path_exists(const std::string& path);
// The identity of the file a path names, following symlinks.
OsResult<FileIdentity> path_identity(const std::string& path);

// The names in a directory, "." and ".." left out, in byte order; none when the directory
// cannot be listed. An entry that cannot be read ends the listing where it stands.
std::optional<std::vector<std::string>> list_directory(const std::string& directory);
// The canonical absolute form of a path (symlinks resolved), or the platform's refusal.
OsResult<std::string> canonical_path(const std::string& path);
// Whether the name reaches an existing regular file, following symlinks.
bool is_regular_file(const std::string& path);

// The path the kernel records for a descriptor (readlink of /proc/self/fd/N); none when it
// cannot be read or does not fit in 32,767 bytes. Not confirmed: see recover_handle_name.
std::optional<std::string> descriptor_path(int fd);

// $TMPDIR when set and not empty, else /tmp.
std::string temporary_directory();
std::uint64_t process_id();
// The sub-second part of the wall clock in nanoseconds; 0 when the clock reads before 1970.
std::uint64_t wall_clock_subsec_nanos();

}  // namespace kolvatine::os
