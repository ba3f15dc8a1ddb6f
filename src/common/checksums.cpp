#include "common/checksums.hpp"

#include <array>

namespace kolvatine {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
    table[i] = c;
  }
  return table;
}

constexpr auto kCrc16Table = make_crc16_table();

}  // namespace

std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> data) {
  constexpr std::uint32_t kMod = 65521;
  // The largest run whose sums cannot overflow 32 bits before a reduction.
  constexpr std::size_t kRun = 5552;
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    std::size_t run = n < kRun ? n : kRun;
    n -= run;
    while (run >= 8) {
      for (int i = 0; i < 8; ++i) {
        a += p[i];
        b += a;
      }
      p += 8;
      run -= 8;
    }
    while (run--) {
      a += *p++;
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

}  // namespace kolvatine
