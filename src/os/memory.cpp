/*
 * Narrows a buffer to the whole 2 MiB-aligned span it contains and hints that span for huge pages.
 */
#include "os/memory.hpp"

#include <sys/mman.h>

namespace kolvatine::os {

void advise_huge_pages(std::span<std::uint8_t> buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The start rounds up and the end rounds down: a 5 MiB buffer at address 4 KiB advises [2 MiB, 4
  // MiB).
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + buffer.size()) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kolvatine::os
