#include "archive/zip_archive.hpp"

#include <algorithm>
#include <array>
#include <utility>  // std::in_range, which checked.hpp uses

#include "archive/inflate_to_spool.hpp"
#include "archive/member_crc.hpp"
#include "archive/positioned_file.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/crc32.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"
#include "io/session_storage.hpp"

namespace kolvatine {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint64_t kLongestTail = kEndRecordSize + 65535;  // the record and the longest comment
// The central directory is read in pieces of this size, so a directory of any stated length
// costs no more memory than this plus the entries it yields.
constexpr std::size_t kDirectoryPiece = std::size_t(1) << 20;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) { return load_le16(b.data() + at); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return load_le32(b.data() + at); }

std::unexpected<Error> refuse(std::string_view reason, ErrorCategory category = ErrorCategory::InvalidImage) {
  return fail(archive_error(category, "zip", reason));
}
std::unexpected<Error> refuse_owned(std::string&& reason, ErrorCategory category = ErrorCategory::InvalidImage) {
  return fail(archive_error_owned(category, "zip", std::move(reason)));
}

struct ZipLocation {
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  // The central directory's: every member states one, and its bytes are held against it. That
  // also refuses an entry whose offset leads to another member's header, whose bytes sum to
  // that member's CRC; a local header may carry zeros here (a data descriptor follows the
  // data), so it is never the one compared.
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
};

// The central directory's bytes [0, length), starting at `base` in the archive, fetched a piece
// at a time as the records are walked.
class DirectoryBytes {
 public:
  DirectoryBytes(const FileHandle& file, std::uint64_t base, std::uint64_t length)
      : file_(file), base_(base), length_(length) {}

  // Takes bytes already read (a directory that lies inside the archive's tail).
  void preload(std::vector<std::uint8_t> bytes) {
    piece_ = std::move(bytes);
    piece_start_ = 0;
  }

  std::uint64_t length() const { return length_; }

  // Bytes [at, at + count), which the caller has checked lie inside the directory.
  Result<std::span<const std::uint8_t>> view(std::uint64_t at, std::size_t count) {
    if (at < piece_start_ || at - piece_start_ > piece_.size() || count > piece_.size() - (at - piece_start_)) {
      const std::uint64_t want = std::min<std::uint64_t>(length_ - at, std::max(count, kDirectoryPiece));
      piece_.resize(static_cast<std::size_t>(want));
      piece_start_ = at;
      KV_CHECK(read_archive_bytes_into(file_, base_ + at, piece_));
    }
    return std::span<const std::uint8_t>(piece_).subspan(static_cast<std::size_t>(at - piece_start_), count);
  }

 private:
  const FileHandle& file_;
  std::uint64_t base_;
  std::uint64_t length_;
  std::vector<std::uint8_t> piece_;
  std::uint64_t piece_start_ = 0;
};

class ZipArchive final : public ArchiveReader {
 public:
  ZipArchive(SharedFile file, std::uint64_t size, std::vector<ArchiveEntry> entries, std::vector<ZipLocation> locations)
      : file_(std::move(file)), size_(size), entries_(std::move(entries)), locations_(std::move(locations)) {}

  const ArchiveFormatInfo& info() const override { return zip_format_info(); }
  std::uint64_t size() const override { return size_; }
  std::span<const ArchiveEntry> entries() const override { return entries_; }
  Result<MemberSpan> open_member(std::size_t index) const override;
  Result<bool> decode_member_into(std::size_t index, std::span<std::uint8_t> out) const override;
  Result<std::vector<MemberSpan>> gather_members(std::span<const std::size_t> indices) const override {
    std::vector<MemberSpan> spans;
    spans.reserve(indices.size());
    for (const std::size_t index : indices) spans.push_back(KV_TRY(open_member(index)));
    return spans;
  }

 private:
  // Where the member's data starts, after the local header, range and encryption checks.
  Result<std::uint64_t> member_data_start(std::size_t index) const;
  // The decode's outcome against the declared size: a refusal unless it is exactly that.
  static Status check_decoded(const ArchiveEntry& entry, const ZipLocation& location,
                              const std::optional<std::uint64_t>& decoded);
  Result<MemberSpan> inflate_member(const ArchiveEntry& entry, const ZipLocation& location,
                                    std::uint64_t data_start) const;

  SharedFile file_;
  std::uint64_t size_;
  std::vector<ArchiveEntry> entries_;
  std::vector<ZipLocation> locations_;
  // A stored member is answered in place, so it is summed once, when first opened; the
  // directory's CRC is held against that sum at every later open.
  mutable StoredMemberSums stored_sums_;
};

