// The adaptive model of one LZMA stream: its lc/lp/pb properties, every probability,
// the twelve-state machine and the four repeat distances.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

inline constexpr unsigned kLzmaStates = 12;
inline constexpr unsigned kLzmaMaxPosStates = 16;  // 2^pb for pb at most 4
inline constexpr unsigned kLzmaLenStates = 4;
inline constexpr unsigned kLzmaPosSlotBits = 6;
inline constexpr unsigned kLzmaEndPosModelIndex = 14;
inline constexpr unsigned kLzmaFullDistances = 128;
inline constexpr unsigned kLzmaAlignBits = 4;
inline constexpr unsigned kLzmaMatchMinLen = 2;
inline constexpr std::uint8_t kLzmaMaxPropertiesByte = 224;  // lc 8, lp 4, pb 4

// Lengths 0..271 above the minimum: 8 low, 8 mid, 256 high per the two choice bits.
struct LzmaLengthProbs {
  std::uint16_t choice;
  std::uint16_t choice2;
  std::array<std::uint16_t, kLzmaMaxPosStates << 3> low;
  std::array<std::uint16_t, kLzmaMaxPosStates << 3> mid;
  std::array<std::uint16_t, 256> high;
};

struct LzmaState {
  unsigned lc = 0;  // 0..8
  unsigned lp = 0;  // 0..4
  unsigned pb = 0;  // 0..4

  std::vector<std::uint16_t> literal;  // 0x300 << (lc + lp)
  std::array<std::uint16_t, kLzmaStates * kLzmaMaxPosStates> is_match;
  std::array<std::uint16_t, kLzmaStates> is_rep;
  std::array<std::uint16_t, kLzmaStates> is_rep_g0;
  std::array<std::uint16_t, kLzmaStates> is_rep_g1;
  std::array<std::uint16_t, kLzmaStates> is_rep_g2;
  std::array<std::uint16_t, kLzmaStates * kLzmaMaxPosStates> is_rep0_long;
  std::array<std::uint16_t, kLzmaLenStates << kLzmaPosSlotBits> pos_slot;
  std::array<std::uint16_t, 1 + kLzmaFullDistances - kLzmaEndPosModelIndex> pos_special;
  std::array<std::uint16_t, 1u << kLzmaAlignBits> align;
  LzmaLengthProbs match_len;
  LzmaLengthProbs rep_len;

  unsigned state = 0;  // 0..11
  std::uint32_t rep0 = 0;
  std::uint32_t rep1 = 0;
  std::uint32_t rep2 = 0;
  std::uint32_t rep3 = 0;
};

// lc = byte mod 9, lp = (byte / 9) mod 5, pb = byte / 45, with a fresh model; refused above 224.
Result<LzmaState> lzma_properties(std::uint8_t byte);

// Rebuilds the literal probabilities for the current lc and lp, sets every probability
// to its midpoint and the state number and repeat distances to 0.
void lzma_reset_state(LzmaState& state);

}  // namespace kolvatine
