/*
 * Checks the two-byte zlib header, inflates the bytes between it and the four-byte trailer, and
 * compares the Adler-32 of all output against the big-endian trailer.
 */
#include "codec/zlib.hpp"

#include "codec/bounded_buffer.hpp"
#include "codec/byte_source.hpp"
#include "codec/inflate.hpp"
#include "common/checksums.hpp"

namespace kolvatine {

namespace {
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kPresetDictionary = 0x20;
}  // namespace

bool zlib_decompress_into(std::span<const std::uint8_t> data, BoundedBuffer& output) {
  // Six bytes are the two-byte header plus the four-byte checksum.
  if (data.size() < 6) return false;
  const std::uint8_t cmf = data[0], flg = data[1];
  if ((cmf & 0x0F) != kMethodDeflate) return false;
  // For example, header 0x78 0x9C gives 120 * 256 + 156 = 30876 = 31 * 996, which passes.
  if ((static_cast<unsigned>(cmf) * 256 + flg) % 31 != 0) return false;
  if (flg & kPresetDictionary) return false;

  // The trailer is excluded, so inflate sees only the DEFLATE bytes.
  SliceSource source(data.subspan(2, data.size() - 6));
  if (!inflate(source, output)) return false;

  const std::uint8_t* tail = data.data() + data.size() - 4;
  const std::uint32_t stored = (std::uint32_t(tail[0]) << 24) | (std::uint32_t(tail[1]) << 16) |
                               (std::uint32_t(tail[2]) << 8) | std::uint32_t(tail[3]);
  return adler32(output.bytes()) == stored;
}

std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> data, std::uint64_t expected) {
  BoundedBuffer buffer(expected);
  if (!zlib_decompress_into(data, buffer)) return std::nullopt;
  return buffer.take();
}

}  // namespace kolvatine
