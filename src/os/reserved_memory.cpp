/*
 * Maps private anonymous memory with no swap reservation and owns the mapping, unmapping it on
 * destruction or when move-assigned over. A moved-from object holds a null base and size 0.
 */
#include "os/reserved_memory.hpp"

#include <sys/mman.h>

namespace kolvatine::os {

std::optional<ReservedMemory> ReservedMemory::reserve(std::size_t bytes) {
  // A zero length is refused here, since mmap rejects it.
  if (bytes == 0) return std::nullopt;
  // No swap is set aside either: an untouched page costs nothing anywhere.
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  return ReservedMemory(static_cast<std::uint8_t*>(base), bytes);
}

ReservedMemory& ReservedMemory::operator=(ReservedMemory&& other) noexcept {
  if (this != &other) {
    release();
    base_ = other.base_;
    size_ = other.size_;
    other.base_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

ReservedMemory::~ReservedMemory() { release(); }

void ReservedMemory::release() {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
}

}  // namespace kolvatine::os
