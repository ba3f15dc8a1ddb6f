// The raw DEFLATE decoder, written once as a template over its output so that the concrete
// outputs inline into the symbol loop. Only the inflate entry points include this.
//
// Observable behaviour is that of a bit-serial decoder over canonical count tables: which
// streams are accepted, what reaches the output before a failure, and how many bytes the source
// gives up. The lookup tables and the look-ahead below only make it faster:
//  - look-ahead reads only bytes the source already holds in memory (ByteSource::buffered), and
//    every whole byte read ahead but not needed is handed back when the decode ends;
//  - a byte is asked of next_byte only when the bit-serial decoder would ask for it: a field
//    needs more bits than are held, or a code is not yet resolved by the bits held;
//  - a code the root lookup table does not resolve (long, unused, or a symbol that is refused)
//    is decoded bit by bit by the canonical walk itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/byte_source.hpp"

namespace kolvatine::inflate_detail {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

inline constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
inline constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline constexpr unsigned kMaxCodeBits = 15;
inline constexpr unsigned kMaxLiteralLengths = 286;
inline constexpr unsigned kMaxDistances = 30;

// A canonical Huffman code as counts per length and the symbols in canonical order.
struct HuffmanTable {
  std::uint16_t count[kMaxCodeBits + 1];
  std::uint16_t symbol[kMaxLiteralLengths + kMaxDistances];
};

// Canonical construction. False for an over-subscribed set; an incomplete set (including one
// with no codes at all) is accepted, and its free codes fail only when a stream uses them.
inline bool build_huffman(HuffmanTable& table, const std::uint8_t* lengths, unsigned n) {
  for (auto& c : table.count) c = 0;
  for (unsigned s = 0; s < n; ++s) table.count[lengths[s]]++;
  if (table.count[0] == n) return true;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left <<= 1;
    left -= table.count[len];
    if (left < 0) return false;
  }
  std::uint16_t slot[kMaxCodeBits + 2];
  slot[1] = 0;
  for (unsigned len = 1; len < kMaxCodeBits; ++len) slot[len + 1] = static_cast<std::uint16_t>(slot[len] + table.count[len]);
  for (unsigned s = 0; s < n; ++s) {
    if (lengths[s] != 0) table.symbol[slot[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  return true;
}

// A lookup entry: bits 0-3 the code length (0: resolve bit by bit), bits 4-7 the extra bits,
// bits 8-9 the kind, bits 16-31 the literal byte or the base length or distance.
enum : std::uint32_t { kLiteral = 0, kBase = 1, kEndOfBlock = 2, kRefused = 3 };

constexpr std::uint32_t make_entry(std::uint32_t kind, std::uint32_t extra, std::uint32_t value) {
  return (value << 16) | (kind << 8) | (extra << 4);
}

constexpr std::uint32_t literal_length_entry(unsigned symbol) {
  if (symbol < 256) return make_entry(kLiteral, 0, symbol);
  if (symbol == 256) return make_entry(kEndOfBlock, 0, 0);
  if (symbol <= 285) return make_entry(kBase, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
  return make_entry(kRefused, 0, 0);
}

constexpr std::uint32_t distance_entry(unsigned symbol) {
  if (symbol < kMaxDistances) return make_entry(kBase, kDistanceExtra[symbol], kDistanceBase[symbol]);
  return make_entry(kRefused, 0, 0);
}

// A code with a root lookup table of 2^RootBits entries over its canonical form.
template <unsigned RootBits, std::uint32_t (*EntryOf)(unsigned)>
struct LookupCode {
  static constexpr unsigned kRootBits = RootBits;
  static constexpr std::uint32_t kRootMask = (1u << RootBits) - 1;
  HuffmanTable canonical;
  std::uint32_t entry[1u << RootBits];

  static std::uint32_t entry_of(unsigned symbol) { return EntryOf(symbol); }

  bool build(const std::uint8_t* lengths, unsigned n) {
    if (!build_huffman(canonical, lengths, n)) return false;
    for (auto& e : entry) e = 0;
    unsigned index = 0;
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      const unsigned count = canonical.count[len];
      if (len > RootBits) break;
      for (unsigned k = 0; k < count; ++k, ++code) {
        const unsigned symbol = canonical.symbol[index + k];
        std::uint32_t e = EntryOf(symbol);
        // A refused symbol is left to the bit-by-bit walk, which fails on it as the codes do.
        if (((e >> 8) & 3) == kRefused) continue;
        e |= len;
        // Codes are sent most significant bit first, so the table is indexed by the reversed code.
        const std::uint32_t reversed = reverse_bits(code, len);
        for (std::uint32_t fill = reversed; fill <= kRootMask; fill += (1u << len)) entry[fill] = e;
      }
      index += count;
      code <<= 1;
    }
    return true;
  }

 private:
  static constexpr std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
  }
};

using LiteralLengthCode = LookupCode<11, literal_length_entry>;
using DistanceCode = LookupCode<9, distance_entry>;

// Bits least significant first, with look-ahead confined to what the source already buffers.
class BitReader {
 public:
  explicit BitReader(ByteSource& source) : source_(source) { take_span(); }

  // Hands back every whole byte read ahead and not needed; the source then stands just after
  // the last byte the decode used.
  void finish() {
    const std::size_t taken = static_cast<std::size_t>(next_ - begin_);
    const std::size_t held = count_ / 8;
    source_.consume(taken >= held ? taken - held : 0);
    begin_ = next_;
    bits_ = 0;
    count_ = 0;
  }

  // Tops the buffer up from the source's buffered bytes; reads nothing from the source itself.
  void fill() {
    if (end_ - next_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, next_, 8);
      bits_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      while (count_ <= 56 && next_ < end_) {
        bits_ |= std::uint64_t(*next_++) << count_;
        count_ += 8;
      }
    }
  }

  // Reads an n-bit field (n at most 16); false when the source runs dry first.
  bool read(unsigned n, std::uint32_t& value) {
    if (count_ < n) {
      fill();
      while (count_ < n) {
        if (!pull_byte()) return false;
      }
    }
    value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t(1) << n) - 1));
    drop(n);
    return true;
  }

  // Decodes one code into its lookup entry.
  template <class Code>
  bool decode(const Code& code, std::uint32_t& entry) {
    if (count_ < kMaxCodeBits) fill();
    entry = code.entry[bits_ & Code::kRootMask];
    const unsigned len = entry & 15;
    if (len != 0 && len <= count_) {
      drop(len);
      return true;
    }
    int symbol = decode_canonical(code.canonical);
    if (symbol < 0) return false;
    entry = Code::entry_of(static_cast<unsigned>(symbol));
    return true;
  }

  // The canonical walk, one bit at a time; -1 when no code matches within 15 bits or the source
  // runs dry.
  int decode_canonical(const HuffmanTable& table) {
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      if (count_ == 0 && !pull_byte()) return -1;
      code |= static_cast<int>(bits_ & 1);
      drop(1);
      const int count = table.count[len];
      if (code - count < first) return table.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // Drops the bits left in the current byte, as a stored block begins on a byte boundary.
  void align() { drop(count_ % 8); }

  // Copies a stored block's bytes to the output; false when the source runs dry or the output
  // refuses a byte.
  template <class Out>
  bool copy_stored(std::uint32_t length, Out& out) {
    while (length > 0 && count_ >= 8) {
      if (!out.put_byte(static_cast<std::uint8_t>(bits_))) return false;
      drop(8);
      --length;
    }
    // Nothing held now: clear the partial byte a word load may have left above the count.
    if (count_ == 0) bits_ = 0;
    while (length > 0) {
      if (next_ == end_) {
        if (!pull_byte()) return false;
        const std::uint8_t byte = static_cast<std::uint8_t>(bits_);
        bits_ = 0;
        count_ = 0;
        if (!out.put_byte(byte)) return false;
        --length;
        continue;
      }
      std::size_t n = static_cast<std::size_t>(end_ - next_);
      if (n > length) n = length;
      const std::size_t accepted = out.put_bytes(std::span<const std::uint8_t>(next_, n));
      if (accepted < n) {
        next_ += accepted + 1;  // the refused byte was taken from the source
        return false;
      }
      next_ += n;
      length -= static_cast<std::uint32_t>(n);
    }
    return true;
  }

  std::uint64_t bits() const { return bits_; }
  unsigned count() const { return count_; }
  void drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }

 private:
  void take_span() {
    const std::span<const std::uint8_t> span = source_.buffered();
    begin_ = next_ = span.data();
    end_ = span.data() + span.size();
  }

  // Takes exactly one more byte: from the buffered span, or else from next_byte. Called only
  // when the bits held do not suffice, so every byte read ahead is needed by then.
  bool pull_byte() {
    if (next_ == end_) {
      source_.consume(static_cast<std::size_t>(next_ - begin_));
      begin_ = next_;
      const std::optional<std::uint8_t> byte = source_.next_byte();
      if (!byte) return false;
      bits_ |= std::uint64_t(*byte) << count_;
      count_ += 8;
      take_span();
      return true;
    }
    bits_ |= std::uint64_t(*next_++) << count_;
    count_ += 8;
    return true;
  }

  ByteSource& source_;
  const std::uint8_t* begin_ = nullptr;  // first byte of the span not yet given to consume()
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// Working storage of one decode: the tables of the current block.
struct Workspace {
  LiteralLengthCode literal_length;
  DistanceCode distance;
  HuffmanTable code_length;
  std::uint8_t lengths[kMaxLiteralLengths + kMaxDistances];
};

