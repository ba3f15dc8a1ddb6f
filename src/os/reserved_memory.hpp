// Address space set aside for a buffer whose final size is bounded but not known: pages become
// memory only when first written, so a buffer that may reach hundreds of MiB costs what it holds
// and is never copied while it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kolvatine::os {

class ReservedMemory {
 public:
  // `bytes` of zeroed, writable address space with no memory committed to it; none when the
  // address space cannot be had.
  static std::optional<ReservedMemory> reserve(std::size_t bytes);

  ReservedMemory(ReservedMemory&& other) noexcept : base_(other.base_), size_(other.size_) {
    other.base_ = nullptr;
    other.size_ = 0;
  }
  ReservedMemory& operator=(ReservedMemory&& other) noexcept;
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;
  ~ReservedMemory();

  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }

 private:
  ReservedMemory(std::uint8_t* base, std::size_t size) : base_(base), size_(size) {}
  void release();

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kolvatine::os