Result<std::uint64_t> ZipArchive::member_data_start(std::size_t index) const {
  if (index >= entries_.size()) return refuse_owned(format_text("entry {} is out of range", index));
  const ArchiveEntry& entry = entries_[index];
  const ZipLocation& location = locations_[index];

  if (!span_within(location.local_header_offset, kLocalHeaderSize, size_)) return refuse("malformed local file header");
  std::array<std::uint8_t, kLocalHeaderSize> header{};
  KV_CHECK(read_archive_bytes_into(*file_, location.local_header_offset, header));
  if (le32(header, 0) != kLocalSignature) return refuse("malformed local file header");
  // The local lengths decide where the data starts, whatever the central directory says.
  const std::uint64_t data_start =
      location.local_header_offset + kLocalHeaderSize + le16(header, 26) + le16(header, 28);
  if (!span_within(data_start, location.compressed_size, size_)) return refuse("entry data out of range");

  // An encrypted member's bytes are ciphertext: inflated or copied without the key they would
  // be refused as damage at best, and read as someone else's data at worst.
  if (location.encrypted)
    return refuse_owned(format_text("'{}' is encrypted, and this reader does not decrypt", entry.name),
                        ErrorCategory::Unsupported);
  return data_start;
}

Result<MemberSpan> ZipArchive::open_member(std::size_t index) const {
  const std::uint64_t data_start = KV_TRY(member_data_start(index));
  const ArchiveEntry& entry = entries_[index];
  const ZipLocation& location = locations_[index];
  switch (location.method) {
    case kMethodStored:
      if (location.compressed_size != location.uncompressed_size)
        return refuse_owned(format_text("stored entry '{}' declares disagreeing sizes", entry.name));
      KV_CHECK(stored_sums_.check_in_place("zip", *file_, index, data_start, location.compressed_size, location.crc));
      return MemberSpan{nullptr, data_start, location.compressed_size};
    case kMethodDeflate:
      return inflate_member(entry, location, data_start);
    default:
      return refuse_owned(format_text("unsupported compression method {}", location.method), ErrorCategory::Unsupported);
  }
}

Result<bool> ZipArchive::decode_member_into(std::size_t index, std::span<std::uint8_t> out) const {
  if (index >= entries_.size() || locations_[index].uncompressed_size != out.size()) return false;
  const ZipLocation& location = locations_[index];
  if (location.method == kMethodStored) {
    // Read straight into the answer, summed on the way when it was not checked before: one pass
    // over the member, where a check at open and a read after would make two.
    if (location.compressed_size != location.uncompressed_size) return false;
    const std::uint64_t data_start = KV_TRY(member_data_start(index));
    KV_CHECK(stored_sums_.read_checked("zip", *file_, index, data_start, out, location.crc));
    return true;
  }
  if (location.method != kMethodDeflate) return false;
  const std::uint64_t data_start = KV_TRY(member_data_start(index));
  HandleFile archive_side(file_);
  const std::optional<std::uint64_t> decoded =
      KV_TRY(inflate_to_memory(archive_side, data_start, location.compressed_size, out));
  KV_CHECK(check_decoded(entries_[index], location, decoded));
  KV_CHECK(check_member_crc("zip", crc32(out), location.crc));
  return true;
}

Result<MemberSpan> ZipArchive::inflate_member(const ArchiveEntry& entry, const ZipLocation& location,
                                              std::uint64_t data_start) const {
  SharedFile spool = KV_TRY(create_session_storage());
  HandleFile archive_side(file_);
  HandleFile spool_side(spool);
  // The declared size bounds the output: a stream that would run past it stops there.
  const std::optional<SpooledStream> decoded = KV_TRY(inflate_to_spool(
      archive_side, data_start, location.compressed_size, location.uncompressed_size, spool_side));
  KV_CHECK(check_decoded(entry, location, decoded ? std::optional(decoded->size) : std::nullopt));
  KV_CHECK(check_member_crc("zip", decoded->crc, location.crc));
  return MemberSpan{std::move(spool), 0, location.uncompressed_size};
}

Status ZipArchive::check_decoded(const ArchiveEntry& entry, const ZipLocation& location,
                                 const std::optional<std::uint64_t>& decoded) {
  if (!decoded) return fail(zip_inflate_error(entry));
  if (*decoded != location.uncompressed_size)
    return refuse_owned(
        format_text("'{}' decoded to {} bytes, expected {}", entry.name, *decoded, location.uncompressed_size));
  return {};
}

