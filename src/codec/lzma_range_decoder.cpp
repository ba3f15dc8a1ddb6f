#include "codec/lzma_range_decoder.hpp"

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

Result<RangeDecoder> start(const std::array<std::optional<std::uint8_t>, 5>& head) {
  if (head[0] && *head[0] != 0) return lzma_refusal("range coder does not start with a zero byte");
  RangeDecoder decoder;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!head[i]) return lzma_refusal("range coder initialization is truncated");
    if (i > 0) decoder.code = (decoder.code << 8) | *head[i];
  }
  return decoder;
}

}  // namespace

Result<RangeDecoder> range_decoder_init(ByteSource& source) {
  std::array<std::optional<std::uint8_t>, 5> head;
  for (auto& b : head) {
    b = source.next_byte();
    // A source keeps answering none once it has; asking again gains nothing.
    if (!b) break;
  }
  RangeDecoder decoder = KV_TRY(start(head));
  decoder.source = &source;
  return decoder;
}

Result<RangeDecoder> range_decoder_init(std::span<const std::uint8_t> bytes) {
  std::array<std::optional<std::uint8_t>, 5> head;
  for (std::size_t i = 0; i < head.size() && i < bytes.size(); ++i) head[i] = bytes[i];
  RangeDecoder decoder = KV_TRY(start(head));
  decoder.next = bytes.data() + head.size();
  decoder.end = bytes.data() + bytes.size();
  return decoder;
}

}  // namespace kolvatine
