// An inflate output into a buffer the caller already holds, of exactly the size the stream is
// expected to decode to: nothing is allocated, and output past the buffer's end stops the decode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/inflate_output.hpp"
#include "codec/match_copy.hpp"

namespace kolvatine {

class SpanOutput final : public InflateOutput {
 public:
  explicit SpanOutput(std::span<std::uint8_t> buffer) : data_(buffer.data()), bound_(buffer.size()) {}

  bool put_byte(std::uint8_t byte) override {
    if (size_ == bound_) return false;
    data_[size_++] = byte;
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override {
    if (distance == 0 || distance > size_ || length > bound_ - size_) return false;
    if (bound_ - size_ - length >= kMatchCopySlack) {
      copy_match_bytes(data_ + size_, distance, length);
    } else {
      // Near the end there is no room for the wide copy's overrun.
      for (std::uint32_t i = 0; i < length; ++i) data_[size_ + i] = data_[size_ + i - distance];
    }
    size_ += length;
    return true;
  }
  // Appends bytes up to the end of the buffer; answers how many were taken.
  std::size_t put_bytes(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), bound_ - size_);
    if (n != 0) std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
    return n;
  }

  // The fast loop's copies may overrun their end by the slack, so it stops that far short of
  // the buffer's end; the careful loop writes the rest.
  FastWindow fast_window() {
    const std::size_t end = bound_ >= kMatchCopySlack ? std::max(size_, bound_ - kMatchCopySlack) : size_;
    return {data_, size_, end};
  }
  void fast_commit(std::size_t size) { size_ = size; }

  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_;
  std::size_t bound_;
  std::size_t size_ = 0;
};

}  // namespace kolvatine
