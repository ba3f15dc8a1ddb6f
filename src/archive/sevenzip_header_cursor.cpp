/*
 * Implements the cursor over an in-memory 7z header and the digest lists it reads. Every read
 * checks the bytes left before taking them, and a short header is refused as a 7z error rather
 * than read past. DigestList keeps presence bits and present values apart, and its Reader pairs
 * them back up item by item.
 */
#include "archive/sevenzip_header_cursor.hpp"

#include "archive/sevenzip_refusal.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

std::unexpected<Error> ends_mid_record() { return sevenzip_refusal("header ends mid-record"); }

}  // namespace

DigestList DigestList::absent(std::uint64_t n) {
  DigestList list;
  list.count_ = n;
  // No present bits are stored: an item past defined_ reads as absent.
  return list;
}

std::vector<std::optional<std::uint32_t>> DigestList::expand() const {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(static_cast<std::size_t>(count_));
  Reader reader(*this);
  for (std::uint64_t i = 0; i < count_; ++i) out.push_back(reader.next());
  return out;
}

std::optional<std::uint32_t> DigestList::Reader::next() {
  if (item_ >= list_.count_) return std::nullopt;
  const std::uint64_t item = item_++;
  // item_ counts every item, while value_ counts only present ones: with presence bits 1,0,1 and
  // values A,B, next() yields A, then nothing, then B.
  const bool present = list_.all_defined_ || (item < list_.defined_.size() && list_.defined_[item]);
  if (!present || value_ >= list_.values_.size()) return std::nullopt;
  return list_.values_[value_++];
}

Result<std::uint8_t> HeaderCursor::read_byte() {
  if (position_ >= bytes_.size()) return ends_mid_record();
  return bytes_[position_++];
}

Result<std::uint32_t> HeaderCursor::read_u32() {
  if (left() < 4) return ends_mid_record();
  const std::uint32_t value = load_le32(bytes_.data() + position_);
  position_ += 4;
  return value;
}

Result<std::uint64_t> HeaderCursor::read_number() {
  const std::uint8_t first = KV_TRY(read_byte());
  // The leading one bits of the first byte count the extra little-endian bytes that follow. For
  // 0x81 0x23 there is one extra byte, giving 0x23, and the first byte's low six bits (0x01) go
  // above it, giving 0x123.
  unsigned extra = 0;
  while (extra < 8 && (first & (0x80u >> extra)) != 0) ++extra;
  if (left() < extra) return ends_mid_record();
  std::uint64_t value = 0;
  for (unsigned i = 0; i < extra; ++i) value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
  position_ += extra;
  // The first byte's bits below its leading ones and their closing zero sit above the extra
  // bytes; 0xFE and 0xFF leave none.
  if (extra < 7) {
    const std::uint64_t high = first & ((1u << (7 - extra)) - 1);
    value |= high << (8 * extra);
  }
  return value;
}

Result<std::uint64_t> HeaderCursor::read_count() {
  const std::uint64_t n = KV_TRY(read_number());
  if (n > left()) return sevenzip_refusal("a count reaches past the end of the header");
  return n;
}

Result<std::vector<std::uint8_t>> HeaderCursor::read_bytes(std::uint64_t n) {
  if (n > left()) return ends_mid_record();
  const auto* p = bytes_.data() + position_;
  position_ += static_cast<std::size_t>(n);
  return std::vector<std::uint8_t>(p, p + n);
}

Result<std::vector<bool>> HeaderCursor::read_bit_vector(std::uint64_t n) {
  const std::uint64_t need = ceil_div(n, 8);
  if (need > left()) return sevenzip_refusal("a bit vector reaches past the end of the header");
  std::vector<bool> bits(static_cast<std::size_t>(n));
  const std::uint8_t* p = bytes_.data() + position_;
  // Bits are read most significant first: bit i sits in byte i/8 under mask 0x80 >> (i % 8), so 10
  // bits take 2 bytes.
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (p[i / 8] & (0x80u >> (i % 8))) != 0;
  position_ += static_cast<std::size_t>(need);
  return bits;
}

Result<DigestList> HeaderCursor::read_digests(std::uint64_t n) {
  DigestList list;
  list.count_ = n;
  const std::uint8_t all_defined = KV_TRY(read_byte());
  std::uint64_t present = n;
  // A nonzero all-defined byte means every item has a digest and no bit vector follows.
  if (all_defined != 0) {
    list.all_defined_ = true;
  } else {
    list.defined_ = KV_TRY(read_bit_vector(n));
    present = 0;
    for (bool bit : list.defined_) present += bit ? 1 : 0;
  }
  // Each present digest takes four header bytes, so the values never outgrow the header
  // however many items the list declares.
  if (present > left() / 4) return ends_mid_record();
  list.values_.reserve(static_cast<std::size_t>(present));
  for (std::uint64_t i = 0; i < present; ++i) list.values_.push_back(KV_TRY(read_u32()));
  return list;
}

std::string hex_id(std::uint64_t id) { return format_text("{:#04x}", id); }

}  // namespace kolvatine
