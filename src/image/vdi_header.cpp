/*
 * Parses and validates the fixed VDI header, and renders its type, identity and version refusals
 * as text. parse_vdi_header checks the signature, version, header size, type, flags, extra data
 * and block size in that order. It then checks that the header, block map and data area follow one
 * another and fit in the file. Malformed input fails as InvalidImage; well-formed input outside
 * the claim fails as Unsupported.
 */
#include "image/vdi_header.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

Error invalid(std::string reason) { return vdi_error(ErrorCategory::InvalidImage, std::move(reason)); }
Error unsupported(std::string reason) { return vdi_error(ErrorCategory::Unsupported, std::move(reason)); }

}  // namespace

std::string_view vdi_type_words(VdiImageType type) {
  switch (type) {
    case VdiImageType::Dynamic: return "dynamically allocated";
    case VdiImageType::Fixed: return "fixed";
    case VdiImageType::Differencing: return "differencing";
  }
  // This is reached only by a value outside the three enumerators.
  return "dynamically allocated";
}

std::string_view vdi_type_debug_name(VdiImageType type) {
  switch (type) {
    case VdiImageType::Dynamic: return "Dynamic";
    case VdiImageType::Fixed: return "Fixed";
    case VdiImageType::Differencing: return "Differencing";
  }
  return "Dynamic";
}

std::string vdi_identity_text(const VdiIdentity& id) {
  // The first three groups print their bytes in reverse, as little-endian fields, and the last two
  // print them in stored order. Bytes 00 through 0f print as
  // "03020100-0504-0706-0809-0a0b0c0d0e0f".
  return format_text("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     id[3], id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12],
                     id[13], id[14], id[15]);
}

std::string debug_vdi_header(const VdiHeader& h) {
  return format_text(
      "VdiHeader {{ major: {}, minor: {}, image_type: {}, block_map_offset: {}, data_offset: {}, disk_size: {}, "
      "block_size: {}, block_count: {}, create_id: {}, parent_id: {} }}",
      h.major, h.minor, vdi_type_debug_name(h.image_type), h.block_map_offset, h.data_offset, h.disk_size,
      h.block_size, h.block_count, vdi_identity_text(h.create_id), vdi_identity_text(h.parent_id));
}

Error vdi_error(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, "vdi", std::move(reason));
}

std::string vdi_unsupported_version_reason(std::uint32_t major, std::uint32_t minor) {
  return format_text("unsupported VDI version {}.{} (versions {}.0 and {}.{} are supported)", major, minor, 1, 1, 1);
}

std::string vdi_newer_version_reason(std::uint32_t major, std::uint32_t minor) {
  return format_text("VDI version {}.{} is newer than this release supports (ceiling: version {}.{}); refusing to touch it",
                     major, minor, 1, 1);
}

