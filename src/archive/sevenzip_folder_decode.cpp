/*
 * Maps a folder's coder id bytes to a SevenZipCoder by exact comparison with three known ids. It
 * decodes LZMA and LZMA2 folders by reading the folder's packed range of the archive through a
 * HandleFile and a FileRangeSource, then passing that range to the matching decoder with the
 * folder's unpack size.
 */
#include "common/quote.hpp"
#include "archive/sevenzip_folder_decode.hpp"

#include <algorithm>
#include <string>

#include "archive/sevenzip_refusal.hpp"
#include "codec/lzma2_decoder.hpp"
#include "codec/lzma_decoder.hpp"
#include "archive/file_range_source.hpp"
#include "archive/positioned_file.hpp"
#include "common/byte_order.hpp"

namespace kolvatine {

namespace {

constexpr std::uint8_t kCopyId[] = {0x00};
constexpr std::uint8_t kLzmaId[] = {0x03, 0x01, 0x01};
constexpr std::uint8_t kLzma2Id[] = {0x21};

bool is(std::span<const std::uint8_t> id, std::span<const std::uint8_t> known) {
  return std::ranges::equal(id, known);
}

}  // namespace

SevenZipCoder sevenzip_coder(std::span<const std::uint8_t> coder_id) {
  if (is(coder_id, kCopyId)) return SevenZipCoder::Copy;
  if (is(coder_id, kLzmaId)) return SevenZipCoder::Lzma;
  if (is(coder_id, kLzma2Id)) return SevenZipCoder::Lzma2;
  return SevenZipCoder::Other;
}

Status decode_sevenzip_folder(const SharedFile& file, const SevenZipFolder& folder, DecodeSink& sink,
                              std::string_view read_failure) {
  // The streams info bounded every packed stream by the archive size, so the end does not wrap.
  HandleFile archive(file);
  FileRangeSource packed(archive, folder.packed_offset, folder.packed_offset + folder.packed_size);
  const std::vector<std::uint8_t>& props = folder.properties;
  switch (sevenzip_coder(folder.coder_id)) {
    case SevenZipCoder::Lzma: {
      // LZMA needs at least five property bytes: the first is passed as is, the next four as a
      // little-endian 32-bit value, and any bytes past the fifth are ignored.
      if (props.size() < 5) return sevenzip_refusal("an LZMA coder carries a short property block");
      KV_CHECK(lzma_decode(packed, props[0], load_le32(&props[1]), folder.unpack_size, sink));
      break;
    }
    case SevenZipCoder::Lzma2:
      if (props.size() != 1) return sevenzip_refusal("an LZMA2 coder carries no dictionary property");
      KV_CHECK(lzma2_decode(packed, props[0], folder.unpack_size, sink));
      break;
    // Copy folders are read directly by their callers; one that arrives here is refused like an
    // unknown coder.
    case SevenZipCoder::Copy:
    case SevenZipCoder::Other:
      return sevenzip_unsupported("compression method " + hex_text(folder.coder_id));
  }
  if (packed.failed()) return fail_io(ErrorCategory::Io, std::string(read_failure));
  return {};
}

}  // namespace kolvatine
