// Buffered byte input over a window [start, end) of a file, for the archive decoders. It reads
// 4,096 bytes at a time; once a read fails or meets the end of the file it answers none and
// raises `failed`, which tells a damaged file from a window read to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/byte_source.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class FileByteReader final : public ByteSource {
 public:
  static constexpr std::size_t kRefillSize = 4096;

  FileByteReader(SharedFile file, std::uint64_t start, std::uint64_t end)
      : file_(std::move(file)), position_(start), end_(end < start ? start : end) {}

  std::optional<std::uint8_t> next_byte() override;
  bool failed() const { return failed_; }
  // The file offset of the next byte next_byte() would answer.
  std::uint64_t offset() const { return position_ - (buffer_.size() - cursor_); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t cursor_ = 0;
  SharedFile file_;
  std::uint64_t position_;
  std::uint64_t end_;
  bool failed_ = false;
};

}  // namespace kolvatine
