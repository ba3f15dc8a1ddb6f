/*
 * Adapts a file handle to positioned reads and writes of at most 1 GiB per transfer, and writes a
 * whole buffer by repeating partial writes.
 */
#include "archive/positioned_file.hpp"

#include <string>

#include "common/checked.hpp"

namespace kolvatine {

namespace {

// One transfer moves at most this much, so a count always fits the answer.
constexpr std::size_t kMostPerCall = std::size_t(1) << 30;

}  // namespace

Result<std::size_t> HandleFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // A read may answer fewer bytes than asked.
  auto got = file_->read_some_at(offset, buffer.first(std::min(buffer.size(), kMostPerCall)));
  if (!got) return fail_io(ErrorCategory::Io, got.error().text());
  return *got;
}

Result<std::size_t> HandleFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto put = file_->write_some_at(offset, data.first(std::min(data.size(), kMostPerCall)));
  if (!put) return fail_io(ErrorCategory::Io, put.error().text());
  return *put;
}

Status write_all_at(PositionedFile& file, std::uint64_t offset, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t put = KV_TRY(file.write_at(offset, data));
    // A zero count would loop forever, and a count above what was given would overrun the span, so
    // both are refused.
    if (put == 0) return fail_io(ErrorCategory::Io, "a write at offset " + std::to_string(offset) + " wrote nothing");
    if (put > data.size()) return fail_io(ErrorCategory::Io, "a write reported more bytes than it was given");
    data = data.subspan(put);
    // The offset advance is checked, so a write ending at the largest offset is refused instead of
    // wrapping to zero.
    const std::optional<std::uint64_t> next = checked_add<std::uint64_t>(offset, put);
    if (!next) return fail_io(ErrorCategory::Io, "a write ran past the largest file offset");
    offset = *next;
  }
  return {};
}

}  // namespace kolvatine
