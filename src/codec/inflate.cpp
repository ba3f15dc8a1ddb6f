#include "codec/inflate.hpp"

#include <utility>  // std::in_range, which checked.hpp uses

#include "common/checked.hpp"
#include "codec/inflate_decoder.hpp"

namespace kolvatine {

namespace inflate_detail {

const LiteralLengthCode& fixed_literal_length_code() {
  static const LiteralLengthCode code = [] {
    LiteralLengthCode c;
    std::uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    c.build(lengths, 288);
    return c;
  }();
  return code;
}

const DistanceCode& fixed_distance_code() {
  static const DistanceCode code = [] {
    DistanceCode c;
    std::uint8_t lengths[30];
    for (auto& l : lengths) l = 5;
    c.build(lengths, 30);
    return c;
  }();
  return code;
}

}  // namespace inflate_detail

namespace {

// Lets the template decoder drive an output known only by its interface.
struct AnyOutput {
  InflateOutput& output;
  bool put_byte(std::uint8_t byte) { return output.put_byte(byte); }
  bool copy_match(std::uint32_t distance, std::uint32_t length) { return output.copy_match(distance, length); }
  std::size_t put_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t n = 0;
    while (n < bytes.size() && output.put_byte(bytes[n])) ++n;
    return n;
  }
};

// No DEFLATE stream decodes to more than this many bytes per input byte: the shortest
// back-reference costs two bits (a 1-bit length code for 258 and a 1-bit distance code).
constexpr std::uint64_t kMaxExpansion = 1032;

}  // namespace

bool inflate(ByteSource& source, InflateOutput& output) {
  AnyOutput any{output};
  return inflate_detail::inflate_into(source, any);
}

bool inflate(ByteSource& source, BoundedBuffer& output) { return inflate_detail::inflate_into(source, output); }

std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> data, std::uint64_t limit) {
  // The whole answer is reserved at once, but never more than the input could decode to: the
  // limit may come from an untrusted header.
  const std::uint64_t most = checked_mul<std::uint64_t>(data.size(), kMaxExpansion).value_or(limit);
  BoundedBuffer buffer(limit, most < limit ? most : limit);
  SliceSource source(data);
  if (!inflate(source, buffer)) return std::nullopt;
  return buffer.take();
}

}  // namespace kolvatine
