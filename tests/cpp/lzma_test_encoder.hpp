// A small LZMA encoder for hand-made streams: it emits exactly the symbols a test asks
// for, valid or not, so the decoders can be shown streams no real encoder writes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvtest {

class LzmaTestEncoder {
 public:
  LzmaTestEncoder(unsigned lc, unsigned lp, unsigned pb) : lc_(lc), lp_(lp), pb_(pb) { reset_state(); }

  std::uint8_t properties_byte() const { return static_cast<std::uint8_t>((pb_ * 5 + lp_) * 9 + lc_); }

  // Probabilities to the midpoint, state and repeat distances to 0; the dictionary stays.
  void reset_state() {
    literal_.assign(std::size_t{0x300} << (lc_ + lp_), kInit);
    for (auto* a : {&is_match_, &is_rep0_long_}) a->fill(kInit);
    for (auto* a : {&is_rep_, &is_rep_g0_, &is_rep_g1_, &is_rep_g2_}) a->fill(kInit);
    pos_slot_.fill(kInit);
    pos_special_.fill(kInit);
    align_.fill(kInit);
    for (auto* l : {&match_len_, &rep_len_}) {
      l->choice = l->choice2 = kInit;
      l->low.fill(kInit);
      l->mid.fill(kInit);
      l->high.fill(kInit);
    }
    state_ = 0;
    reps_ = {0, 0, 0, 0};
  }

  // Starts a new dictionary at the current output position, as an LZMA2 reset does.
  void reset_dictionary() { dict_start_ = history_.size(); }
  // Output that reached the decoder some other way (an uncompressed LZMA2 chunk).
  void append_plain(const std::vector<std::uint8_t>& bytes) {
    history_.insert(history_.end(), bytes.begin(), bytes.end());
  }

  void literal(std::uint8_t byte) {
    const std::size_t rel = history_.size() - dict_start_;
    bit(is_match_[state_ * 16 + pos_state()], 0);
    const unsigned prev = rel != 0 ? history_.back() : 0;
    const std::size_t ctx = ((rel & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
    std::uint16_t* probs = &literal_[0x300 * ctx];
    unsigned symbol = 1;
    int i = 7;
    if (state_ >= 7) {
      const std::size_t d = std::size_t{reps_[0]} + 1;
      const unsigned match_byte = d <= history_.size() ? history_[history_.size() - d] : 0;
      for (; i >= 0; --i) {
        const unsigned b = (byte >> i) & 1;
        const unsigned mb = (match_byte >> i) & 1;
        bit(probs[((1 + mb) << 8) + symbol], b);
        symbol = (symbol << 1) | b;
        if (mb != b) {
          --i;
          break;
        }
      }
    }
    for (; i >= 0; --i) {
      const unsigned b = (byte >> i) & 1;
      bit(probs[symbol], b);
      symbol = (symbol << 1) | b;
    }
    history_.push_back(byte);
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
  }

  void literals(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) literal(b);
  }

  // A match `distance` back (1-based), `length` 2..273 bytes long.
  void match(std::uint32_t distance, unsigned length) {
    const unsigned ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 0);
    encode_length(match_len_, length - 2, ps);
    state_ = state_ < 7 ? 7 : 10;
    encode_distance(distance - 1, length - 2);
    reps_ = {distance - 1, reps_[0], reps_[1], reps_[2]};
    copy(distance, length);
  }

