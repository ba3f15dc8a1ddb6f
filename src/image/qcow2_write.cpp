// The write path: in place into clusters this image owns alone, copy on write into clusters
// appended at the end of the file for everything else, with L2 tables and refcount blocks made
// as they are needed. The backing chain is never written.
#include <algorithm>
#include <array>
#include <vector>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "image/qcow2.hpp"

namespace kolvatine {

namespace {

Error invalid(std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); }
Error unsupported(std::string reason) { return qcow2_error(ErrorCategory::Unsupported, std::move(reason)); }

// base + delta for an offset into the file, refused when it overflows.
Result<std::uint64_t> offset_in_file(std::uint64_t base, std::uint64_t delta, const char* what) {
  const std::optional<std::uint64_t> at = checked_add(base, delta);
  if (!at) return fail(invalid(format_text("{} lies past the end of the file", what)));
  return *at;
}

Status write_u64(Qcow2& q, std::uint64_t at, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  store_be64(bytes.data(), value);
  return q.device->write_at(at, bytes);
}

Status write_u16(Qcow2& q, std::uint64_t at, std::uint16_t value) {
  std::array<std::uint8_t, 2> bytes{};
  store_be16(bytes.data(), value);
  return q.device->write_at(at, bytes);
}

// A host offset read from the file is written into only where it starts inside the file, so a
// damaged table cannot make a write grow the file to wherever it points.
Status require_inside_file(Qcow2& q, std::uint64_t host, const char* what) {
  if (host >= q.device->len())
    return fail(invalid(format_text("{} at host offset {} lies past the end of the file", what, host)));
  return {};
}

std::uint64_t refcount_table_entries(const Qcow2& q) {
  // A u32 count of clusters of at most 2^21 bytes: the product fits.
  return std::uint64_t{q.header.refcount_table_clusters} * (q.header.cluster_size() / 8);
}

// The refcount block offset recorded for table index t; 0 for none.
Result<std::uint64_t> refcount_block_of(Qcow2& q, std::uint64_t t) {
  if (t >= refcount_table_entries(q))
    return fail(unsupported("refcount table cannot cover the image; growing it is beyond this release's write support"));
  std::array<std::uint8_t, 8> entry{};
  const std::uint64_t at = KV_TRY(offset_in_file(q.header.refcount_table_offset, t * 8, "refcount table"));
  KV_CHECK(q.device->read_at(at, entry));
  return load_be64(entry.data());
}

// Runs once per opened image, before its first write piece.
Status check_writable(Qcow2& q) {
  if (q.header.nb_snapshots != 0) return fail(unsupported("image carries internal snapshots; writing is not supported"));
  if (q.header.refcount_order != 4)
    return fail(unsupported(format_text(
        "refcount width 2^{} is beyond this release's write support (only 16-bit refcounts are claimed)",
        q.header.refcount_order)));
  KV_CHECK(qcow2_check_ownership(q));
  q.writable_checked = true;
  return {};
}

// Autoclear bits promise that some extension (dirty bitmaps, a raw external data file) still
// matches the image; a writer that keeps no such promise must withdraw them before it writes.
// The field is read from the container on every write rather than remembered: a commit that
// fails drops everything it wrote, the cleared field included, and the next one must clear it
// again.
Status withdraw_autoclear(Qcow2& q) {
  if (q.header.version != 3) return {};
  std::array<std::uint8_t, 16> fields{};
  KV_CHECK(q.device->read_at(QCOW2_AUTOCLEAR_OFFSET, fields));
  const std::uint64_t autoclear = load_be64(fields.data());
  const std::uint32_t header_length = load_be32(&fields[QCOW2_HEADER_LENGTH_OFFSET - QCOW2_AUTOCLEAR_OFFSET]);
  // A header too short to hold the field has none; the bytes there belong to something else.
  if (autoclear == 0 || header_length < QCOW2_AUTOCLEAR_OFFSET + 8) return {};
  return write_u64(q, QCOW2_AUTOCLEAR_OFFSET, 0);
}

// Every host cluster a compressed cluster's data touches holds one reference for it.
Status drop_compressed_references(Qcow2& q, std::uint64_t entry) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint32_t x = 70 - c;
  const std::uint64_t host = entry & ((1ULL << x) - 1);
  const std::uint64_t sectors = ((entry >> x) & ((1ULL << (c - 8)) - 1)) + 1;
  const std::uint64_t first = host >> c;
  const std::uint64_t last = (((host & ~std::uint64_t{511}) + sectors * 512) - 1) >> c;
  for (std::uint64_t n = first; n <= last; ++n) {
    const std::uint16_t count = KV_TRY(qcow2_refcount(q, n));
    if (count > 0) KV_CHECK(qcow2_set_refcount(q, n, static_cast<std::uint16_t>(count - 1)));
  }
  return {};
}

