/*
 * Decodes an LZMA properties byte into lc, lp and pb and builds a fresh model from them.
 * lzma_reset_state also restarts an existing model: it sizes the literal table from the model's
 * current lc and lp, then sets every probability to its initial value.
 */
#include "codec/lzma_state.hpp"

#include <algorithm>

#include "codec/lzma_error.hpp"
#include "codec/lzma_range_decoder.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

template <std::size_t N>
void reset(std::array<std::uint16_t, N>& probs) {
  probs.fill(kLzmaProbInit);
}

void reset(LzmaLengthProbs& probs) {
  probs.choice = kLzmaProbInit;
  probs.choice2 = kLzmaProbInit;
  reset(probs.low);
  reset(probs.mid);
  reset(probs.high);
}

}  // namespace

Result<LzmaState> lzma_properties(std::uint8_t byte) {
  if (byte > kLzmaMaxPropertiesByte) return lzma_refusal(format_text("properties byte {} is out of range", byte));
  LzmaState state;
  // For example, byte 93 gives lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb = 93 / 45 = 2.
  state.lc = byte % 9;
  state.lp = (byte / 9) % 5;
  state.pb = byte / 45;
  // This must follow the three assignments, because the literal table's size depends on lc and lp.
  lzma_reset_state(state);
  return state;
}

void lzma_reset_state(LzmaState& state) {
  // lc + lp is at most 12, so the table is at most 0x300 << 12 entries (6 MiB).
  state.literal.assign(std::size_t{0x300} << (state.lc + state.lp), kLzmaProbInit);
  reset(state.is_match);
  reset(state.is_rep);
  reset(state.is_rep_g0);
  reset(state.is_rep_g1);
  reset(state.is_rep_g2);
  reset(state.is_rep0_long);
  reset(state.pos_slot);
  reset(state.pos_special);
  reset(state.align);
  reset(state.match_len);
  reset(state.rep_len);
  state.state = 0;
  state.rep0 = state.rep1 = state.rep2 = state.rep3 = 0;
}

}  // namespace kolvatine
