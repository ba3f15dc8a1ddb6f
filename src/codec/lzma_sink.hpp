// Where the LZMA and LZMA2 decoders hand their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

class DecodeSink {
 public:
  virtual ~DecodeSink() = default;
  // The decoded output from `offset` on. Calls arrive in increasing, gap-free order of
  // offset, each byte exactly once; an error ends the decode with that error.
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Whether output at or beyond `offset` is still wanted. Once it answers false the
  // decoder stops at its next boundary, hands over what it holds and succeeds.
  virtual bool wants(std::uint64_t offset) = 0;
};

// A growable buffer that takes the whole output, such as a coded archive header.
// The decoder never produces more than the declared size the caller passed it.
class BufferSink final : public DecodeSink {
 public:
  BufferSink() = default;
  // Room for `expected` bytes up front; the caller bounds it before asking.
  explicit BufferSink(std::size_t expected) { bytes_.reserve(expected); }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  bool wants(std::uint64_t) override { return true; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kolvatine