const LiteralLengthCode& fixed_literal_length_code();
const DistanceCode& fixed_distance_code();

inline bool read_dynamic_header(BitReader& in, Workspace& w) {
  std::uint32_t hlit, hdist, hclen;
  if (!in.read(5, hlit) || !in.read(5, hdist) || !in.read(4, hclen)) return false;
  if (hlit > 29 || hdist > 29) return false;
  const unsigned nlen = hlit + 257, ndist = hdist + 1, total = nlen + ndist;

  std::uint8_t code_length_lengths[19] = {};
  for (unsigned k = 0; k < hclen + 4; ++k) {
    std::uint32_t v;
    if (!in.read(3, v)) return false;
    code_length_lengths[kCodeLengthOrder[k]] = static_cast<std::uint8_t>(v);
  }
  if (!build_huffman(w.code_length, code_length_lengths, 19)) return false;

  unsigned filled = 0;
  while (filled < total) {
    const int symbol = in.decode_canonical(w.code_length);
    if (symbol < 0) return false;
    if (symbol < 16) {
      w.lengths[filled++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t extra;
    unsigned repeat;
    if (symbol == 16) {
      if (filled == 0) return false;
      value = w.lengths[filled - 1];
      if (!in.read(2, extra)) return false;
      repeat = 3 + extra;
    } else if (symbol == 17) {
      if (!in.read(3, extra)) return false;
      repeat = 3 + extra;
    } else {
      if (!in.read(7, extra)) return false;
      repeat = 11 + extra;
    }
    if (repeat > total - filled) return false;
    for (unsigned k = 0; k < repeat; ++k) w.lengths[filled++] = value;
  }
  if (w.lengths[256] == 0) return false;
  return w.literal_length.build(w.lengths, nlen) && w.distance.build(w.lengths + nlen, ndist);
}

template <class Out>
bool inflate_codes(BitReader& in, const LiteralLengthCode& literal_length, const DistanceCode& distance, Out& out) {
  for (;;) {
    std::uint32_t entry;
    if (!in.decode(literal_length, entry)) return false;
    const std::uint32_t kind = (entry >> 8) & 3;
    if (kind == kLiteral) {
      if (!out.put_byte(static_cast<std::uint8_t>(entry >> 16))) return false;
      continue;
    }
    if (kind == kEndOfBlock) return true;
    if (kind == kRefused) return false;
    std::uint32_t extra;
    if (!in.read((entry >> 4) & 15, extra)) return false;
    const std::uint32_t length = (entry >> 16) + extra;
    if (!in.decode(distance, entry)) return false;
    if (((entry >> 8) & 3) == kRefused) return false;
    if (!in.read((entry >> 4) & 15, extra)) return false;
    const std::uint32_t dist = (entry >> 16) + extra;
    if (!out.copy_match(dist, length)) return false;
  }
}

template <class Out>
bool inflate_blocks(BitReader& in, Out& out, Workspace& w) {
  for (;;) {
    std::uint32_t final_block, type;
    if (!in.read(1, final_block) || !in.read(2, type)) return false;
    if (type == 0) {
      in.align();
      std::uint32_t len, nlen;
      if (!in.read(16, len) || !in.read(16, nlen)) return false;
      if ((len ^ nlen) != 0xFFFF) return false;
      if (!in.copy_stored(len, out)) return false;
    } else if (type == 1) {
      if (!inflate_codes(in, fixed_literal_length_code(), fixed_distance_code(), out)) return false;
    } else if (type == 2) {
      if (!read_dynamic_header(in, w)) return false;
      if (!inflate_codes(in, w.literal_length, w.distance, out)) return false;
    } else {
      return false;
    }
    if (final_block) return true;
  }
}

template <class Out>
bool inflate_into(ByteSource& source, Out& out) {
  BitReader in(source);
  Workspace w;
  const bool ok = inflate_blocks(in, out, w);
  in.finish();
  return ok;
}

}  // namespace kolvatine::inflate_detail
