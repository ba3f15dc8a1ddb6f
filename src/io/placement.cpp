/*
 * Places new artifacts without replacing anything. The bytes go into a newly created, claimed
 * temporary file beside the destination and are flushed, and the handle is closed. The file is
 * then moved into place by a no-replace rename, and the directory is flushed.
 */
#include "io/placement.hpp"

#include <filesystem>

#include "common/format_text.hpp"
#include "io/claim.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

// `pattern` takes the destination's file name, the process id and the clock's nanoseconds.
std::string temp_beside(const std::string& destination, fmt::format_string<std::string&, std::uint64_t, std::uint64_t> pattern) {
  const std::filesystem::path dest(destination);
  std::string name = dest.filename().string();
  // A destination such as "/data/" has an empty file name and ".." an unusable one, so "artifact"
  // is used instead, giving ".artifact.part-{pid}-{ns}".
  if (name.empty() || name == "." || name == "..") name = "artifact";
  const std::string temp = format_text(pattern, name, os::process_id(), os::wall_clock_subsec_nanos());
  const std::filesystem::path parent = dest.parent_path();
  // A bare destination such as "out.img" has no parent, so the temporary name stays relative and
  // lands in the same directory.
  return parent.empty() ? temp : (parent / temp).string();
}

}  // namespace

std::string temp_artifact_name(const std::string& destination) {
  return temp_beside(destination, ".{}.part-{}-{}");
}

std::string flux_temp_artifact_name(const std::string& destination) {
  return temp_beside(destination, ".{}.kolvatine-{}-{}.part");
}

Status place_artifact(const std::string& temp, const std::string& destination) {
  if (auto moved = os::rename_noreplace(temp, destination); !moved) {
    (void)os::remove_file(temp);
    return fail_io(ErrorCategory::Io, format_text("cannot put the written artifact in place at '{}': {}", destination,
                                                  moved.error().text()));
  }
  // The rename has already succeeded at this point, so a failed directory flush is reported but
  // leaves the artifact in place.
  if (auto synced = os::sync_parent_directory(destination); !synced) {
    return fail_io(ErrorCategory::Io,
                   format_text("cannot commit '{}' to storage: {}", destination, synced.error().text()));
  }
  return {};
}

Status check_destination_free(const std::string& destination) {
  if (auto exists = os::path_exists(destination); exists && *exists) {
    return fail_io(ErrorCategory::Io,
                   format_text("cannot write '{}': something is already there, and a destination this library did "
                               "not create is never overwritten",
                               destination));
  }
  return {};
}

namespace detail {

Status write_artifact_atomically(const std::string& destination, const std::string& temp,
                                 std::span<const std::uint8_t> bytes,
                                 const std::function<void(const std::string& temp)>& before_move) {
  // Checking early avoids writing the whole file for a taken destination; a file appearing later
  // is still caught by the rename.
  KV_CHECK(check_destination_free(destination));
  SharedFile file = KV_TRY(create_new_claimed(temp));
  auto abandon = [&](std::string reason) {
    // The handle and its claim are released before the temporary file is removed.
    file.reset();
    (void)os::remove_file(temp);
    return fail_io(ErrorCategory::Io, std::move(reason));
  };
  if (auto written = write_all_at(*file, 0, bytes); !written) {
    return abandon(format_text("cannot write '{}': {}", temp, written.error().text()));
  }
  if (auto synced = file->sync(); !synced) {
    return abandon(format_text("cannot commit '{}' to storage: {}", temp, synced.error().text()));
  }
  // The file is closed before the move, as place_artifact expects a flushed, closed file.
  file.reset();
  if (before_move) before_move(temp);
  return place_artifact(temp, destination);
}

}  // namespace detail

Status write_artifact_atomically(const std::string& destination, std::span<const std::uint8_t> bytes) {
  return detail::write_artifact_atomically(destination, temp_artifact_name(destination), bytes, nullptr);
}

Status write_artifact_atomically_via(const std::string& destination, const std::string& temp,
                                     std::span<const std::uint8_t> bytes) {
  return detail::write_artifact_atomically(destination, temp, bytes, nullptr);
}

}  // namespace kolvatine
