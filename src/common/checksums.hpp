// Small checksums and hashes shared across subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kolvatine {

// CRC-16-CCITT as IBM floppy records use it: polynomial 0x1021, MSB first, no final inversion.
std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> data);
inline std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data) { return crc16_ccitt_update(0xFFFF, data); }

// Adler-32 (RFC 1950). Start from 1 for a fresh stream.
std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> data);
inline std::uint32_t adler32(std::span<const std::uint8_t> data) { return adler32_update(1, data); }

// FNV-1a, 64-bit.
inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;
inline std::uint64_t fnv1a64_update(std::uint64_t hash, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    hash ^= b;
    hash *= kFnv1a64Prime;
  }
  return hash;
}
inline std::uint64_t fnv1a64(std::span<const std::uint8_t> data) { return fnv1a64_update(kFnv1a64Offset, data); }
// fnv1a64_update over `count` zero bytes, in O(log count): a zero byte leaves the xor unchanged,
// so the run only multiplies the hash by prime^count (mod 2^64).
inline std::uint64_t fnv1a64_update_zeros(std::uint64_t hash, std::uint64_t count) {
  std::uint64_t factor = kFnv1a64Prime;
  for (; count; count >>= 1) {
    if (count & 1) hash *= factor;
    factor *= factor;
  }
  return hash;
}

}  // namespace kolvatine
