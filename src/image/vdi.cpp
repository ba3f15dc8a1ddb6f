#include "image/vdi.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/bitmap.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Fills of a new block move at most this much at a time, so a 64 MiB block is never buffered.
constexpr std::uint64_t kFillPiece = 65536;
// Block map entries checked per read when the map is verified before the first allocation.
constexpr std::uint64_t kMapCheckEntries = 16384;

std::array<std::uint8_t, 4> le32_bytes(std::uint32_t v) {
  std::array<std::uint8_t, 4> bytes{};
  store_le32(bytes.data(), v);
  return bytes;
}

Error invalid(std::string reason) { return vdi_error(ErrorCategory::InvalidImage, std::move(reason)); }

Result<std::uint32_t> read_u32(Device& device, std::uint64_t at) {
  std::array<std::uint8_t, 4> raw{};
  KV_CHECK(device.read_at(at, raw));
  return load_le32(raw.data());
}

Result<std::uint32_t> map_entry(Vdi& vdi, std::uint64_t block) {
  return read_u32(*vdi.device, vdi.header.block_map_offset + block * 4);
}

Error beyond_declared(std::uint32_t entry, std::uint32_t block_count) {
  return invalid(format_text("a block map entry addresses data block {}, beyond the {} block(s) the image declares",
                             entry, block_count));
}

std::uint64_t data_position(const VdiHeader& h, std::uint32_t entry) {
  // entry < block_count <= 2^32 and block_size <= 2^26: no overflow.
  return h.data_offset + static_cast<std::uint64_t>(entry) * h.block_size;
}

// The header counts only the blocks the file holds, so an entry past them can name a block the
// file ends before (or inside).
std::string past_the_file(std::uint64_t block, std::uint32_t entry, std::uint64_t at, std::uint64_t file_len) {
  return format_text("block {} of the block map addresses data block {} at offset {}, which the {}-byte file does "
                     "not hold",
                     block, entry, at, file_len);
}

// The parent's bytes at a virtual position, zeros past the parent's end.
Status read_parent_or_zeros(Vdi& parent, std::uint64_t position, std::span<std::uint8_t> buffer) {
  std::uint64_t from_parent = 0;
  if (position < parent.header.disk_size)
    from_parent = std::min<std::uint64_t>(buffer.size(), parent.header.disk_size - position);
  if (from_parent > 0) KV_CHECK(vdi_read(parent, position, buffer.first(from_parent)));
  std::memset(buffer.data() + from_parent, 0, buffer.size() - from_parent);
  return {};
}

// Hands every block map entry to `each(block, entry)`, a chunk of the map read at a time; the
// first refusal ends it.
template <class F>
Status for_each_map_entry(Vdi& vdi, F&& each) {
  const VdiHeader& h = vdi.header;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t first = 0; first < h.block_count; first += kMapCheckEntries) {
    const std::uint64_t n = std::min<std::uint64_t>(kMapCheckEntries, h.block_count - first);
    chunk.resize(n * 4);
    KV_CHECK(vdi.device->read_at(h.block_map_offset + first * 4, chunk));
    for (std::uint64_t i = 0; i < n; ++i) KV_CHECK(each(first + i, load_le32(chunk.data() + i * 4)));
  }
  return {};
}

// Before this image's first allocation: a map entry at or past the allocated-block count names a
// data block the next allocations would be placed over.
Status check_map_against_count(Vdi& vdi, std::uint32_t allocated) {
  return for_each_map_entry(vdi, [&](std::uint64_t block, std::uint32_t entry) -> Status {
    if (entry >= VDI_BLOCK_ZERO || entry < allocated) return {};
    return fail(invalid(format_text(
        "block {} of the block map addresses data block {}, but the header accounts for only {} allocated "
        "block(s); a new block would be placed over data in use, so nothing is allocated",
        block, entry, allocated)));
  });
}

