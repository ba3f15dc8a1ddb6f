#include "common/crc32.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KV_CRC32_CLMUL 1
#endif

namespace kolvatine {

namespace {

// Slicing-by-8 tables, built at compile time.
struct Tables {
  std::uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tables.t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) {
      const std::uint32_t prev = tables.t[s - 1][i];
      tables.t[s][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

// Works on the inverted state.
std::uint32_t slice8(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

#ifdef KV_CRC32_CLMUL
// Carry-less multiplication folding (Intel's published method for reflected CRCs): four
// 128-bit lanes folded 64 bytes at a time, then reduced with a Barrett step. Works on the
// inverted state. A fold constant pair for a distance of d bits is x^(d+32) and x^(d-32) modulo
// the polynomial, each bit-reflected and shifted left by one.
alignas(16) constexpr std::uint64_t k1k2[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};  // 512 bits
alignas(16) constexpr std::uint64_t k3k4[2] = {0x01751997d0ULL, 0x00ccaa009eULL};  // 128 bits
alignas(16) constexpr std::uint64_t k5k0[2] = {0x0163cd6124ULL, 0x0000000000ULL};
alignas(16) constexpr std::uint64_t poly[2] = {0x01db710641ULL, 0x01f7011641ULL};

// Folds four lanes, x1 the oldest, into one, then the rest of the buffer 16 bytes at a time,
// and reduces to 32 bits; leaves the tail below 16 bytes to the caller.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t finish_clmul(__m128i x1, __m128i x2, __m128i x3,
                                                                     __m128i x4, const std::uint8_t*& buf,
                                                                     std::size_t& len) {
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  for (__m128i next : {x2, x3, x4}) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  while (len >= 16) {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  __m128i x2r = _mm_clmulepi64_si128(x1, x0, 0x10);
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2r);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2r);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2r = _mm_and_si128(x1, mask);
  x2r = _mm_clmulepi64_si128(x2r, x0, 0x10);
  x2r = _mm_and_si128(x2r, mask);
  x2r = _mm_clmulepi64_si128(x2r, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Needs at least 64 bytes.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold_clmul(std::uint32_t crc, const std::uint8_t*& buf,
                                                                   std::size_t& len) {
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;

  while (len >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    const __m128i y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    const __m128i y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    const __m128i y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }

  return finish_clmul(x1, x2, x3, x4, buf, len);
}

#define KV_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// Folds each lane of `x` forward by the distance of `k`'s pair and adds (xors) `next` to it.
KV_WIDE_TARGET __attribute__((always_inline)) inline __m512i fold_wide(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

KV_WIDE_TARGET __attribute__((always_inline)) inline __m512i load_wide(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}

// Four 128-bit lanes, the oldest first.
struct Lanes {
  alignas(64) std::uint8_t bytes[64];
};

// The same four 128-bit lanes per 512-bit register, four registers folded 256 bytes at a time:
// four times the work of each instruction above. Needs at least 256 bytes. Leaves the lanes of
// the last register for finish_clmul, which the caller runs once this has returned: the upper
// halves of the vector registers must be cleared before any code that is not VEX-encoded runs,
// or every such instruction after it (all the plain double arithmetic of the flux analysis)
// pays a transition penalty until something clears them, and a tail call into finish_clmul
// would skip the clearing the compiler puts before a return.
__attribute__((noinline)) KV_WIDE_TARGET void fold_vpclmul(std::uint32_t crc, const std::uint8_t*& buf,
                                                          std::size_t& len, Lanes& out) {
  const auto fold = fold_wide;
  const auto load = load_wide;
  __m512i z0 = _mm512_xor_si512(load(buf), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i z1 = load(buf + 64);
  __m512i z2 = load(buf + 128);
  __m512i z3 = load(buf + 192);
  buf += 256;
  len -= 256;

  alignas(64) static constexpr std::uint64_t k2048[8] = {0x011542778aULL, 0x01322d1430ULL, 0x011542778aULL,
                                                          0x01322d1430ULL, 0x011542778aULL, 0x01322d1430ULL,
                                                          0x011542778aULL, 0x01322d1430ULL};
  alignas(64) static constexpr std::uint64_t k512[8] = {k1k2[0], k1k2[1], k1k2[0], k1k2[1],
                                                         k1k2[0], k1k2[1], k1k2[0], k1k2[1]};
  const __m512i by2048 = _mm512_load_si512(k2048);
  while (len >= 256) {
    z0 = fold(z0, by2048, load(buf));
    z1 = fold(z1, by2048, load(buf + 64));
    z2 = fold(z2, by2048, load(buf + 128));
    z3 = fold(z3, by2048, load(buf + 192));
    buf += 256;
    len -= 256;
  }
  const __m512i by512 = _mm512_load_si512(k512);
  z1 = fold(z0, by512, z1);
  z2 = fold(z1, by512, z2);
  z3 = fold(z2, by512, z3);
  while (len >= 64) {
    z3 = fold(z3, by512, load(buf));
    buf += 64;
    len -= 64;
  }
  _mm512_store_si512(out.bytes, z3);
  _mm256_zeroupper();
}

std::uint32_t finish_wide(const Lanes& lanes, const std::uint8_t*& buf, std::size_t& len) {
  const auto lane = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.bytes + 16 * k)); };
  return finish_clmul(lane(0), lane(1), lane(2), lane(3), buf, len);
}

#undef KV_WIDE_TARGET

bool detect_clmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

// The 512-bit form needs the instructions and a system that saves the 512-bit registers.
bool detect_vpclmul() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!detect_clmul() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
  unsigned xcr0 = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned kZmmState = 0xE6;  // SSE, AVX, opmask and both halves of the 512-bit registers
  if ((xcr0 & kZmmState) != kZmmState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX512F) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}

const bool kHaveClmul = detect_clmul();
const bool kHaveVpclmul = detect_vpclmul();
#endif

// Polynomials over GF(2) modulo the CRC's, held reflected as the register is: bit 31 is x^0.
constexpr std::uint32_t kXPower0 = 0x80000000u;

constexpr std::uint32_t times_mod_p(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = kXPower0; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;  // b times x
  }
  return product;
}

// x^(2^k) mod P for k up to 66: enough to raise x to 8 times any 64-bit byte count.
struct PowersOfX {
  std::uint32_t squared[67];
};

constexpr PowersOfX make_powers() {
  PowersOfX powers{};
  powers.squared[0] = kXPower0 >> 1;  // x^1
  for (int k = 1; k < 67; ++k) powers.squared[k] = times_mod_p(powers.squared[k - 1], powers.squared[k - 1]);
  return powers;
}

constexpr PowersOfX kPowers = make_powers();

// x^(8 * bytes) mod P: what shifting a register over that many zero bytes multiplies it by.
std::uint32_t x_to_the_bytes(std::uint64_t bytes) {
  std::uint32_t result = kXPower0;
  for (int k = 3; bytes != 0; bytes >>= 1, ++k)
    if (bytes & 1) result = times_mod_p(result, kPowers.squared[k]);
  return result;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  // The register after a, run on over b's length, differs from b's own CRC only by a's CRC
  // carried through those bytes: the initial and final inversions cancel across the join.
  return times_mod_p(crc_a, x_to_the_bytes(length_b)) ^ crc_b;
}

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
  std::uint32_t c = ~crc;
#ifdef KV_CRC32_CLMUL
  if (kHaveVpclmul && length >= 256) {
    Lanes lanes;
    fold_vpclmul(c, data, length, lanes);
    c = finish_wide(lanes, data, length);
  } else if (kHaveClmul && length >= 64) {
    c = fold_clmul(c, data, length);
  }
#endif
  return ~slice8(c, data, length);
}

}  // namespace kolvatine
