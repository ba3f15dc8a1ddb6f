/*
 * Presents a regular file as a read-only host device. Reads are checked against the length taken
 * at open, writes always fail with a read-only error, and flush does nothing. open_vdi_parent_file
 * opens the file through open_regular_file_for_reading, which sorts each OS failure into a locked
 * or an io refusal. It then reads the size once and hands the file, the size and the path to the
 * device.
 */
#include "image/vdi_parent_file.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

Status VdiParentFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Bounds are tested against len_, the size read at open, and this test comes before the
  // empty-buffer return.
  if (!span_within(offset, buffer.size(), len_))
    return fail_io(ErrorCategory::Io,
                   fmt::format("read past end of '{}' (offset {}, length {})", path_, offset, buffer.size()));
  if (buffer.empty()) return {};
  auto got = file_.read_exact_at(offset, buffer);
  if (!got)
    return fail_io(ErrorCategory::Io, fmt::format("read from '{}' failed: {}", path_, os::errno_text(got.error())));
  return {};
}

Status VdiParentFile::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  // Every write is refused whatever its offset or length, so nothing reaches the file through this
  // device.
  return fail_io(ErrorCategory::ReadOnly, fmt::format("'{}' is open read-only; write denied", path_));
}

std::string VdiParentFile::debug_form() const {
  return fmt::format("VdiParentFile {{ fd: {}, len: {}, mode: ReadOnly, path: \"{}\" }}", file_.fd(), len_, path_);
}

Result<os::ReadOnlyRegularFile> open_regular_file_for_reading(const std::string& path) {
  auto opened = os::ReadOnlyRegularFile::open(path);
  if (opened) return std::move(*opened);
  const os::RegularFileFailure& failure = opened.error();
  // A file held by another writer gets its own Locked category, apart from the general io failures
  // below.
  if (failure.locked)
    return fail_io(ErrorCategory::Locked,
                   fmt::format("cannot claim '{}' for reading: another process holds write access", path));
  if (failure.not_regular)
    return fail_io(ErrorCategory::Io, fmt::format("cannot open '{}' for reading: not a regular file", path));
  // Any other open failure is reported with its errno text.
  return fail_io(ErrorCategory::Io, fmt::format("cannot open '{}' for reading: {}", path, os::errno_text(failure.code)));
}

Result<std::unique_ptr<HostDevice>> open_vdi_parent_file(const std::string& path) {
  os::ReadOnlyRegularFile file = KV_TRY(open_regular_file_for_reading(path));
  auto size = file.size();
  // The size is taken only here; len_ never changes afterwards, so growth of the file after open
  // stays out of reach.
  if (!size) return fail_io(ErrorCategory::Io, fmt::format("failed to stat '{}': {}", path, os::errno_text(size.error())));
  return std::unique_ptr<HostDevice>(std::make_unique<VdiParentFile>(std::move(file), *size, path));
}

}  // namespace kolvatine
