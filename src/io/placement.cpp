#include "io/placement.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "io/claim.hpp"
#include "os/files.hpp"

namespace kolvatine {

std::string temp_artifact_name(const std::string& destination) {
  const std::filesystem::path dest(destination);
  std::string name = dest.filename().string();
  if (name.empty() || name == "." || name == "..") name = "artifact";
  const std::string temp = fmt::format(".{}.part-{}-{}", name, os::process_id(), os::wall_clock_subsec_nanos());
  const std::filesystem::path parent = dest.parent_path();
  return parent.empty() ? temp : (parent / temp).string();
}

Status place_artifact(const std::string& temp, const std::string& destination) {
  if (auto moved = os::rename_noreplace(temp, destination); !moved) {
    (void)os::remove_file(temp);
    return fail_io(ErrorCategory::Io, fmt::format("cannot put the written artifact in place at '{}': {}", destination,
                                                  moved.error().text()));
  }
  if (auto synced = os::sync_parent_directory(destination); !synced) {
    return fail_io(ErrorCategory::Io,
                   fmt::format("cannot commit '{}' to storage: {}", destination, synced.error().text()));
  }
  return {};
}

namespace detail {

Status write_artifact_atomically(const std::string& destination, std::span<const std::uint8_t> bytes,
                                 const std::function<void(const std::string& temp)>& before_move) {
  // A failed existence check is no answer either way; the no-replace move still guards.
  if (auto exists = os::path_exists(destination); exists && *exists) {
    return fail_io(ErrorCategory::Io,
                   fmt::format("cannot write '{}': something is already there, and a destination this library did "
                               "not create is never overwritten",
                               destination));
  }
  const std::string temp = temp_artifact_name(destination);
  SharedFile file = KV_TRY(create_new_claimed(temp));
  auto abandon = [&](std::string reason) {
    file.reset();
    (void)os::remove_file(temp);
    return fail_io(ErrorCategory::Io, std::move(reason));
  };
  if (auto written = write_all_at(*file, 0, bytes); !written) {
    return abandon(fmt::format("cannot write '{}': {}", temp, written.error().text()));
  }
  if (auto synced = file->sync(); !synced) {
    return abandon(fmt::format("cannot commit '{}' to storage: {}", temp, synced.error().text()));
  }
  file.reset();
  if (before_move) before_move(temp);
  return place_artifact(temp, destination);
}

}  // namespace detail

Status write_artifact_atomically(const std::string& destination, std::span<const std::uint8_t> bytes) {
  return detail::write_artifact_atomically(destination, bytes, nullptr);
}

}  // namespace kolvatine
