/*
 * Parses and checks the qcow2 header from a device, and probes an artifact's head.
 * parse_qcow2_header reads up to 112 bytes, checks the magic, a version of 2 or 3, cluster_bits
 * and encryption, and for version 3 the incompatible feature bits; it then reads the backing file
 * name and, only when there is one, walks the header extensions for a backing format name.
 * qcow2_probe makes the magic and version checks on the head bytes alone and answers a claim or a
 * refusal instead of an error.
 */
#include "image/qcow2_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

// Covers every field this parser loads, the last being the version 3 header length at offset 100.
constexpr std::uint64_t kHeaderReadBytes = 112;
// Any file shorter than this is refused, version 2 included.
constexpr std::uint64_t kMinimumFileBytes = 104;
// A version 2 header's extensions start right after its fixed 72 bytes.
constexpr std::uint64_t kVersion2HeaderBytes = 72;
constexpr std::uint32_t kLongestBackingName = 1023;

Error invalid(std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); }

}  // namespace

Error qcow2_error(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, "qcow2", std::move(reason));
}

std::string debug_qcow2_header(const Qcow2Header& h) {
  return format_text(
      "Qcow2Header {{ version: {}, cluster_bits: {}, virtual_size: {}, l1_size: {}, l1_table_offset: {}, "
      "refcount_table_offset: {}, refcount_table_clusters: {}, nb_snapshots: {}, refcount_order: {}, "
      "backing_file: {}, backing_format: {} }}",
      h.version, h.cluster_bits, h.virtual_size, h.l1_size, h.l1_table_offset, h.refcount_table_offset,
      h.refcount_table_clusters, h.nb_snapshots, h.refcount_order, quote_optional(h.backing_file),
      quote_optional(h.backing_format));
}

Result<Qcow2Header> parse_qcow2_header(Device& device) {
  const std::uint64_t file_len = device.len();
  if (file_len < kMinimumFileBytes) return fail(invalid("file too small for a qcow2 header"));

  std::array<std::uint8_t, kHeaderReadBytes> raw{};
  // A file of 104 to 111 bytes is read only as far as it goes and the rest of raw stays zero;
  // version 3 then needs the full 112 bytes.
  KV_CHECK(device.read_at(0, std::span(raw).first(std::min(file_len, kHeaderReadBytes))));
  if (load_be32(raw.data()) != QCOW2_MAGIC) return fail(invalid("missing qcow2 magic"));

  Qcow2Header h;
  h.version = load_be32(&raw[4]);
  if (h.version < 2)
    return fail(qcow2_error(ErrorCategory::Unsupported, format_text("unsupported qcow2 version {}", h.version)));
  if (h.version > QCOW2_VERSION_CEILING)
    return fail(qcow2_error(ErrorCategory::Unsupported,
                            format_text("qcow2 version {} is newer than this release supports (ceiling: version {}); "
                                        "refusing to touch it",
                                        h.version, QCOW2_VERSION_CEILING)));
  h.cluster_bits = load_be32(&raw[20]);
  // Clusters of 512 bytes to 2 MiB; later code relies on this bound for shifts and products that
  // fit in 64 bits.
  if (h.cluster_bits < 9 || h.cluster_bits > 21)
    return fail(invalid(format_text("implausible cluster_bits {}", h.cluster_bits)));
  if (load_be32(&raw[32]) != 0) return fail(qcow2_error(ErrorCategory::Unsupported, "encrypted images are not supported"));

  const std::uint64_t backing_file_offset = load_be64(&raw[8]);
  const std::uint32_t backing_file_size = load_be32(&raw[16]);
  h.virtual_size = load_be64(&raw[24]);
  h.l1_size = load_be32(&raw[36]);
  h.l1_table_offset = load_be64(&raw[40]);
  h.refcount_table_offset = load_be64(&raw[48]);
  h.refcount_table_clusters = load_be32(&raw[56]);
  h.nb_snapshots = load_be32(&raw[60]);
  // Version 2 refcounts are 16 bits wide (2^4); version 3 takes the order from the header.
  h.refcount_order = 4;

  std::uint64_t extensions_start = kVersion2HeaderBytes;
  if (h.version == 3) {
    if (file_len < kHeaderReadBytes) return fail(invalid("file too small for a qcow2 v3 header"));
    const std::uint64_t incompatible = load_be64(&raw[72]);
    if (incompatible != 0)
      return fail(qcow2_error(ErrorCategory::Unsupported,
                              format_text("incompatible feature bits 0x{:x} are beyond this release's support; "
                                          "refusing to touch the image",
                                          incompatible)));
    h.refcount_order = load_be32(&raw[96]);
    // Checked against the minimum only when a backing name is present.
    extensions_start = load_be32(&raw[QCOW2_HEADER_LENGTH_OFFSET]);
  }

  // With no backing name, the extensions are never walked, so backing_format stays empty.
  if (backing_file_offset == 0) return h;

  if (backing_file_size < 1 || backing_file_size > kLongestBackingName)
    return fail(invalid(format_text("implausible backing file name length {}", backing_file_size)));
  // The whole name, from its offset through its length of 1 to 1023 bytes, must lie inside the
  // file.
  if (!span_within(backing_file_offset, backing_file_size, file_len))
    return fail(invalid("backing file name lies past the end of the file"));
  std::vector<std::uint8_t> name(backing_file_size);
  KV_CHECK(device.read_at(backing_file_offset, name));
  if (!is_valid_utf8(name)) return fail(invalid("backing file name is not valid UTF-8"));
  // A path cannot hold a NUL: the name would be cut short where the system reads it.
  if (std::find(name.begin(), name.end(), std::uint8_t{0}) != name.end())
    return fail(invalid("backing file name contains a NUL byte"));
  h.backing_file = std::string(name.begin(), name.end());

  if (h.version == 3 && extensions_start < kMinimumFileBytes)
    return fail(invalid(format_text("implausible v3 header length {}", extensions_start)));
  // Extensions end at whichever comes first, the end of the first cluster or the backing name.
  // Example: 64 KiB clusters and a name at 0x200 give a version 2 area of [72, 0x200).
  const std::uint64_t extensions_end = std::min(h.cluster_size(), backing_file_offset);
  h.backing_format = KV_TRY(parse_qcow2_extensions(device, extensions_start, extensions_end));
  return h;
}

