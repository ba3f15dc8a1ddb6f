// Hand-built DEFLATE streams and test sources for the decoder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codec/byte_source.hpp"
#include "codec/inflate_output.hpp"

namespace kvtest {

// A bit writer in DEFLATE order: fields least significant bit first, Huffman codes most
// significant bit first.
class StreamBits {
 public:
  StreamBits& put(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
    return *this;
  }
  StreamBits& code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) bit((code >> i) & 1);
    return *this;
  }
  StreamBits& align() {
    while (used_ % 8 != 0) bit(0);
    return *this;
  }
  StreamBits& bytes(std::span<const std::uint8_t> data) {
    align();
    for (std::uint8_t b : data) put(b, 8);
    return *this;
  }
  std::vector<std::uint8_t> done() const { return out_; }

 private:
  void bit(unsigned b) {
    if (used_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(b << (used_ % 8));
    ++used_;
  }
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
};

struct HuffCode {
  std::uint32_t code = 0;
  unsigned length = 0;
};

// The canonical codes of a set of lengths (RFC 1951, 3.2.2); lengths need not be complete.
inline std::vector<HuffCode> canonical_codes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int l : lengths) count[l]++;
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<HuffCode> out(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) out[s] = {next[lengths[s]]++, static_cast<unsigned>(lengths[s])};
  return out;
}

inline const std::vector<HuffCode>& fixed_literal_codes() {
  static const std::vector<HuffCode> codes = [] {
    std::vector<int> l(288);
    for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return canonical_codes(l);
  }();
  return codes;
}

inline const std::vector<HuffCode>& fixed_distance_codes() {
  static const std::vector<HuffCode> codes = canonical_codes(std::vector<int>(32, 5));
  return codes;
}

inline constexpr int kLengthBaseT[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr int kLengthExtraT[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr int kDistBaseT[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr int kDistExtraT[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A block's literal/length and distance codes, for writing symbols into it.
struct BlockCodes {
  std::vector<HuffCode> literal;
  std::vector<HuffCode> distance;

  static BlockCodes fixed() { return {fixed_literal_codes(), fixed_distance_codes()}; }

  void symbol(StreamBits& b, int s) const { b.code(literal[s].code, literal[s].length); }
  void literals(StreamBits& b, std::string_view text) const {
    for (unsigned char c : text) symbol(b, c);
  }
  void end(StreamBits& b) const { symbol(b, 256); }
  void match(StreamBits& b, int length, int dist) const {
    int ls = 28;
    while (kLengthBaseT[ls] > length) --ls;
    if (length == 258) ls = 28;
    symbol(b, 257 + ls);
    b.put(length - kLengthBaseT[ls], kLengthExtraT[ls]);
    int ds = 29;
    while (kDistBaseT[ds] > dist) --ds;
    b.code(distance[ds].code, distance[ds].length);
    b.put(dist - kDistBaseT[ds], kDistExtraT[ds]);
  }
};

inline constexpr int kCodeLengthOrderT[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The header of a dynamic block. Unless `cl_symbols` is given, the lengths are written with
// symbols 0-15 and zero runs of 17/18, which the code-length code must cover.
struct DynamicHeader {
  std::vector<int> literal;      // nlen lengths
  std::vector<int> distance;     // ndist lengths
  std::vector<int> code_length;  // 19 lengths, indexed by code-length symbol
  std::vector<std::pair<int, int>> cl_symbols;  // (symbol, extra value), written as given
  int hlit = -1, hdist = -1;                    // written instead of the counts when set

  BlockCodes write(StreamBits& b, bool final) const {
    b.put(final ? 1 : 0, 1).put(2, 2);
    b.put(hlit >= 0 ? hlit : static_cast<int>(literal.size()) - 257, 5);
    b.put(hdist >= 0 ? hdist : static_cast<int>(distance.size()) - 1, 5);
    int last = 3;
    for (int k = 0; k < 19; ++k)
      if (code_length[kCodeLengthOrderT[k]] != 0) last = std::max(last, k);
    b.put(last + 1 - 4, 4);
    for (int k = 0; k <= last; ++k) b.put(code_length[kCodeLengthOrderT[k]], 3);
    const std::vector<HuffCode> cl = canonical_codes(code_length);
    auto emit = [&](int s, int extra) {
      b.code(cl[s].code, cl[s].length);
      if (s == 16) b.put(extra, 2);
      if (s == 17) b.put(extra, 3);
      if (s == 18) b.put(extra, 7);
    };
    if (!cl_symbols.empty()) {
      for (auto [s, e] : cl_symbols) emit(s, e);
    } else {
      std::vector<int> all = literal;
      all.insert(all.end(), distance.begin(), distance.end());
      for (std::size_t i = 0; i < all.size();) {
        if (all[i] != 0) {
          emit(all[i++], 0);
          continue;
        }
        std::size_t run = 0;
        while (i + run < all.size() && all[i + run] == 0) ++run;
        i += run;
        while (run > 0) {
          if (run >= 11) {
            std::size_t n = std::min<std::size_t>(run, 138);
            if (run - n == 1 || run - n == 2) n -= 3;
            emit(18, static_cast<int>(n - 11));
            run -= n;
          } else if (run >= 3) {
            emit(17, static_cast<int>(run - 3));
            run = 0;
          } else {
            emit(0, 0);
            --run;
          }
        }
      }
    }
    return {canonical_codes(literal), canonical_codes(distance)};
  }
};

// Answers one byte at a time and buffers nothing, so every byte the decoder takes is asked for.
class TrickleSource final : public kolvatine::ByteSource {
 public:
  explicit TrickleSource(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint8_t> next_byte() override {
    if (position_ >= data_.size()) return std::nullopt;
    return data_[position_++];
  }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

// Buffers its input in pieces of varying size, refilled only by next_byte, as a file reader does.
class ChunkedSource final : public kolvatine::ByteSource {
 public:
  ChunkedSource(std::span<const std::uint8_t> data, std::uint64_t seed) : data_(data), seed_(seed | 1) {}
  std::optional<std::uint8_t> next_byte() override {
    if (position_ < buffer_end_) return data_[position_++];
    if (position_ >= data_.size()) return std::nullopt;
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    const std::size_t piece = 1 + seed_ % (seed_ % 4 == 0 ? 7 : 5000);
    buffer_end_ = std::min(data_.size(), position_ + piece);
    return data_[position_++];
  }
  std::span<const std::uint8_t> buffered() const override { return data_.subspan(position_, buffer_end_ - position_); }
  void consume(std::size_t n) override { position_ += n; }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t seed_;
  std::size_t position_ = 0;
  std::size_t buffer_end_ = 0;
};

// An output known only through the interface, recording the matches it is asked for.
class RecordingOutput final : public kolvatine::InflateOutput {
 public:
  bool put_byte(std::uint8_t byte) override {
    bytes.push_back(byte);
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override {
    matches.emplace_back(distance, length);
    if (distance == 0 || distance > bytes.size()) return false;
    for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(bytes[bytes.size() - distance]);
    return true;
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> matches;
};

}  // namespace kvtest
