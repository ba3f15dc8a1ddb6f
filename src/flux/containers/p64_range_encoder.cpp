/*
 * Encodes bits, values and flags with the same bound, the same adaptation and the same context
 * updates as P64RangeDecoder. A decoder that starts from the same reset model and asks for the
 * same entries therefore reproduces each bit.
 */
#include "flux/containers/p64_range_encoder.hpp"

namespace kolvatine {

void P64RangeEncoder::encode_bit(std::size_t entry, std::uint32_t bit) {
  std::uint16_t& p = model_.probability(entry);
  // (high - low) >> 12 is below 2^20 and p below 2^12, so the bound stays within [low, high].
  const std::uint32_t bound = low_ + ((high_ - low_) >> 12) * p;
  if (bit != 0) {
    high_ = bound;
    p = static_cast<std::uint16_t>(p + ((4095 - p) >> 4));
  } else {
    low_ = bound + 1;
    p = static_cast<std::uint16_t>(p - (p >> 4));
  }
  while ((low_ ^ high_) < (1u << 24)) {
    // A top byte shared by low and high can no longer change, so it is emitted before the range
    // widens.
    out_.push_back(static_cast<std::uint8_t>(high_ >> 24));
    low_ <<= 8;
    high_ = high_ << 8 | 0xFF;
  }
}

void P64RangeEncoder::encode_value(std::uint32_t model, std::uint32_t value) {
  for (std::uint32_t byte = 0; byte < 4; ++byte) {
    const std::uint32_t tree = model + byte;
    const std::uint32_t symbol = value >> (8 * byte) & 0xFF;
    const std::size_t base = tree * P64_TREE_ENTRIES + std::size_t{model_.context(tree)} * 256;
    std::uint32_t node = 1;
    // Bits go most significant first, matching the decoder's eight steps down the tree from node
    // 1.
    for (int b = 7; b >= 0; --b) {
      const std::uint32_t bit = symbol >> b & 1;
      encode_bit(base + node, bit);
      node = node << 1 | bit;
    }
    model_.context(tree) = symbol;
  }
}

// The previous flag chooses between the entry's two probabilities; for example, after a flag of 1
// the next flag is coded through entry + 1.
void P64RangeEncoder::encode_flag(std::size_t entry, std::size_t slot, std::uint32_t flag) {
  encode_bit(entry + model_.context(slot), flag);
  model_.context(slot) = flag;
}

void P64RangeEncoder::finish() {
  // high lies inside the final range, so the four bytes the decoder reads after the last symbol
  // land within it.
  for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(high_ >> (8 * i)));
}

}  // namespace kolvatine
