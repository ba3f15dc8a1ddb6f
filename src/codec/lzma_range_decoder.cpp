/*
 * Starts the range decoder from five opening bytes. These come either from a byte source, which it
 * then keeps reading, or from bytes in memory, past whose end it has no source and reports
 * truncation.
 */
#include "codec/lzma_range_decoder.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "codec/lzma_error.hpp"

namespace kolvatine {

int RangeDecoder::take_from_source(ByteSource* source) {
  if (source == nullptr) return -1;
  const std::optional<std::uint8_t> b = source->next_byte();
  return b ? static_cast<int>(*b) : -1;
}

namespace {

constexpr std::size_t kOpeningBytes = 5;

// `got` of the five opening bytes arrived.
Result<RangeDecoder> start(const std::array<std::uint8_t, kOpeningBytes>& head, std::size_t got) {
  // The zero-byte test comes first, so a nonzero first byte is reported as such even when fewer
  // than five bytes arrived.
  if (got > 0 && head[0] != 0) return lzma_refusal("range coder does not start with a zero byte");
  if (got < kOpeningBytes) return lzma_refusal("range coder initialization is truncated");
  RangeDecoder decoder;
  // For example, bytes 00 12 34 56 78 give code 0x12345678, with range left at its full initial
  // value.
  for (std::size_t i = 1; i < kOpeningBytes; ++i) decoder.code = (decoder.code << 8) | head[i];
  return decoder;
}

}  // namespace

Result<RangeDecoder> range_decoder_init(ByteSource& source) {
  std::array<std::uint8_t, kOpeningBytes> head{};
  std::size_t got = 0;
  // A source keeps answering none once it has; asking again gains nothing.
  while (got < kOpeningBytes) {
    const std::optional<std::uint8_t> b = source.next_byte();
    if (!b) break;
    head[got++] = *b;
  }
  RangeDecoder decoder = KV_TRY(start(head, got));
  decoder.source = &source;
  return decoder;
}

Result<RangeDecoder> range_decoder_init(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kOpeningBytes> head{};
  const std::size_t got = std::min(bytes.size(), kOpeningBytes);
  std::copy_n(bytes.begin(), got, head.begin());
  RangeDecoder decoder = KV_TRY(start(head, got));
  // start refuses fewer than five bytes, so next never passes end.
  decoder.next = bytes.data() + kOpeningBytes;
  decoder.end = bytes.data() + bytes.size();
  return decoder;
}

}  // namespace kolvatine