Result<std::optional<std::string>> parse_qcow2_extensions(Device& device, std::uint64_t start, std::uint64_t end) {
  // An area that runs past the file ends with it, so no extension's length can ask for more
  // bytes than the file holds.
  end = std::min(end, device.len());
  std::uint64_t position = start;
  // The first test keeps end - position from wrapping when start already lies past end; each pass
  // needs 8 bytes for a type and length.
  while (position <= end && end - position >= 8) {
    std::array<std::uint8_t, 8> head{};
    KV_CHECK(device.read_at(position, head));
    const std::uint32_t type = load_be32(head.data());
    const std::uint32_t length = load_be32(&head[4]);
    if (type == 0) break;
    // Written as a subtraction from the room left, so a large length cannot overflow the sum.
    if (length > end - position - 8) return fail(invalid("header extension runs past its area"));
    if (type == QCOW2_BACKING_FORMAT_EXTENSION) {
      std::vector<std::uint8_t> format(length);
      KV_CHECK(device.read_at(position + 8, format));
      if (!is_valid_utf8(format)) return fail(invalid("backing file format name is not valid UTF-8"));
      // The first backing format extension wins; unlike the backing name, it is not checked for
      // NUL bytes.
      return std::optional<std::string>(std::string(format.begin(), format.end()));
    }
    // Padded to a multiple of 8; the area is at most 2 MiB, so this cannot overflow.
    position += 8 + ((std::uint64_t{length} + 7) & ~std::uint64_t{7});
  }
  return std::optional<std::string>();
}

ImageClaim qcow2_probe(const ProbeInput& input) {
  const std::span<const std::uint8_t> head = input.head;
  // Refusals below all carry the magic evidence and confidence 100, so a file with the magic is
  // claimed or refused by this format, never passed over.
  if (head.size() < 4 || load_be32(head.data()) != QCOW2_MAGIC) return NoClaim{};
  std::vector<std::string> evidence{"matched 4-byte qcow2 magic signature"};
  if (head.size() < 8)
    return ClaimRefusal{std::move(evidence), "file too small for a qcow2 version field", ErrorCategory::InvalidImage,
                        100};
  const std::uint32_t version = load_be32(&head[4]);
  if (version < 2)
    return ClaimRefusal{std::move(evidence), format_text("unsupported qcow2 version {}", version),
                        ErrorCategory::Unsupported, 100};
  if (version > QCOW2_VERSION_CEILING)
    return ClaimRefusal{std::move(evidence),
                        format_text("qcow2 version {} is newer than this release supports                      "
                                    "(ceiling: version {}); refusing to touch it",
                                    version, QCOW2_VERSION_CEILING),
                        ErrorCategory::Unsupported, 100};
  // input.size is the whole artifact's length, judged here against 72 bytes; the stricter 104-byte
  // minimum applies only when the header is parsed.
  if (input.size < kVersion2HeaderBytes)
    return ClaimRefusal{std::move(evidence), "file too small for a qcow2 header", ErrorCategory::InvalidImage, 100};
  evidence.push_back(format_text("recognized qcow2 version {}", version));
  return Claim{std::move(evidence), 100};
}

}  // namespace kolvatine