Result<VdiHeader> parse_vdi_header(Device& device) {
  const std::uint64_t file_len = device.len();
  // Every field is read from one fixed-size prefix, so a shorter file is refused before any of
  // them is looked at.
  if (file_len < VDI_HEADER_READ_BYTES) return fail(invalid("file too small for a VDI header"));
  std::array<std::uint8_t, VDI_HEADER_READ_BYTES> raw{};
  KV_CHECK(device.read_at(0, raw));
  const std::uint8_t* b = raw.data();

  if (load_le32(b + 64) != VDI_SIGNATURE) return fail(invalid("missing VDI signature"));

  VdiHeader h;
  const std::uint32_t version = load_le32(b + 68);
  h.major = version >> 16;
  h.minor = version & 0xFFFF;
  if (h.major == 0) return fail(unsupported(vdi_unsupported_version_reason(h.major, h.minor)));
  // Only 1.0 and 1.1 pass. Majors from 2 upward fail with the same newer-version reason as minors
  // of 2 or more.
  if (h.major != 1 || h.minor >= 2) return fail(unsupported(vdi_newer_version_reason(h.major, h.minor)));

  const std::uint32_t header_size = load_le32(b + 72);
  if (header_size < VDI_MIN_HEADER_SIZE)
    return fail(invalid(format_text("declared header size {} is shorter than the {} bytes version {}.{} defines",
                                    header_size, VDI_MIN_HEADER_SIZE, h.major, h.minor)));

  const std::uint32_t type = load_le32(b + 76);
  // Type 3 is a defined type and fails as Unsupported. Any other unknown value is malformed and
  // fails as InvalidImage.
  switch (type) {
    case 1: h.image_type = VdiImageType::Dynamic; break;
    case 2: h.image_type = VdiImageType::Fixed; break;
    case 4: h.image_type = VdiImageType::Differencing; break;
    case 3:
      return fail(unsupported(
          "VDI image type 3 (undo) is outside this release's claim; the dynamically allocated, fixed and differencing "
          "types are supported"));
    default: return fail(invalid(format_text("VDI image type {} is not a type the format defines", type)));
  }

  const std::uint32_t flags = load_le32(b + 80);
  // A single flag bit outside VDI_FLAGS_CLAIMED is enough to refuse the image.
  if ((flags & ~VDI_FLAGS_CLAIMED) != 0)
    return fail(unsupported(format_text(
        "VDI image flags 0x{:08x} carry a bit beyond this release's claim; refusing to touch the image", flags)));

  const std::uint32_t extra = load_le32(b + 380);
  if (extra != 0)
    return fail(unsupported(
        format_text("VDI images carrying {} bytes of extra data per block are beyond this release's claim", extra)));

  h.block_size = load_le32(b + 376);
  // A power of two has one bit set, so x & (x - 1) is zero. For example, 1536 & 1535 is 1024 and
  // fails, while 1048576 passes.
  if (h.block_size < 512 || (h.block_size & (h.block_size - 1)) != 0)
    return fail(invalid(format_text(
        "implausible block size {} (the format's blocks are a power of two, 512 bytes or larger)", h.block_size)));
  if (h.block_size > VDI_MAX_BLOCK_SIZE)
    return fail(unsupported(
        format_text("block size {} is past the {} bytes this release claims", h.block_size, VDI_MAX_BLOCK_SIZE)));

  h.block_count = load_le32(b + 384);
  const std::uint32_t allocated = load_le32(b + 388);
  // The allocated count may equal the block count but never exceed it.
  if (allocated > h.block_count)
    return fail(invalid(
        format_text("the header accounts for {} allocated blocks in an image of {}", allocated, h.block_count)));

  // At most 2^32 blocks of at most 2^26 bytes: the product fits.
  h.disk_size = load_le64(b + 368);
  const std::uint64_t covered = static_cast<std::uint64_t>(h.block_count) * h.block_size;
  // The blocks may cover more than the disk, but never less. Three 1 MiB blocks cover 3145728
  // bytes, so a 3000000-byte disk passes.
  if (covered < h.disk_size)
    return fail(invalid(format_text("{} blocks of {} bytes cover {} bytes, short of the declared {}-byte disk",
                                    h.block_count, h.block_size, covered, h.disk_size)));

  h.block_map_offset = load_le32(b + 340);
  h.data_offset = load_le32(b + 344);
  // The declared header size is counted from offset 72, so a size of 400 ends the header at 472.
  const std::uint64_t header_end = static_cast<std::uint64_t>(header_size) + 72;
  if (h.block_map_offset < header_end)
    return fail(invalid(
        format_text("the block map at {} overlaps the header, which ends at {}", h.block_map_offset, header_end)));
  // Each block map entry takes 4 bytes, so 100 blocks starting at 512 end the map at 912. The
  // 64-bit arithmetic cannot overflow from 32-bit inputs.
  const std::uint64_t map_end = h.block_map_offset + 4 * static_cast<std::uint64_t>(h.block_count);
  if (h.data_offset < map_end)
    return fail(invalid(format_text("the block map ends at {}, past the data area at {}", map_end, h.data_offset)));
  if (file_len < map_end) return fail(invalid("the block map lies past the end of the file"));

  // A fixed image stores every block; the other types store only the allocated ones, which then
  // must fit between the data offset and the end of the file.
  const std::uint32_t stored = h.image_type == VdiImageType::Fixed ? h.block_count : allocated;
  const auto stored_bytes = checked_mul<std::uint64_t>(stored, h.block_size);
  // Either step overflowing gives none, and that is refused as a data area that overflows.
  const auto data_end = stored_bytes ? checked_add<std::uint64_t>(*stored_bytes, h.data_offset) : std::nullopt;
  if (!data_end) return fail(invalid("the data area overflows the image"));
  if (file_len < *data_end)
    return fail(invalid(format_text("the image declares {} {} block(s) ending at {}, past the {}-byte file", stored,
                                    vdi_type_words(h.image_type), *data_end, file_len)));

  std::copy_n(b + 392, 16, h.create_id.begin());
  std::copy_n(b + 424, 16, h.parent_id.begin());
  // A differencing image must name a parent identity with at least one nonzero byte, so the chain
  // search always has an identity to look for.
  if (h.image_type == VdiImageType::Differencing &&
      std::all_of(h.parent_id.begin(), h.parent_id.end(), [](std::uint8_t v) { return v == 0; }))
    return fail(invalid("a differencing image names no parent: its linkage identity is all zeroes"));
  return h;
}

}  // namespace kolvatine
