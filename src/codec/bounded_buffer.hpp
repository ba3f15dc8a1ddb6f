// An inflate output held in memory that never grows past its bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/inflate_output.hpp"

namespace kolvatine {

class BoundedBuffer final : public InflateOutput {
 public:
  // `reserve` is only a first capacity (clamped to the bound); the buffer grows as bytes arrive,
  // so a bound taken from an untrusted header costs nothing until output is really produced.
  explicit BoundedBuffer(std::uint64_t bound, std::uint64_t reserve = 0);

  bool put_byte(std::uint8_t byte) override {
    if (size_ == bound_) return false;
    if (size_ == capacity_ && !grow(1)) return false;
    data_[size_++] = byte;
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override;
  // Appends bytes up to the bound; answers how many were taken (all of them, or the decode fails).
  std::size_t put_bytes(std::span<const std::uint8_t> bytes);

  std::uint64_t size() const { return size_; }
  std::uint64_t bound() const { return bound_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The bytes produced, leaving the buffer empty.
  std::vector<std::uint8_t> take();

 private:
  // Makes room for `more` bytes beyond size_ plus the copy slack.
  bool grow(std::size_t more);

  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes usable for output; storage_ holds kSlack more
  std::uint64_t bound_;
};

}  // namespace kolvatine
