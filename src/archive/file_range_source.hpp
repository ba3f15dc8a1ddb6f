// A ByteSource over a byte range of a file, read in pieces of at most 4,096 bytes: the input of
// the archive decoders. Once a read fails or meets the end of the file it answers none and
// raises `failed`, which tells a damaged file from a range read to its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/byte_source.hpp"
#include "archive/positioned_file.hpp"

namespace kolvatine {

class FileRangeSource final : public ByteSource {
 public:
  static constexpr std::size_t kPiece = 4096;

  // Bytes [start, end) of `file`.
  FileRangeSource(PositionedFile& file, std::uint64_t start, std::uint64_t end)
      : file_(file), offset_(start), end_(end < start ? start : end) {}

  // None at the end of the range and, once a read has failed or found the file shorter than the
  // range, from then on; failed() tells the two apart. The read error itself is dropped.
  std::optional<std::uint8_t> next_byte() override;
  std::span<const std::uint8_t> buffered() const override { return {buffer_.data() + position_, length_ - position_}; }
  void consume(std::size_t n) override { position_ += n; }
  bool failed() const { return failed_; }
  // The file offset of the next byte next_byte() would answer.
  std::uint64_t offset() const { return offset_ - (length_ - position_); }

 private:
  PositionedFile& file_;
  std::uint64_t offset_;  // file offset of the next piece
  std::uint64_t end_;
  std::array<std::uint8_t, kPiece> buffer_{};
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  bool failed_ = false;
};

}  // namespace kolvatine
