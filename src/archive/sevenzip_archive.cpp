/*
 * Opens a 7z archive. open_7z checks the 32-byte signature header and reads the next header it
 * points to. That header is parsed directly, or first decoded through decode_coded_header when it
 * starts with the coded-header id. The resulting index, the shared file handle and the archive
 * size go into a SevenZipArchive, whose member calls delegate to the sevenzip_extraction functions
 * and share one StoredMemberSums. sevenzip_adapter exposes open_7z through a single static
 * adapter.
 */
#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "archive/sevenzip_archive.hpp"

#include <array>
#include <optional>

#include "archive/sevenzip_extraction.hpp"
#include "archive/sevenzip_folder_decode.hpp"
#include "archive/sevenzip_index.hpp"
#include "archive/sevenzip_refusal.hpp"
#include "archive/sevenzip_streams_info.hpp"
#include "codec/lzma_sink.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/crc32.hpp"

namespace kolvatine {

namespace {

// open_7z reads exactly this many bytes from offset 0, and the next header's offset is measured
// from where they end.
constexpr std::uint64_t kSignatureHeaderSize = 32;
constexpr std::array<std::uint8_t, 6> kSignature{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint64_t kHeader = 0x01;
constexpr std::uint64_t kEncodedHeader = 0x17;

// The reader handed out for an opened archive: its index is fixed once opening succeeds, and only
// the stored sums change under its const calls.
class SevenZipArchive final : public ArchiveReader {
 public:
  SevenZipArchive(SevenZipIndex index, SharedFile file, std::uint64_t size)
      : index_(std::move(index)), file_(std::move(file)), size_(size) {}

  const ArchiveFormatInfo& info() const override { return sevenzip_format_info(); }
  std::uint64_t size() const override { return size_; }
  std::span<const ArchiveEntry> entries() const override { return index_.entries; }
  Result<MemberSpan> open_member(std::size_t index) const override {
    return sevenzip_open_member(index_, file_, stored_sums_, index);
  }
  Result<bool> decode_member_into(std::size_t index, std::span<std::uint8_t> out) const override {
    // Decoded members go through their spool; a stored one is read straight into the answer,
    // checked on the way.
    return sevenzip_read_stored_member(index_, file_, stored_sums_, index, out);
  }
  Result<std::vector<MemberSpan>> gather_members(std::span<const std::size_t> indices) const override {
    return sevenzip_gather_members(index_, file_, stored_sums_, indices);
  }

 private:
  SevenZipIndex index_;
  SharedFile file_;
  std::uint64_t size_;
  // What the members of copy folders summed to, once read: they are answered in place.
  mutable StoredMemberSums stored_sums_;
};

class SevenZipAdapter final : public ArchiveAdapter {
 public:
  const ArchiveFormatInfo& info() const override { return sevenzip_format_info(); }
  Result<SharedArchiveReader> open(SharedFile file, std::uint64_t size) const override {
    return open_7z(std::move(file), size);
  }
};

const SevenZipAdapter kAdapter;

}  // namespace

const ArchiveAdapter& sevenzip_adapter() { return kAdapter; }

Result<std::vector<std::uint8_t>> decode_coded_header(const SharedFile& file, std::uint64_t archive_size,
                                                      HeaderCursor& cursor) {
  StreamsInfo streams = KV_TRY(parse_streams_info(cursor, archive_size));
  // Only a single folder is decoded; a coded header described by zero or several folders is
  // refused.
  if (streams.folders.size() != 1)
    return sevenzip_unsupported(format_text("a coded header spread over {} folders", streams.folders.size()));
  const SevenZipFolder& folder = streams.folders[0];
  if (folder.unpack_size > kSevenZipHeaderBound)
    return sevenzip_unsupported(format_text("coded header decodes to {} bytes; 7z headers are bounded at {} bytes",
                                            folder.unpack_size, kSevenZipHeaderBound));
  // The cast cannot truncate because the check above keeps unpack_size within 16 MiB.
  const auto unpack_size = static_cast<std::size_t>(folder.unpack_size);

  std::vector<std::uint8_t> decoded;
  switch (sevenzip_coder(folder.coder_id)) {
    case SevenZipCoder::Copy:
      // The packed size is not compared: the unpack size says how much the header holds.
      decoded.assign(unpack_size, 0);
      KV_CHECK(read_archive_bytes_into(*file, folder.packed_offset, decoded));
      break;
    case SevenZipCoder::Lzma:
    case SevenZipCoder::Lzma2: {
      BufferSink sink(unpack_size);
      KV_CHECK(decode_sevenzip_folder(file, folder, sink, "reading the coded header failed"));
      decoded = sink.take();
      break;
    }
    case SevenZipCoder::Other:
      return sevenzip_unsupported("a header coded with method " + hex_text(folder.coder_id));
  }
  // The CRC is compared only when the streams info states one; a folder without one is accepted on
  // its unpack size alone.
  if (folder.unpack_crc && *folder.unpack_crc != crc32(decoded))
    return sevenzip_refusal("the coded header fails its CRC");
  return decoded;
}

Result<SharedArchiveReader> open_7z(SharedFile file, std::uint64_t size) {
  if (size < kSignatureHeaderSize) return sevenzip_refusal("file is too small");
  std::array<std::uint8_t, kSignatureHeaderSize> start{};
  KV_CHECK(read_archive_bytes_into(*file, 0, start));
  if (!std::equal(kSignature.begin(), kSignature.end(), start.begin())) return sevenzip_refusal("signature not found");
  // The version bytes 6 and 7 are not examined: every version read so far shares this layout.
  if (crc32(std::span(start).subspan(12)) != load_le32(&start[8]))
    return sevenzip_refusal("start header fails its own CRC");

  // The start header's CRC, stored at bytes 8..11, covers bytes 12..31, which hold the next
  // header's offset (12..19), size (20..27) and CRC (28..31), so these three are taken only after
  // that check passed.
  const std::uint64_t next_offset = load_le64(&start[12]);
  const std::uint64_t next_size = load_le64(&start[20]);
  const std::uint32_t next_crc = load_le32(&start[28]);
  // A start header that declares an empty next header opens as an archive with an empty index,
  // reading nothing further.
  if (next_size == 0) return std::make_shared<SevenZipArchive>(SevenZipIndex{}, std::move(file), size);
  if (next_size > kSevenZipHeaderBound)
    return sevenzip_unsupported(
        format_text("header is {} bytes; 7z headers are bounded at {} bytes", next_size, kSevenZipHeaderBound));
  // Both sums are overflow-checked; for example next_offset 100 and next_size 50 place the header
  // at bytes 132 up to 182, which must not pass the file size, and a sum that wraps gives no end
  // and is refused.
  const std::optional<std::uint64_t> header_start = checked_add(next_offset, kSignatureHeaderSize);
  const std::optional<std::uint64_t> header_end =
      header_start ? checked_add(*header_start, next_size) : std::nullopt;
  if (!header_end || *header_end > size) return sevenzip_refusal("header lies outside the file");

  // The cast cannot truncate because next_size was bounded at 16 MiB above.
  std::vector<std::uint8_t> header(static_cast<std::size_t>(next_size), 0);
  KV_CHECK(read_archive_bytes_into(*file, *header_start, header));
  if (crc32(header) != next_crc) return sevenzip_refusal("header fails its own CRC");

  HeaderCursor cursor(header);
  // The header's first NUMBER selects how it is read: a plain header is parsed at once, while a
  // coded one is decoded and must itself begin with the plain header id.
  const std::uint64_t id = KV_TRY(cursor.read_number());
  SevenZipIndex index;
  if (id == kHeader) {
    index = KV_TRY(parse_7z_header(cursor, size));
  } else if (id == kEncodedHeader) {
    // decode_coded_header continues from this cursor, reading the streams info that follows the
    // id.
    const std::vector<std::uint8_t> decoded = KV_TRY(decode_coded_header(file, size, cursor));
    HeaderCursor inner(decoded);
    // An empty decoded header has no first NUMBER at all; it names no header either.
    const Result<std::uint64_t> inner_id = inner.read_number();
    if (!inner_id || *inner_id != kHeader) return sevenzip_refusal("the coded header decodes to no header");
    index = KV_TRY(parse_7z_header(inner, size));
  } else {
    return sevenzip_refusal("header names unknown section " + hex_id(id));
  }
  return std::make_shared<SevenZipArchive>(std::move(index), std::move(file), size);
}

}  // namespace kolvatine
