// The back-reference copy shared by the in-memory inflate outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kolvatine {

// An output buffer lent to the decoder's fast loop: bytes [0, pos) are output, and bytes up to
// `end` (plus kMatchCopySlack) may be written without further checks.
struct FastWindow {
  std::uint8_t* base;
  std::size_t pos;
  std::size_t end;
};

// Bytes a match copy may write past its end; every buffer that copies matches keeps this much spare.
inline constexpr std::size_t kMatchCopySlack = 8;

// Appends n bytes at dst, each the byte `distance` before it; dst - distance must be valid output.
// May write up to kMatchCopySlack bytes beyond dst + n.
inline void copy_match_bytes(std::uint8_t* dst, std::size_t distance, std::size_t n) {
  if (distance == 1) {
    std::memset(dst, dst[-1], n);
    return;
  }
  std::size_t i = 0;
  // A copy closer than 8 bytes back repeats a period of `distance` bytes; once one period has
  // been written, the output from there on also repeats with twice the period, so the period is
  // doubled until whole 8-byte pieces can be copied.
  while (distance < 8) {
    if (i >= n) return;
    std::memcpy(dst + i, dst + i - distance, distance < n - i ? distance : n - i);
    i += distance;
    distance *= 2;
  }
  // Each 8-byte piece reads only bytes that are already final.
  for (; i < n; i += 8) std::memcpy(dst + i, dst + i - distance, 8);
}

}  // namespace kolvatine
