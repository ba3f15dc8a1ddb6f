/*
 * Refills the buffer from the file window on demand and hands its bytes out one at a time.
 */
#include "io/file_byte_reader.hpp"

#include <algorithm>

namespace kolvatine {

std::optional<std::uint8_t> FileByteReader::next_byte() {
  if (cursor_ < buffer_.size()) return buffer_[cursor_++];
  if (failed_ || position_ == end_) return std::nullopt;
  // Each refill reads min(bytes left, 4,096); with 5,000 bytes left the reads are 4,096 then 904.
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end_ - position_, kRefillSize)));
  cursor_ = 0;
  if (!read_exact_at(*file_, position_, buffer_)) {
    failed_ = true;
    buffer_.clear();
    return std::nullopt;
  }
  position_ += buffer_.size();
  return buffer_[cursor_++];
}

}  // namespace kolvatine
