/*
 * Writes unsigned LEB128, seven low bits per byte with the top bit set while more follow: 300
 * becomes 0xAC 0x02.
 */
#include "common/leb128.hpp"

namespace kolvatine {

void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Leb128Outcome read_leb128(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    // Written as i >= size - offset so that offset + i cannot overflow.
    if (offset >= data.size() || i >= data.size() - offset) return {std::nullopt, Leb128Fault::Truncated};
    const std::uint8_t byte = data[offset + i];
    // The tenth byte lands at bit 63, so any bit above its lowest would not fit 64 bits.
    if (i == 9 && (byte & 0x7E) != 0) return {std::nullopt, Leb128Fault::Overflow};
    if (i == 9 && (byte & 0x80) != 0) return {std::nullopt, Leb128Fault::Overflow};
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    // On success the fault field keeps its default and means nothing.
    if ((byte & 0x80) == 0) return {Leb128Read{value, i + 1}, Leb128Fault::Truncated};
  }
  return {std::nullopt, Leb128Fault::Overflow};
}

}  // namespace kolvatine
