/*
 * Adaptive binary range decoding over a P64Model. start loads four bytes into the code. Each
 * decode_bit splits [low, high] by the entry's probability and adapts that probability.
 * decode_value walks eight bits down a byte tree whose context is the byte decoded last time.
 */
#include "flux/containers/p64_range_decoder.hpp"

#include <algorithm>

namespace kolvatine {

void P64Model::reset() {
  std::fill(probabilities_.begin(), probabilities_.end(), P64_PROBABILITY_START);
  contexts_.fill(0);
}

std::uint32_t P64RangeDecoder::next_byte() {
  // Past the end, the decoder feeds zeros and sets the flag, which the caller checks after each
  // symbol.
  if (at_ >= coded_.size()) {
    exhausted_ = true;
    return 0;
  }
  return coded_[at_++];
}

void P64RangeDecoder::start() {
  low_ = 0;
  high_ = 0xFFFFFFFF;
  code_ = 0;
  for (int i = 0; i < 4; ++i) code_ = code_ << 8 | next_byte();
}

std::uint32_t P64RangeDecoder::decode_bit(std::size_t entry) {
  std::uint16_t& p = model_.probability(entry);
  // (high - low) >> 12 is below 2^20 and p below 2^12, so the bound stays within [low, high].
  const std::uint32_t bound = low_ + ((high_ - low_) >> 12) * p;
  std::uint32_t bit;
  // A code at or below the bound decodes a one. The probability then moves a sixteenth of the way
  // toward its limit: p = 2048 becomes 2048 + (2047 >> 4) = 2175 after a one, or 2048 − 128 = 1920
  // after a zero.
  if (code_ <= bound) {
    bit = 1;
    high_ = bound;
    p = static_cast<std::uint16_t>(p + ((4095 - p) >> 4));
  } else {
    bit = 0;
    low_ = bound + 1;
    p = static_cast<std::uint16_t>(p - (p >> 4));
  }
  // While low and high agree in their top byte, that byte is settled; it is shifted out and one
  // fresh coded byte is shifted into the code.
  while ((low_ ^ high_) < (1u << 24)) {
    low_ <<= 8;
    high_ = high_ << 8 | 0xFF;
    code_ = code_ << 8 | next_byte();
  }
  return bit;
}

std::uint32_t P64RangeDecoder::decode_value(std::uint32_t model) {
  std::uint32_t value = 0;
  for (std::uint32_t byte = 0; byte < 4; ++byte) {
    const std::uint32_t tree = model + byte;
    const std::size_t base = tree * P64_TREE_ENTRIES + std::size_t{model_.context(tree)} * 256;
    std::uint32_t node = 1;
    for (int b = 0; b < 8; ++b) node = node << 1 | decode_bit(base + node);
    // After eight bits the node lies in 256..511, so subtracting 256 leaves the byte value.
    const std::uint32_t decoded = node - 256;
    model_.context(tree) = decoded;
    value |= decoded << (8 * byte);
  }
  return value;
}

}  // namespace kolvatine