// The header's fields lie in the first 512 bytes of the file.
constexpr std::uint64_t kVdiHeaderBytes = 512;

// Before this image's first write: a data block named by two map entries, lying over the header
// or the block map, or reaching past the end of the file would carry a write to one virtual
// block into another, into the image's own tables, or out past the file's end (growing the file
// with a piece of a block the header does not count). One pass over the map, remembering a bit
// per data block the file holds, so its memory is bounded by the file and not by the map.
Status check_block_ownership(Vdi& vdi) {
  const VdiHeader& h = vdi.header;
  const std::uint64_t map_end = h.block_map_offset + std::uint64_t{h.block_count} * 4;
  const std::uint64_t file_len = vdi.device->len();
  const auto corrupt = [](std::string what) {
    return fail(invalid(format_text("{}; refusing to write through a corrupt block map", what)));
  };
  // A data block the file does not hold whole is refused before it is marked.
  const std::uint64_t held =
      file_len > h.data_offset ? std::min<std::uint64_t>(h.block_count, (file_len - h.data_offset) / h.block_size) : 0;
  Bitmap owned(held);
  return for_each_map_entry(vdi, [&](std::uint64_t block, std::uint32_t entry) -> Status {
    if (entry >= VDI_BLOCK_ZERO || entry >= h.block_count) return {};
    const std::uint64_t at = data_position(h, entry);
    if (at < kVdiHeaderBytes)
      return corrupt(format_text("block {} of the block map addresses data at offset {}, over the header", block, at));
    if (at < map_end && h.block_map_offset < at + h.block_size)
      return corrupt(format_text("block {} of the block map addresses data at offset {}, over the block map", block, at));
    if (entry >= held) return corrupt(past_the_file(block, entry, at, file_len));
    if (!owned.test_and_set(entry)) return {};
    std::uint64_t first = block;
    KV_CHECK(for_each_map_entry(vdi, [&](std::uint64_t earlier, std::uint32_t named) -> Status {
      if (named == entry && earlier < first) first = earlier;
      return {};
    }));
    return corrupt(format_text("blocks {} and {} of the block map both address data block {}", first, block, entry));
  });
}

// Fills [from, to) of a new block whose data begins at `base`, for the block whose virtual
// position is `block_start`: with the parent's bytes, or zeros.
Status fill_block(Vdi& vdi, Vdi* parent, std::uint64_t base, std::uint64_t block_start, std::uint64_t from,
                  std::uint64_t to) {
  if (from >= to) return {};
  static const std::array<std::uint8_t, kFillPiece> zeros{};
  std::vector<std::uint8_t> buffer;
  if (parent != nullptr) buffer.resize(std::min(kFillPiece, to - from));
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t n = std::min(kFillPiece, to - at);
    std::span<const std::uint8_t> bytes(zeros.data(), n);
    if (parent != nullptr) {
      std::span<std::uint8_t> piece(buffer.data(), n);
      KV_CHECK(read_parent_or_zeros(*parent, block_start + at, piece));
      bytes = piece;
    }
    KV_CHECK(vdi.device->write_at(base + at, bytes));
    at += n;
  }
  return {};
}

Status allocate_and_write(Vdi& vdi, std::uint64_t block, std::uint32_t entry, std::uint64_t within,
                          std::span<const std::uint8_t> piece) {
  const VdiHeader& h = vdi.header;
  const std::uint32_t allocated = KV_TRY(read_u32(*vdi.device, VDI_BLOCKS_ALLOCATED_OFFSET));
  if (allocated >= h.block_count)
    return fail(invalid(
        format_text("the image already accounts for all {} of its blocks; refusing to allocate another", h.block_count)));
  if (!vdi.allocation_checked) {
    KV_CHECK(check_map_against_count(vdi, allocated));
    vdi.allocation_checked = true;
  }
  const std::uint64_t base = data_position(h, allocated);
  const std::uint64_t block_start = block * h.block_size;
  Vdi* source = entry == VDI_BLOCK_FREE ? vdi.parent.get() : nullptr;
  KV_CHECK(fill_block(vdi, source, base, block_start, 0, within));
  KV_CHECK(vdi.device->write_at(base + within, piece));
  KV_CHECK(fill_block(vdi, source, base, block_start, within + piece.size(), h.block_size));
  KV_CHECK(vdi.device->write_at(h.block_map_offset + block * 4, le32_bytes(allocated)));
  return vdi.device->write_at(VDI_BLOCKS_ALLOCATED_OFFSET, le32_bytes(allocated + 1));
}

}  // namespace