class ZipAdapter final : public ArchiveAdapter {
 public:
  const ArchiveFormatInfo& info() const override { return zip_format_info(); }
  Result<SharedArchiveReader> open(SharedFile file, std::uint64_t size) const override {
    return open_zip(std::move(file), size);
  }
};

// The end record nearest the end of the tail: its offset in the tail, or none.
std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> tail) {
  for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;)
    if (le32(tail, at) == kEndSignature) return at;
  return std::nullopt;
}

}  // namespace

Error zip_inflate_error(const ArchiveEntry& entry) {
  return archive_error_owned(ErrorCategory::InvalidImage, "zip", format_text("failed to inflate '{}'", entry.name));
}

const ArchiveAdapter& zip_adapter() {
  static const ZipAdapter adapter;
  return adapter;
}

Result<SharedArchiveReader> open_zip(SharedFile file, std::uint64_t size) {
  if (size < kEndRecordSize) return refuse("file is too small");
  const std::uint64_t tail_start = size - std::min(size, kLongestTail);
  std::vector<std::uint8_t> tail =
      KV_TRY(read_archive_bytes(*file, tail_start, static_cast<std::size_t>(size - tail_start)));
  const std::optional<std::size_t> found = find_end_record(tail);
  if (!found) return refuse("end of central directory not found");
  const std::span<const std::uint8_t> record = std::span<const std::uint8_t>(tail).subspan(*found, kEndRecordSize);
  const std::uint64_t record_at = tail_start + *found;
  const std::uint16_t total = le16(record, 10);
  const std::uint64_t directory_at = le32(record, 16);
  if (directory_at > record_at) return refuse("malformed central directory");

  // A zip64 archive keeps its true counts and offsets in records this reader does not read, and
  // its plain end record may still look sound (an entry count of 65,535 where there are more):
  // read as a plain archive it would lose entries without a word.
  if (record_at - directory_at >= kZip64LocatorSize) {
    const std::uint64_t locator_at = record_at - kZip64LocatorSize;
    std::array<std::uint8_t, 4> signature{};
    if (locator_at >= tail_start) {
      std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(locator_at - tail_start), 4, signature.begin());
    } else {
      KV_CHECK(read_archive_bytes_into(*file, locator_at, signature));
    }
    if (le32(signature, 0) == kZip64LocatorSignature)
      return refuse("the archive carries zip64 records, which this reader does not read", ErrorCategory::Unsupported);
  }

  // Every record takes at least 46 bytes: a count the directory cannot hold is refused before
  // anything is read or reserved for it.
  DirectoryBytes directory(*file, directory_at, record_at - directory_at);
  if (std::uint64_t(total) * kCentralRecordSize > directory.length()) return refuse("malformed central directory");
  if (directory_at >= tail_start) {
    tail.resize(static_cast<std::size_t>(record_at - tail_start));
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(directory_at - tail_start));
    directory.preload(std::move(tail));
  }

  std::vector<ArchiveEntry> entries;
  std::vector<ZipLocation> locations;
  entries.reserve(total);
  locations.reserve(total);
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    if (at > directory.length() || directory.length() - at < kCentralRecordSize)
      return refuse("malformed central directory");
    const std::span<const std::uint8_t> head = KV_TRY(directory.view(at, kCentralRecordSize));
    if (le32(head, 0) != kCentralSignature) return refuse("malformed central directory");
    ZipLocation location;
    location.encrypted = (le16(head, 8) & kFlagEncrypted) != 0;
    location.method = le16(head, 10);
    location.crc = le32(head, 16);
    location.compressed_size = le32(head, 20);
    location.uncompressed_size = le32(head, 24);
    const std::uint16_t name_length = le16(head, 28);
    const std::uint16_t extra_length = le16(head, 30);
    const std::uint16_t comment_length = le16(head, 32);
    location.local_header_offset = le32(head, 42);
    if (directory.length() - at - kCentralRecordSize < name_length) return refuse("malformed entry name");
    const std::span<const std::uint8_t> name_bytes = KV_TRY(directory.view(at + kCentralRecordSize, name_length));

    ArchiveEntry entry;
    entry.compressed_size = location.compressed_size;
    entry.name = decode_utf8_lossy(name_bytes);
    entry.size = location.uncompressed_size;
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
    entries.push_back(std::move(entry));
    locations.push_back(location);
    // The extra field and the comment need not lie inside the directory; the next record must.
    at += kCentralRecordSize + std::uint64_t(name_length) + extra_length + comment_length;
  }
  return std::make_shared<const ZipArchive>(std::move(file), size, std::move(entries), std::move(locations));
}

}  // namespace kolvatine
