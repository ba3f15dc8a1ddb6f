/*
 * Decodes LZMA symbols into the window until a position limit, an end marker or a stop from the
 * sink. For each symbol the range decoder chooses literal, match, repeated match or one-byte
 * repeat. Its probabilities are picked by s.state, the position since the last dictionary reset
 * and, for literals, the previous byte. s keeps the model and four rep distances, so a later call
 * continues it. lzma_decode_run copies the decoder into a local for the loop and writes it back on
 * every return.
 */
#include "codec/lzma_decode_run.hpp"

#include <algorithm>

#include "codec/lzma_error.hpp"

namespace kolvatine {

namespace {

constexpr std::uint32_t kEndMarkerDistance = 0xFFFFFFFFu;

// Results 0 to 7 and 8 to 15 come from 3-bit trees kept per pos_state, 8 probabilities apart; 16
// to 271 come from one shared 8-bit tree.
[[gnu::always_inline]] inline unsigned decode_length(RangeDecoder& rc, LzmaLengthProbs& probs, unsigned pos_state) {
  if (rc.bit(probs.choice) == 0) return rc.tree(&probs.low[pos_state << 3], 3);
  if (rc.bit(probs.choice2) == 0) return 8 + rc.tree(&probs.mid[pos_state << 3], 3);
  return 16 + rc.tree(probs.high.data(), 8);
}

// `length` counts from the minimum match length.
[[gnu::always_inline]] inline std::uint32_t decode_distance(RangeDecoder& rc, LzmaState& s, unsigned length) {
  const unsigned len_state = std::min(length, kLzmaLenStates - 1);
  const unsigned slot = rc.tree(&s.pos_slot[len_state << kLzmaPosSlotBits], kLzmaPosSlotBits);
  // From slot 4 up, the slot gives the top two bits and the bit count: slot 6 gives direct = 2 and
  // base 8, so its extra bits yield 8 to 11.
  if (slot < 4) return slot;
  const unsigned direct = (slot >> 1) - 1;
  std::uint32_t distance = (2u | (slot & 1u)) << direct;
  if (slot < kLzmaEndPosModelIndex) {
    // pos_special is laid out so that each slot's reverse tree starts at distance - slot.
    return distance + rc.reverse_tree(&s.pos_special[distance - slot], direct);
  }
  distance += rc.direct_bits(direct - kLzmaAlignBits) << kLzmaAlignBits;
  return distance + rc.reverse_tree(s.align.data(), kLzmaAlignBits);
}

std::unexpected<Error> truncated_refusal() { return lzma_refusal("the coded stream ended mid-symbol"); }
std::unexpected<Error> corrupt_refusal() {
  return lzma_refusal("the range coder reached a state no valid stream produces");
}

// The loop proper, inlined into its one caller so that the coder it works on stays a local
// whose address never escapes, and so lives in registers.
[[gnu::always_inline]] inline Result<RunEnd> run_symbols(LzmaState& s, RangeDecoder& rc, LzmaWindow& window,
                                                        std::uint64_t limit) {
  const std::uint64_t pb_mask = (std::uint64_t{1} << s.pb) - 1;
  const std::uint64_t lp_mask = (std::uint64_t{1} << s.lp) - 1;
  const unsigned lc = s.lc;
  std::uint16_t* const literal = s.literal.data();

  for (;;) {
    if (window.query()) return RunEnd::Stopped;
    const std::uint64_t pos = window.position();
    if (pos >= limit) return RunEnd::LimitReached;
    if (rc.truncated) return truncated_refusal();
    if (rc.corrupt) return corrupt_refusal();

    // Positions count from the last dictionary reset, so contexts and back-reference bounds
    // restart with it.
    const std::uint64_t since_reset = pos - window.dict_start();
    const unsigned pos_state = static_cast<unsigned>(since_reset & pb_mask);

    if (rc.bit(s.is_match[s.state * kLzmaMaxPosStates + pos_state]) == 0) {
      const unsigned previous = since_reset != 0 && window.held() != 0 ? window.back(1) : 0;
      // For example, lc = 3, lp = 0 and a previous byte of 0xA5 give context 0xA5 >> 5 = 5. Each
      // context has 0x300 probabilities: 256 plain and two sets of 256 for matched bits.
      const std::size_t context =
          (static_cast<std::size_t>(since_reset & lp_mask) << lc) + (previous >> (8 - lc));
      std::uint16_t* probs = literal + 0x300 * context;
      unsigned symbol = 1;
      // After a match, the literal is coded against the byte rep0 + 1 back. Each bit uses the set
      // chosen by the match bit until one differs, and the remaining bits are plain.
      if (s.state >= 7) {
        const std::uint64_t distance = std::uint64_t{s.rep0} + 1;
        if (distance > since_reset || distance > window.held()) return lzma_back_reference_refusal(distance);
        unsigned match_byte = window.back(distance);
        do {
          const unsigned match_bit = (match_byte >> 7) & 1;
          match_byte <<= 1;
          const unsigned b = rc.bit(probs[((1 + match_bit) << 8) + symbol]);
          symbol = (symbol << 1) | b;
          if (match_bit != b) break;
        } while (symbol < 0x100);
      }
      while (symbol < 0x100) symbol = (symbol << 1) | rc.bit(probs[symbol]);
      KV_CHECK(window.put_byte(static_cast<std::uint8_t>(symbol)));
      // For example, state 9 becomes 6, state 11 becomes 5, and states 0 to 3 become 0.
      s.state = s.state < 4 ? 0 : (s.state < 10 ? s.state - 3 : s.state - 6);
      continue;
    }

    unsigned length;
    if (rc.bit(s.is_rep[s.state]) == 0) {
      s.rep3 = s.rep2;
      s.rep2 = s.rep1;
      s.rep1 = s.rep0;
      length = decode_length(rc, s.match_len, pos_state);
      s.state = s.state < 7 ? 7 : 10;
      const std::uint32_t distance = decode_distance(rc, s, length);
      if (distance == kEndMarkerDistance) {
        // The flags are checked first so that a truncated or corrupt coder is refused rather than
        // ended as if by a marker.
        if (rc.truncated) return truncated_refusal();
        if (rc.corrupt) return corrupt_refusal();
        return RunEnd::EndMarker;
      }
      s.rep0 = distance;
    } else {
      if (since_reset == 0) return lzma_refusal("a repeated match precedes any output");
      if (rc.bit(s.is_rep_g0[s.state]) == 0) {
        if (rc.bit(s.is_rep0_long[s.state * kLzmaMaxPosStates + pos_state]) == 0) {
          s.state = s.state < 7 ? 9 : 11;
          const std::uint64_t distance = std::uint64_t{s.rep0} + 1;
          if (distance > since_reset || distance > window.held()) return lzma_back_reference_refusal(distance);
          KV_CHECK(window.put_byte(window.back(distance)));
          continue;
        }
      } else {
        // The chosen rep moves to rep0 and the ones above it shift down; choosing rep2 leaves rep3
        // as it was.
        std::uint32_t distance;
        if (rc.bit(s.is_rep_g1[s.state]) == 0) {
          distance = s.rep1;
        } else {
          if (rc.bit(s.is_rep_g2[s.state]) == 0) {
            distance = s.rep2;
          } else {
            distance = s.rep3;
            s.rep3 = s.rep2;
          }
          s.rep2 = s.rep1;
        }
        s.rep1 = s.rep0;
        s.rep0 = distance;
      }
      length = decode_length(rc, s.rep_len, pos_state);
      s.state = s.state < 7 ? 8 : 11;
    }
    // Stored distances are one less than the step back, so rep0 = 0 copies the previous byte.
    KV_CHECK(window.copy_match(std::uint64_t{s.rep0} + 1, length + kLzmaMatchMinLen, limit));
  }
}

}  // namespace

Result<RunEnd> lzma_decode_run(LzmaState& s, RangeDecoder& decoder, LzmaWindow& window, std::uint64_t limit) {
  RangeDecoder rc = decoder;
  Result<RunEnd> end = run_symbols(s, rc, window, limit);
  decoder = rc;
  return end;
}

}  // namespace kolvatine