std::string debug_vdi(const Vdi& vdi) {
  return format_text("Vdi {{ device: {}, header: {}, parent: {} }}", vdi.device ? vdi.device->debug_form() : "None",
                     debug_vdi_header(vdi.header),
                     vdi.parent ? "Some(" + debug_vdi(*vdi.parent) + ")" : std::string("None"));
}

Status vdi_read(Vdi& vdi, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const VdiHeader& h = vdi.header;
  if (!span_within(offset, buffer.size(), h.disk_size)) return fail(invalid("read past the end of the virtual disk"));
  std::uint64_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t position = offset + done;
    const std::uint64_t block = position / h.block_size;
    const std::uint64_t within = position % h.block_size;
    const std::uint64_t n = std::min<std::uint64_t>(buffer.size() - done, h.block_size - within);
    std::span<std::uint8_t> piece = buffer.subspan(done, n);
    const std::uint32_t entry = KV_TRY(map_entry(vdi, block));
    if (entry == VDI_BLOCK_ZERO) {
      std::memset(piece.data(), 0, n);
    } else if (entry == VDI_BLOCK_FREE) {
      if (vdi.parent) {
        KV_CHECK(read_parent_or_zeros(*vdi.parent, position, piece));
      } else {
        std::memset(piece.data(), 0, n);
      }
    } else {
      if (entry >= h.block_count) return fail(beyond_declared(entry, h.block_count));
      const std::uint64_t at = data_position(h, entry);
      if (!span_within(at + within, n, vdi.device->len()))
        return fail(invalid(past_the_file(block, entry, at, vdi.device->len())));
      KV_CHECK(vdi.device->read_at(at + within, piece));
    }
    done += n;
  }
  return {};
}

Status vdi_write(Vdi& vdi, std::uint64_t offset, std::span<const std::uint8_t> data) {
  const VdiHeader& h = vdi.header;
  if (!span_within(offset, data.size(), h.disk_size)) return fail(invalid("write past the end of the virtual disk"));
  if (!vdi.ownership_checked && !data.empty()) {
    KV_CHECK(check_block_ownership(vdi));
    vdi.ownership_checked = true;
  }
  std::uint64_t done = 0;
  while (done < data.size()) {
    const std::uint64_t position = offset + done;
    const std::uint64_t block = position / h.block_size;
    const std::uint64_t within = position % h.block_size;
    const std::uint64_t n = std::min<std::uint64_t>(data.size() - done, h.block_size - within);
    std::span<const std::uint8_t> piece = data.subspan(done, n);
    const std::uint32_t entry = KV_TRY(map_entry(vdi, block));
    if (entry < VDI_BLOCK_ZERO) {
      if (entry >= h.block_count) return fail(beyond_declared(entry, h.block_count));
      KV_CHECK(vdi.device->write_at(data_position(h, entry) + within, piece));
    } else if (h.image_type == VdiImageType::Fixed) {
      return fail(invalid(format_text(
          "a fixed image leaves block {} unallocated; refusing to write through a block map that contradicts the "
          "image type",
          block)));
    } else {
      KV_CHECK(allocate_and_write(vdi, block, entry, within, piece));
    }
    done += n;
  }
  return {};
}

}  // namespace kolvatine
