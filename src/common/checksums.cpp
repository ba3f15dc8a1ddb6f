#include "common/checksums.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // The largest run whose sums cannot overflow 32 bits before a reduction, in whole 16-byte
  // blocks.
  constexpr std::size_t kRun = 5552 / 16 * 16;
  std::uint64_t a = adler & 0xFFFF;
  std::uint64_t b = adler >> 16;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
#if defined(__SSE2__)
  // Within one block of 16 bytes x0..x15, b grows by 16 times the a before it plus the sum of
  // (16 - i) * xi; over a run, the a before each block is the a before the run plus the bytes
  // of the run's earlier blocks.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const std::size_t blocks = (n < kRun ? n : kRun) / 16;
    // Byte sums, the sums of the byte sums before each block, and the weighted sums: each fits
    // 32 bits over one run.
    __m128i sums = zero, earlier = zero, weighted = zero;
    for (std::size_t k = 0; k < blocks; ++k, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      earlier = _mm_add_epi32(earlier, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_low));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_high));
    }
    alignas(16) std::uint32_t lanes[3][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), earlier);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
    std::uint64_t total[3] = {};
    for (int v = 0; v < 3; ++v) total[v] = std::uint64_t{lanes[v][0]} + lanes[v][1] + lanes[v][2] + lanes[v][3];
    b = (b + 16 * blocks * a + 16 * total[1] + total[2]) % kMod;
    a = (a + total[0]) % kMod;
    n -= blocks * 16;
  }
#else
  while (n >= kRun) {
    for (std::size_t k = 0; k < kRun; ++k) {
      a += *p++;
      b += a;
    }
    a %= kMod;
    b %= kMod;
    n -= kRun;
  }
#endif
  while (n--) {
    a += *p++;
    b += a;
  }
  return static_cast<std::uint32_t>(((b % kMod) << 16) | (a % kMod));
}

}  // namespace kolvatine
