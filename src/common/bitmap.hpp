// A set of the integers below a fixed bound, one bit each: what a pass over a table that must
// name each thing once remembers of the things already named.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/checked.hpp"

namespace kolvatine {

class Bitmap {
 public:
  // Every integer below `size` starts absent. The caller bounds `size`: it costs size / 8 bytes.
  explicit Bitmap(std::uint64_t size) : words_(ceil_div(size, 64), 0) {}

  bool test(std::uint64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::uint64_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  // Sets `i`; answers whether it was set already.
  bool test_and_set(std::uint64_t i) {
    std::uint64_t& word = words_[i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }
  // The least member at or above `from`; none when there is none.
  std::optional<std::uint64_t> next_set(std::uint64_t from) const {
    std::uint64_t w = from / 64;
    if (w >= words_.size()) return std::nullopt;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} << (from % 64));
    while (word == 0) {
      if (++w == words_.size()) return std::nullopt;
      word = words_[w];
    }
    return w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
  }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace kolvatine
