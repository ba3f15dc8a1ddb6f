/*
 * Builds and parses the fixed 24-byte footer: magic at byte 0, version at 4, directory offset at 8
 * and length at 16. Each field is little-endian through put_le and get_le, whose width follows the
 * value's type.
 */
#include "flux/store/index_footer.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* in) {
  T value = 0;
  // Each byte is cast to T before shifting, so a shift of up to 56 for a 64-bit field stays within
  // the type's width.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::array<std::uint8_t, kIndexFooterBytes> encode_index_footer(const IndexFooter& footer) {
  std::array<std::uint8_t, kIndexFooterBytes> bytes{};
  put_le(bytes.data(), kIndexFooterMagic);
  put_le(bytes.data() + 4, kIndexVersion);
  put_le(bytes.data() + 8, footer.directory_offset);
  put_le(bytes.data() + 16, footer.directory_length);
  return bytes;
}

Result<IndexFooter> decode_index_footer(std::string_view format, std::span<const std::uint8_t, kIndexFooterBytes> bytes) {
  // Magic is checked before version, so a backing that was never completed is told apart from one
  // of an unknown index version.
  if (get_le<std::uint32_t>(bytes.data()) != kIndexFooterMagic) {
    return fail(invalid_image_error_default(format, "backing does not end in an index footer, so it was never completed"));
  }
  const auto version = get_le<std::uint32_t>(bytes.data() + 4);
  if (version != kIndexVersion) {
    return fail(invalid_image_error_default(
        format, format_text("backing states index version {}, which this build has no reading of", version)));
  }
  return IndexFooter{get_le<std::uint64_t>(bytes.data() + 8), get_le<std::uint64_t>(bytes.data() + 16)};
}

}  // namespace kolvatine
