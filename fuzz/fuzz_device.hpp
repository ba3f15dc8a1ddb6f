// The fuzz input as a read-only Device.
#pragma once

#include <cstring>
#include <span>

#include "io/device.hpp"

namespace kolvatine::fuzz {

class InputDevice final : public Device {
 public:
  InputDevice(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t len() const override { return size_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Testing offset > size_ first keeps size_ - offset from wrapping; a read ending exactly at
    // len() passes, and one byte beyond fails with Io.
    if (offset > size_ || buffer.size() > size_ - offset) return fail_io(ErrorCategory::Io, "read past end");
    if (!buffer.empty()) std::memcpy(buffer.data(), data_ + offset, buffer.size());
    return {};
  }
  // Every write is refused as ReadOnly, so flush has nothing to do.
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "read-only");
  }
  Status flush() override { return {}; }

 private:
  // Borrowed, not owned: the caller's bytes must outlive the device.
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace kolvatine::fuzz
