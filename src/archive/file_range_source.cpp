/*
 * Refills the piece buffer only once it is drained, repeating partial reads until the piece is
 * whole.
 */
#include "archive/file_range_source.hpp"

namespace kolvatine {

std::optional<std::uint8_t> FileRangeSource::next_byte() {
  if (position_ < length_) return buffer_[position_++];
  if (failed_ || offset_ >= end_) return std::nullopt;
  const std::uint64_t left = end_ - offset_;
  const std::size_t want = left < kPiece ? static_cast<std::size_t>(left) : kPiece;
  std::size_t got = 0;
  while (got < want) {
    const Result<std::size_t> n = file_.read_at(offset_ + got, std::span<std::uint8_t>(buffer_.data() + got, want - got));
    // A zero count means the file ended within the range; that, an error or an oversized count
    // sets failed and empties the buffer.
    if (!n || *n == 0 || *n > want - got) {
      failed_ = true;
      position_ = length_ = 0;
      return std::nullopt;
    }
    got += *n;
  }
  offset_ += want;
  length_ = want;
  position_ = 1;
  return buffer_[0];
}

}  // namespace kolvatine
