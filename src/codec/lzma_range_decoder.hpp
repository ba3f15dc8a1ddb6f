// The adaptive binary range decoder under LZMA: 11-bit probabilities, one input byte
// taken whenever the range drops below 2^24.
#pragma once

#include <cstdint>
#include <span>

#include "codec/byte_source.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr unsigned kLzmaProbBits = 11;
inline constexpr std::uint16_t kLzmaProbInit = 1u << (kLzmaProbBits - 1);
inline constexpr unsigned kLzmaMoveBits = 5;
inline constexpr std::uint32_t kLzmaRangeTop = 1u << 24;

class RangeDecoder {
 public:
  std::uint32_t range = 0xFFFFFFFFu;
  std::uint32_t code = 0;
  // The input ran dry and a zero byte was shifted in instead.
  bool truncated = false;
  // A direct-bits step left `code` equal to `range`, which no valid stream produces.
  bool corrupt = false;

  // Input: bytes held in memory first, then (when set) the byte source.
  const std::uint8_t* next = nullptr;
  const std::uint8_t* end = nullptr;
  ByteSource* source = nullptr;

  // The next input byte, or 0 with `truncated` set when there is none.
  std::uint8_t take_byte() {
    if (next != end) return *next++;
    const int b = take_from_source(source);
    if (b < 0) {
      truncated = true;
      return 0;
    }
    return static_cast<std::uint8_t>(b);
  }

  void normalize() {
    if (range < kLzmaRangeTop) {
      range <<= 8;
      code = (code << 8) | take_byte();
    }
  }

  unsigned bit(std::uint16_t& prob) {
    const std::uint32_t bound = (range >> kLzmaProbBits) * prob;
    unsigned b;
    if (code < bound) {
      range = bound;
      prob = static_cast<std::uint16_t>(prob + (((1u << kLzmaProbBits) - prob) >> kLzmaMoveBits));
      b = 0;
    } else {
      range -= bound;
      code -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> kLzmaMoveBits));
      b = 1;
    }
    normalize();
    return b;
  }

  // `bits` bits, most significant first, through a tree of 2^bits probabilities.
  unsigned tree(std::uint16_t* probs, unsigned bits) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) | bit(probs[m]);
    return m - (1u << bits);
  }

  // `bits` bits, least significant first, through a tree indexed from 1.
  unsigned reverse_tree(std::uint16_t* probs, unsigned bits) {
    unsigned m = 1;
    unsigned symbol = 0;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned b = bit(probs[m]);
      m = (m << 1) | b;
      symbol |= b << i;
    }
    return symbol;
  }

  // `bits` equiprobable bits, most significant first.
  std::uint32_t direct_bits(unsigned bits) {
    std::uint32_t result = 0;
    for (unsigned i = 0; i < bits; ++i) {
      range >>= 1;
      code -= range;
      const std::uint32_t t = 0u - (code >> 31);
      code += range & t;
      if (code == range) corrupt = true;
      normalize();
      result = (result << 1) + (t + 1);
    }
    return result;
  }

 private:
  // -1 when there is no source or it is exhausted.
  static int take_from_source(ByteSource* source);
};

// Reads the five opening bytes: a zero, then `code` most significant byte first.
Result<RangeDecoder> range_decoder_init(ByteSource& source);
// The same over bytes held in memory; the decoder then reads on from `bytes`.
Result<RangeDecoder> range_decoder_init(std::span<const std::uint8_t> bytes);

}  // namespace kolvatine
