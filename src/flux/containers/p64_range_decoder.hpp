// The adaptive binary range decoder of a P64 half-track's pulse stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "flux/containers/p64_format.hpp"

namespace kolvatine {

// Adaptive probabilities (of a one, in 1/4096) and context slots, reset per half-track.
class P64Model {
 public:
  P64Model() : probabilities_(P64_PROBABILITIES, P64_PROBABILITY_START) {}
  void reset();
  std::uint16_t& probability(std::size_t entry) { return probabilities_[entry]; }
  std::uint32_t& context(std::size_t slot) { return contexts_[slot]; }

 private:
  std::vector<std::uint16_t> probabilities_;
  std::array<std::uint32_t, P64_CONTEXT_SLOTS> contexts_{};
};

// Reads only the coded bytes it was given. Once they are exhausted it feeds zeros and says so;
// the caller refuses at the first symbol that needed a missing byte.
class P64RangeDecoder {
 public:
  P64RangeDecoder(std::span<const std::uint8_t> coded, P64Model& model) : coded_(coded), model_(model) {}
  // Loads the code from the first four coded bytes.
  void start();
  std::uint32_t decode_bit(std::size_t entry);
  // A 32-bit value, least significant byte first, each byte down the tree of model + byte number.
  std::uint32_t decode_value(std::uint32_t model);
  bool exhausted() const { return exhausted_; }

 private:
  std::uint32_t next_byte();

  std::span<const std::uint8_t> coded_;
  std::size_t at_ = 0;
  P64Model& model_;
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  bool exhausted_ = false;
};

}  // namespace kolvatine
