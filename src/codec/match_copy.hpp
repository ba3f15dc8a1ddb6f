// The back-reference copy shared by the in-memory inflate outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kolvatine {

// Bytes a match copy may write past its end; every buffer that copies matches keeps this much spare.
inline constexpr std::size_t kMatchCopySlack = 8;

// Appends n bytes at dst, each the byte `distance` before it; dst - distance must be valid output.
// May write up to kMatchCopySlack bytes beyond dst + n.
inline void copy_match_bytes(std::uint8_t* dst, std::size_t distance, std::size_t n) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 8) {
    // Each 8-byte piece reads only bytes that are already final.
    for (std::size_t i = 0; i < n; i += 8) std::memcpy(dst + i, src + i, 8);
  } else if (distance == 1) {
    std::memset(dst, *src, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

}  // namespace kolvatine