Status write_piece(Qcow2& q, std::uint64_t g, std::span<const std::uint8_t> data, bool first_piece) {
  if (!q.writable_checked) KV_CHECK(check_writable(q));
  if (first_piece) KV_CHECK(withdraw_autoclear(q));
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t cluster_size = q.header.cluster_size();
  const std::uint64_t in_cluster = g & (cluster_size - 1);
  const std::uint64_t entry = KV_TRY(qcow2_lookup(q, g));
  const std::uint64_t host = entry & QCOW2_OFFSET_MASK;

  if (host != 0 && !(entry & QCOW2_COMPRESSED) && !(entry & QCOW2_ZERO)) {
    if (!(entry & QCOW2_COPIED))
      return fail(unsupported("cluster lacks the copied flag (shared with a snapshot?); refusing to write"));
    KV_CHECK(require_inside_file(q, host, "data cluster"));
    return q.device->write_at(host + in_cluster, data);
  }

  // Copy on write: the cluster's current contents (backing data, zeros or inflated data) with
  // the piece laid over them.
  std::vector<std::uint8_t> cluster(static_cast<std::size_t>(cluster_size));
  KV_CHECK(qcow2_read(q, g - in_cluster, cluster));
  std::copy(data.begin(), data.end(), cluster.begin() + static_cast<std::ptrdiff_t>(in_cluster));

  const std::uint64_t index = (g >> c) >> (c - 3);
  if (index >= q.l1.size()) return fail(invalid("guest offset beyond L1 coverage"));
  std::uint64_t l2 = q.l1[index] & QCOW2_OFFSET_MASK;
  if (l2 == 0) {
    l2 = KV_TRY(qcow2_allocate_cluster(q));
    KV_CHECK(qcow2_set_refcount(q, l2 >> c, 1));
    const std::uint64_t l1_entry = l2 | QCOW2_COPIED;
    const std::uint64_t at = KV_TRY(offset_in_file(q.header.l1_table_offset, index * 8, "L1 table"));
    KV_CHECK(write_u64(q, at, l1_entry));
    q.l1[index] = l1_entry;
  }
  const std::uint64_t target = KV_TRY(qcow2_allocate_cluster(q));
  KV_CHECK(qcow2_set_refcount(q, target >> c, 1));
  KV_CHECK(q.device->write_at(target, cluster));
  if (entry & QCOW2_COMPRESSED) KV_CHECK(drop_compressed_references(q, entry));
  const std::uint64_t slot = (g >> c) & (cluster_size / 8 - 1);
  return write_u64(q, l2 + slot * 8, target | QCOW2_COPIED);
}

}  // namespace

Status qcow2_write(Qcow2& q, std::uint64_t g, std::span<const std::uint8_t> data) {
  if (!span_within(g, data.size(), q.header.virtual_size)) return fail(invalid("write past the end of the virtual disk"));
  const std::uint64_t cluster_size = q.header.cluster_size();
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t position = g + done;
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size() - done, cluster_size - (position & (cluster_size - 1))));
    KV_CHECK(write_piece(q, position, data.subspan(done, piece), done == 0));
    done += piece;
  }
  return {};
}

Result<std::uint64_t> qcow2_allocate_cluster(Qcow2& q) {
  const std::uint64_t cluster_size = q.header.cluster_size();
  const std::optional<std::uint64_t> end = checked_add(q.device->len(), cluster_size - 1);
  if (!end) return fail(invalid("the file has no room for another cluster"));
  const std::uint64_t offset = *end & ~(cluster_size - 1);
  // Cluster offsets live in bits 9 to 55 of the table entries.
  if ((offset & ~QCOW2_OFFSET_MASK) != 0) return fail(invalid("the file has no room for another cluster"));
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(cluster_size));
  KV_CHECK(q.device->write_at(offset, zeros));
  return offset;
}

Result<std::uint16_t> qcow2_refcount(Qcow2& q, std::uint64_t n) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t t = n >> (c - 1);
  if (t >= refcount_table_entries(q)) return std::uint16_t{0};
  const std::uint64_t block = KV_TRY(refcount_block_of(q, t));
  if (block == 0) return std::uint16_t{0};
  std::array<std::uint8_t, 2> bytes{};
  const std::uint64_t index = n & (q.header.cluster_size() / 2 - 1);
  const std::uint64_t at = KV_TRY(offset_in_file(block, index * 2, "refcount block"));
  KV_CHECK(q.device->read_at(at, bytes));
  return load_be16(bytes.data());
}

Status qcow2_set_refcount(Qcow2& q, std::uint64_t n, std::uint16_t value) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t per_block = q.header.cluster_size() / 2;
  const std::uint64_t t = n >> (c - 1);
  std::uint64_t block = KV_TRY(refcount_block_of(q, t));
  if (block == 0) {
    block = KV_TRY(qcow2_allocate_cluster(q));  // already zeros
    const std::uint64_t entry_at = KV_TRY(offset_in_file(q.header.refcount_table_offset, t * 8, "refcount table"));
    KV_CHECK(write_u64(q, entry_at, block));
    const std::uint64_t self = block >> c;
    if ((self >> (c - 1)) == t) {
      KV_CHECK(write_u16(q, block + (self & (per_block - 1)) * 2, 1));
    } else {
      KV_CHECK(qcow2_set_refcount(q, self, 1));
    }
  } else {
    KV_CHECK(require_inside_file(q, block, "refcount block"));
  }
  return write_u16(q, block + (n & (per_block - 1)) * 2, value);
}

}  // namespace kolvatine
