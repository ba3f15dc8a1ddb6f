/*
 * Makes anonymous scratch files: each call creates a uniquely named file in the temporary
 * directory and unlinks it at once, so only the open handle reaches it.
 */
#include "io/session_storage.hpp"

#include <atomic>

#include "common/format_text.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

std::atomic<std::uint64_t> g_session_counter{0};

}  // namespace

std::string session_storage_name(std::uint64_t pid, std::uint64_t counter) {
  return format_text("kolvatine-session-{}-{}.tmp", pid, counter);
}

Result<SharedFile> create_session_storage() {
  // Relaxed ordering is enough, because only the uniqueness of n matters, not its order relative
  // to other memory.
  const std::uint64_t n = g_session_counter.fetch_add(1, std::memory_order_relaxed);
  std::string dir = os::temporary_directory();
  // A separator is added when the directory lacks a trailing one, so "/tmp" becomes "/tmp/".
  if (dir.back() != '/') dir += '/';
  const std::string path = dir + session_storage_name(os::process_id(), n);
  auto refuse = [&](const OsError& error) {
    return fail_io(ErrorCategory::Io, format_text("cannot create session storage '{}': {}", path, error.text()));
  };
  // Nobody else holds the name, so no claim is needed; once removed, nobody can open it.
  auto created = os::create_exclusive(path, 0600, os::ClaimLock::None);
  if (!created) return refuse(created.error().error);
  if (auto removed = os::remove_file(path); !removed) return refuse(removed.error());
  return std::move(*created);
}

}  // namespace kolvatine
