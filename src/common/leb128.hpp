// Unsigned LEB128 integers, the wire integers of the flux layers and the physical-disk artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kolvatine {

// Appends the shortest form (1 to 10 bytes).
void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

inline constexpr std::size_t kLeb128MaxBytes = 10;

// The shortest form written at `out`, which has room for kLeb128MaxBytes; answers the byte after
// it. For encoders that size their buffer once per run of records.
inline std::uint8_t* put_leb128_at(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Reads a value of at most nine bytes that ends before `end`, advancing `at` past it; answers
// false, with `at` unmoved, for anything else (a ten-byte value, a value cut by `end`), which
// only read_leb128 may judge. The decoders' fast path: every refusal stays with the full reader.
inline bool take_short_leb128(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value) {
  if (at < end && *at < 0x80) {
    value = *at++;
    return true;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9 && at + i < end; ++i) {
    const std::uint8_t byte = at[i];
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      at += i + 1;
      value = v;
      return true;
    }
  }
  return false;
}

struct Leb128Read {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class Leb128Fault : std::uint8_t { Truncated, Overflow };

struct Leb128Outcome {
  std::optional<Leb128Read> read;
  Leb128Fault fault = Leb128Fault::Truncated;  // meaningful only when read is empty
};

// Reads at data[offset]. Accepts 1 to 10 bytes, non-minimal forms included; a tenth byte may
// hold only 0 or 1 and may not announce an eleventh. Never reads outside `data`.
Leb128Outcome read_leb128(std::span<const std::uint8_t> data, std::size_t offset);

}  // namespace kolvatine
