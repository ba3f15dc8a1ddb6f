#include "codec/deflate.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "common/checksums.hpp"

namespace kolvatine {

namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kMinMatch = 3;
constexpr unsigned kMaxCandidates = 128;
constexpr std::size_t kHashSize = 32768;
constexpr std::int64_t kNone = -1;

// A Huffman code as written: the code bit-reversed, so it can go out least significant bit first.
struct Code {
  std::uint16_t bits;
  std::uint8_t length;
};

constexpr std::uint16_t reverse(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return static_cast<std::uint16_t>(r);
}

constexpr std::array<Code, 288> make_fixed_literal_length() {
  std::array<Code, 288> codes{};
  for (unsigned s = 0; s < 288; ++s) {
    if (s < 144) codes[s] = {reverse(0x30 + s, 8), 8};
    else if (s < 256) codes[s] = {reverse(0x190 + (s - 144), 9), 9};
    else if (s < 280) codes[s] = {reverse(s - 256, 7), 7};
    else codes[s] = {reverse(0xC0 + (s - 280), 8), 8};
  }
  return codes;
}

constexpr std::array<Code, 30> make_fixed_distance() {
  std::array<Code, 30> codes{};
  for (unsigned s = 0; s < 30; ++s) codes[s] = {reverse(s, 5), 5};
  return codes;
}

constexpr auto kFixedLiteralLength = make_fixed_literal_length();
constexpr auto kFixedDistance = make_fixed_distance();

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // Appends the n low bits of value, least significant first (n at most 16).
  void put(std::uint32_t value, unsigned n) {
    acc_ |= std::uint64_t(value) << count_;
    count_ += n;
    if (count_ >= 32) {
      for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  void put(Code code) { put(code.bits, code.length); }
  // Writes the whole bytes held and a last partial byte padded with zero bits.
  void finish() {
    while (count_ > 0) {
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      count_ = count_ >= 8 ? count_ - 8 : 0;
    }
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
};

void put_length(BitWriter& w, std::size_t length) {
  if (length == kMaxMatch) {
    w.put(kFixedLiteralLength[285]);
    return;
  }
  const unsigned v = static_cast<unsigned>(length - kMinMatch);
  if (v < 8) {
    w.put(kFixedLiteralLength[257 + v]);
    return;
  }
  const unsigned top = std::bit_width(v) - 1;  // 3..7
  const unsigned extra = top - 2;
  w.put(kFixedLiteralLength[257 + 4 * (top - 1) + ((v >> extra) & 3)]);
  w.put(v & ((1u << extra) - 1), extra);
}

void put_distance(BitWriter& w, std::size_t distance) {
  const unsigned v = static_cast<unsigned>(distance - 1);
  if (v < 4) {
    w.put(kFixedDistance[v]);
    return;
  }
  const unsigned top = std::bit_width(v) - 1;  // 2..14
  const unsigned extra = top - 1;
  w.put(kFixedDistance[2 * top + ((v >> extra) & 1)]);
  w.put(v & ((1u << extra) - 1), extra);
}

std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t h = ((std::uint32_t(p[0]) << 10) ^ (std::uint32_t(p[1]) << 5) ^ std::uint32_t(p[2])) * 7735u;
  return h & (kHashSize - 1);
}

// The length of the common prefix of a and b, at most max.
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t max) {
  std::size_t n = 0;
  while (n + 8 <= max) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// The greedy hash-chain match finder. The chain links live in a ring over the window: a link
// is only ever followed from a candidate less than a window back, and its slot is reused only by
// a position a whole window later, which is inserted after every search that could reach it.
class MatchFinder {
 public:
  explicit MatchFinder(std::span<const std::uint8_t> data)
      : data_(data), head_(kHashSize, kNone), prev_(kWindow, kNone) {}

  // The longest match for position i (the nearest of equal length); length 0 when none.
  void search(std::size_t i, std::size_t& best_length, std::size_t& best_distance) const {
    best_length = 0;
    best_distance = 0;
    const std::size_t remaining = data_.size() - i;
    if (remaining < kMinMatch) return;
    const std::size_t max = remaining < kMaxMatch ? remaining : kMaxMatch;
    const std::uint8_t* here = data_.data() + i;
    std::int64_t candidate = head_[hash3(here)];
    unsigned compared = 0;
    while (candidate != kNone) {
      const std::size_t c = static_cast<std::size_t>(candidate);
      if (i - c > kWindow) break;
      const std::size_t length = common_prefix(data_.data() + c, here, max);
      ++compared;
      if (length > best_length) {
        best_length = length;
        best_distance = i - c;
        if (length == kMaxMatch) break;
      }
      if (compared == kMaxCandidates) break;
      candidate = prev_[c & (kWindow - 1)];
    }
  }

  void insert(std::size_t p) {
    if (data_.size() - p < kMinMatch) return;
    const std::uint32_t h = hash3(data_.data() + p);
    prev_[p & (kWindow - 1)] = head_[h];
    head_[h] = static_cast<std::int64_t>(p);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::vector<std::int64_t> head_;
  std::vector<std::int64_t> prev_;
};

}  // namespace

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + data.size() / 8 + 16);
  out.push_back(0x78);
  out.push_back(0x01);

  BitWriter w(out);
  w.put(1, 1);  // BFINAL
  w.put(1, 2);  // BTYPE 01: fixed codes

  MatchFinder finder(data);
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t length, distance;
    finder.search(i, length, distance);
    if (length >= kMinMatch) {
      put_length(w, length);
      put_distance(w, distance);
      for (std::size_t p = i; p < i + length; ++p) finder.insert(p);
      i += length;
    } else {
      w.put(kFixedLiteralLength[data[i]]);
      finder.insert(i);
      ++i;
    }
  }
  w.put(kFixedLiteralLength[256]);
  w.finish();

  const std::uint32_t adler = adler32(data);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

}  // namespace kolvatine
