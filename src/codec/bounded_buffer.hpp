// An inflate output held in memory that never grows past its bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/inflate_output.hpp"
#include "codec/match_copy.hpp"
#include "os/reserved_memory.hpp"

namespace kolvatine {

class BoundedBuffer final : public InflateOutput {
 public:
  // `reserve` is only a first capacity (clamped to the bound); the buffer grows as bytes arrive,
  // so a bound taken from an untrusted header costs nothing until output is really produced.
  explicit BoundedBuffer(std::uint64_t bound, std::uint64_t reserve = 0);

  // For answers that may be very large: address space for the whole bound is set aside at once
  // and its pages become memory only as bytes are produced, so the buffer never holds a copy of
  // itself while it grows and costs what it holds. Where no address space can be had it grows
  // as the plain buffer does. Read it through bytes(); take() would copy it.
  struct InReservedAddressSpace {};
  BoundedBuffer(std::uint64_t bound, InReservedAddressSpace);

  // The capacity never exceeds the bound, so the common case is one comparison.
  bool put_byte(std::uint8_t byte) override {
    if (size_ == capacity_) {
      if (size_ == bound_ || !grow(1)) return false;
    }
    data_[size_++] = byte;
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override {
    if (distance - 1u < size_ && length <= capacity_ - size_) {
      copy_match_bytes(data_ + size_, distance, length);
      size_ += length;
      return true;
    }
    return copy_match_growing(distance, length);
  }
  // Appends bytes up to the bound; answers how many were taken (all of them, or the decode fails).
  std::size_t put_bytes(std::span<const std::uint8_t> bytes);

  // The decoder's fast loop writes straight into the buffer, never past the bound.
  FastWindow fast_window() {
    if (capacity_ - size_ < kFastRoom && capacity_ < bound_) grow(kFastRoom);
    return {data_, size_, capacity_};
  }
  void fast_commit(std::size_t size) { size_ = size; }

  std::uint64_t size() const { return size_; }
  std::uint64_t bound() const { return bound_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // The bytes produced, leaving the buffer empty.
  std::vector<std::uint8_t> take();

 private:
  static constexpr std::size_t kFastRoom = 4096;

  // Makes room for `more` bytes beyond size_ plus the copy slack.
  bool grow(std::size_t more);
  bool copy_match_growing(std::uint32_t distance, std::uint32_t length);

  std::vector<std::uint8_t> storage_;
  std::optional<os::ReservedMemory> region_;  // when present, the storage instead of storage_
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes usable for output, never more than the bound; storage_ holds the slack beyond
  std::uint64_t bound_;
};

}  // namespace kolvatine