  void end_marker() {
    const unsigned ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 0);
    encode_length(match_len_, 0, ps);
    state_ = state_ < 7 ? 7 : 10;
    encode_distance(0xFFFFFFFFu, 0);
  }

  // An end marker whose coded point is left at the very top of the coder's interval, just
  // where the direct bits begin: no encoder writes that point, and the decoder meets it as
  // `code` equal to `range` after a direct bit. Closes the stream (flushed, with 0xFF after).
  std::vector<std::uint8_t> end_marker_at_top() {
    const unsigned ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 0);
    encode_length(match_len_, 0, ps);
    tree(&pos_slot_[0], 6, 63);
    low_ += range_ - 1;
    std::vector<std::uint8_t> out = finish();
    out.insert(out.end(), 16, 0xFF);
    return out;
  }

  // A match at repeat distance `index` (0..3).
  void rep(unsigned index, unsigned length) {
    const unsigned ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 1);
    if (index == 0) {
      bit(is_rep_g0_[state_], 0);
      bit(is_rep0_long_[state_ * 16 + ps], 1);
    } else {
      bit(is_rep_g0_[state_], 1);
      bit(is_rep_g1_[state_], index == 1 ? 0 : 1);
      if (index >= 2) bit(is_rep_g2_[state_], index == 2 ? 0 : 1);
      const std::uint32_t d = reps_[index];
      for (unsigned k = index; k > 0; --k) reps_[k] = reps_[k - 1];
      reps_[0] = d;
    }
    encode_length(rep_len_, length - 2, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy(reps_[0] + 1, length);
  }

  void short_rep() {
    const unsigned ps = pos_state();
    bit(is_match_[state_ * 16 + ps], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_ * 16 + ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(reps_[0] + 1, 1);
  }

  // Flushes the range coder and answers the coded bytes since the last finish; the model
  // and the output carry on, as they do from one LZMA2 chunk to the next.
  std::vector<std::uint8_t> finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    std::vector<std::uint8_t> out = std::move(coded_);
    coded_.clear();
    low_ = 0;
    range_ = 0xFFFFFFFFu;
    cache_ = 0;
    cache_size_ = 1;
    return out;
  }

  // What a decoder produces from the symbols so far (valid references only).
  const std::vector<std::uint8_t>& output() const { return history_; }

 private:
  static constexpr std::uint16_t kInit = 1024;
  struct Length {
    std::uint16_t choice, choice2;
    std::array<std::uint16_t, 128> low, mid;
    std::array<std::uint16_t, 256> high;
  };

  unsigned pos_state() const { return (history_.size() - dict_start_) & ((1u << pb_) - 1); }

  void copy(std::size_t distance, unsigned length) {
    for (unsigned i = 0; i < length; ++i)
      history_.push_back(distance <= history_.size() ? history_[history_.size() - distance] : 0);
  }

  void shift_low() {
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const std::uint8_t carry = static_cast<std::uint8_t>(low_ >> 32);
      std::uint8_t temp = cache_;
      do {
        coded_.push_back(static_cast<std::uint8_t>(temp + carry));
        temp = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  void bit(std::uint16_t& prob, unsigned b) {
    const std::uint32_t bound = (range_ >> 11) * prob;
    if (b == 0) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }

  void direct(std::uint32_t value, unsigned count) {
    for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
      range_ >>= 1;
      if ((value >> i) & 1) low_ += range_;
      while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
      }
    }
  }

  void tree(std::uint16_t* probs, unsigned bits, unsigned value) {
    unsigned m = 1;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      const unsigned b = (value >> i) & 1;
      bit(probs[m], b);
      m = (m << 1) | b;
    }
  }

  void reverse_tree(std::uint16_t* probs, unsigned bits, unsigned value) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned b = value & 1;
      value >>= 1;
      bit(probs[m], b);
      m = (m << 1) | b;
    }
  }

  void encode_length(Length& l, unsigned len, unsigned ps) {
    if (len < 8) {
      bit(l.choice, 0);
      tree(&l.low[ps << 3], 3, len);
    } else if (len < 16) {
      bit(l.choice, 1);
      bit(l.choice2, 0);
      tree(&l.mid[ps << 3], 3, len - 8);
    } else {
      bit(l.choice, 1);
      bit(l.choice2, 1);
      tree(l.high.data(), 8, len - 16);
    }
  }

  void encode_distance(std::uint32_t d, unsigned len) {
    const unsigned len_state = std::min(len, 3u);
    unsigned slot;
    if (d < 4) {
      slot = d;
    } else {
      const unsigned top = 31 - static_cast<unsigned>(__builtin_clz(d));
      slot = 2 * top + ((d >> (top - 1)) & 1);
    }
    tree(&pos_slot_[len_state << 6], 6, slot);
    if (slot < 4) return;
    const unsigned count = (slot >> 1) - 1;
    const std::uint32_t base = (2u | (slot & 1)) << count;
    const std::uint32_t rest = d - base;
    if (slot < 14) {
      reverse_tree(&pos_special_[base - slot], count, rest);
    } else {
      direct(rest >> 4, count - 4);
      reverse_tree(align_.data(), 4, rest & 15);
    }
  }

  unsigned lc_, lp_, pb_;
  std::vector<std::uint16_t> literal_;
  std::array<std::uint16_t, 192> is_match_{}, is_rep0_long_{};
  std::array<std::uint16_t, 12> is_rep_{}, is_rep_g0_{}, is_rep_g1_{}, is_rep_g2_{};
  std::array<std::uint16_t, 256> pos_slot_{};
  std::array<std::uint16_t, 115> pos_special_{};
  std::array<std::uint16_t, 16> align_{};
  Length match_len_{}, rep_len_{};
  unsigned state_ = 0;
  std::array<std::uint32_t, 4> reps_{};

  std::vector<std::uint8_t> history_;
  std::size_t dict_start_ = 0;

  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  std::uint64_t cache_size_ = 1;
  std::vector<std::uint8_t> coded_;
};

// One LZMA2 chunk: `control` with the unpacked size bits, the packed size, the
// properties byte when the control carries one, then the coded bytes.
inline std::vector<std::uint8_t> lzma2_chunk(std::uint8_t control, std::uint32_t unpacked,
                                             const std::vector<std::uint8_t>& coded,
                                             std::optional<std::uint8_t> properties = std::nullopt) {
  const std::uint32_t u = unpacked - 1;
  const std::uint32_t p = static_cast<std::uint32_t>(coded.size()) - 1;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(control | ((u >> 16) & 0x1F)),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u),
                                   static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
  if (properties) out.push_back(*properties);
  out.insert(out.end(), coded.begin(), coded.end());
  return out;
}

// An uncompressed chunk: 0x01 (dictionary reset) or 0x02.
inline std::vector<std::uint8_t> lzma2_plain_chunk(std::uint8_t control, const std::vector<std::uint8_t>& bytes) {
  const std::size_t s = bytes.size() - 1;
  std::vector<std::uint8_t> out = {control, static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace kvtest
