// The adaptive binary range encoder of a P64 half-track's pulse stream: the exact inverse of
// the decoder, so a decoder that follows the same bits consumes exactly the bytes written.
#pragma once

#include <cstdint>
#include <vector>

#include "flux/containers/p64_range_decoder.hpp"

namespace kolvatine {

class P64RangeEncoder {
 public:
  P64RangeEncoder(P64Model& model, std::vector<std::uint8_t>& out) : model_(model), out_(out) {}

  void encode_bit(std::size_t entry, std::uint32_t bit);
  // A 32-bit value, least significant byte first, each byte down the tree of model + byte number.
  void encode_value(std::uint32_t model, std::uint32_t value);
  // A flag through the entry its previous value selects; the flag becomes the next context.
  void encode_flag(std::size_t entry, std::size_t slot, std::uint32_t flag);
  // Appends the four bytes of high, most significant first.
  void finish();

 private:
  P64Model& model_;
  std::vector<std::uint8_t>& out_;
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0xFFFFFFFF;
};

}  // namespace kolvatine
