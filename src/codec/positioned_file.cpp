/*
 * Gives a file descriptor positioned reads and writes through pread and pwrite. Each call moves at
 * most 1 GiB and is retried when a signal interrupts it. write_all_at repeats write_at on any
 * PositionedFile until every byte is written.
 */
#include "codec/positioned_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <utility>  // std::in_range, which checked.hpp uses

#include "common/checked.hpp"

namespace kolvatine {

namespace {

// An offset that off_t cannot represent becomes an I/O error instead of a wrapped or negative file
// position.
Result<off_t> file_offset(std::uint64_t offset) {
  const std::optional<off_t> o = checked_cast<off_t>(offset);
  if (!o) return fail_io(ErrorCategory::Io, "offset " + std::to_string(offset) + " is beyond what a file can address");
  return *o;
}

// One system call moves at most this much, so a count always fits the answer.
constexpr std::size_t kMostPerCall = std::size_t(1) << 30;

}  // namespace

Result<std::size_t> DescriptorFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const off_t at = KV_TRY(file_offset(offset));
  // A larger request reads only its first 1 GiB, which shows up as a short count that the
  // interface permits.
  const std::size_t n = buffer.size() < kMostPerCall ? buffer.size() : kMostPerCall;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer.data(), n, at);
    // A count of 0 here means the end of the file.
    if (got >= 0) return static_cast<std::size_t>(got);
    // EINTR reissues the identical call; any other errno is returned with its system message.
    if (errno != EINTR) return fail_io(ErrorCategory::Io, std::strerror(errno));
  }
}

Result<std::size_t> DescriptorFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const off_t at = KV_TRY(file_offset(offset));
  const std::size_t n = data.size() < kMostPerCall ? data.size() : kMostPerCall;
  for (;;) {
    const ssize_t put = ::pwrite(fd_, data.data(), n, at);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return fail_io(ErrorCategory::Io, std::strerror(errno));
  }
}

Status write_all_at(PositionedFile& file, std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t put = KV_TRY(file.write_at(offset, data));
    // Without this check, a write that keeps moving nothing would loop forever.
    if (put == 0) return fail_io(ErrorCategory::Io, "a write at offset " + std::to_string(offset) + " wrote nothing");
    // A count above the span's size would make the subspan below go out of range.
    if (put > data.size()) return fail_io(ErrorCategory::Io, "a write reported more bytes than it was given");
    data = data.subspan(put);
    // The offset advances by the bytes just written, refusing to wrap past the largest 64-bit
    // value.
    const std::optional<std::uint64_t> next = checked_add<std::uint64_t>(offset, put);
    if (!next) return fail_io(ErrorCategory::Io, "a write ran past the largest file offset");
    offset = *next;
  }
  return {};
}

}  // namespace kolvatine
