// Before the first write of an opened image, every host cluster its tables name must belong to
// exactly one thing: the header, the L1 table, the refcount table, one refcount block, one L2
// table, or the data of one guest cluster. A write through a map that breaks this would land in
// some other part of the image (another guest location, or the image's own tables), so the
// write is refused instead. One pass over the tables, once per opened image, remembering two
// bits per host cluster of the file (claimed, written in place) rather than every claim, so its
// memory is bounded by the file and not by what the tables state.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/bitmap.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "image/qcow2.hpp"

namespace kolvatine {

namespace {

Error invalid(std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); }

enum class Holder : std::uint8_t { RefcountBlock, L2Table, Data };

struct ClusterClaim {
  std::uint64_t cluster = 0;
  Holder holder = Holder::Data;
  std::uint64_t index = 0;  // refcount table index, L1 index, or guest cluster number
  bool copied = false;      // written in place, so its refcount must be 1
};

struct Region {
  std::uint64_t first = 0;  // clusters [first, end)
  std::uint64_t end = 0;
  const char* name = "";
};

std::string holder_text(const ClusterClaim& claim, std::uint64_t cluster_size) {
  switch (claim.holder) {
    case Holder::RefcountBlock:
      return format_text("refcount block {}", claim.index);
    case Holder::L2Table:
      return format_text("the L2 table of L1 entry {}", claim.index);
    case Holder::Data:
      break;
  }
  // A guest cluster number times the cluster size is below the virtual size's 2^63.
  return format_text("the data of guest offset {}", claim.index * cluster_size);
}

Error corrupt_map(std::string what) {
  return invalid(format_text("{}; refusing to write through a corrupt cluster map", what));
}

Result<Region> region_of(std::uint64_t offset, std::uint64_t bytes, std::uint32_t c, const char* name) {
  const auto end = checked_add(offset, bytes);
  if (!end) return fail(corrupt_map(format_text("{} lies past the end of the file", name)));
  return Region{offset >> c, ceil_div(*end, std::uint64_t{1} << c), name};
}

// The most host clusters the check tracks: two bits each, so at most 512 MiB, held for a file
// of 1 TiB of the smallest clusters (128 TiB of the default ones).
constexpr std::uint64_t kMaxTrackedClusters = std::uint64_t{1} << 31;

// Reads `count` big-endian u64 entries at `at`, one cluster's worth at a time, handing each
// over until `each` answers false.
template <class F>
Result<bool> for_each_entry(Qcow2& q, std::uint64_t at, std::uint64_t count, F&& each) {
  const std::uint64_t per_read = q.header.cluster_size() / 8;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t first = 0; first < count; first += per_read) {
    const std::uint64_t n = std::min(per_read, count - first);
    chunk.resize(static_cast<std::size_t>(n * 8));
    KV_CHECK(q.device->read_at(at + first * 8, chunk));
    for (std::uint64_t i = 0; i < n; ++i)
      if (!KV_TRY(each(first + i, load_be64(&chunk[static_cast<std::size_t>(i * 8)])))) return false;
  }
  return true;
}

// Hands every host cluster the tables claim to `each`, in table order: the refcount blocks,
// then for each L1 entry its L2 table and the clusters that table maps. An L2 table that starts
// past the end of the file is handed over but never read. `each` answers false to end the walk.
template <class F>
Status walk_claims(Qcow2& q, std::uint64_t file_clusters, F&& each) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t cluster_size = q.header.cluster_size();
  // A u32 count of clusters of at most 2^21 bytes: the product fits.
  const std::uint64_t refcount_entries = std::uint64_t{q.header.refcount_table_clusters} * (cluster_size / 8);
  const bool more = KV_TRY(for_each_entry(q, q.header.refcount_table_offset, refcount_entries,
                                          [&](std::uint64_t t, std::uint64_t entry) -> Result<bool> {
                                            if (entry == 0) return true;
                                            return each(ClusterClaim{entry >> c, Holder::RefcountBlock, t, false});
                                          }));
  if (!more) return {};
  const std::uint64_t per_l2 = cluster_size / 8;
  for (std::uint64_t i = 0; i < q.l1.size(); ++i) {
    const std::uint64_t l2 = q.l1[i] & QCOW2_OFFSET_MASK;
    if (l2 == 0) continue;
    if (!KV_TRY(each(ClusterClaim{l2 >> c, Holder::L2Table, i, (q.l1[i] & QCOW2_COPIED) != 0}))) return {};
    if (l2 >> c >= file_clusters) continue;
    const bool go_on = KV_TRY(for_each_entry(q, l2, per_l2, [&](std::uint64_t j, std::uint64_t entry) -> Result<bool> {
      // Compressed clusters are never written in place: a write gives them a new cluster.
      if (entry & QCOW2_COMPRESSED) return true;
      const std::uint64_t host = entry & QCOW2_OFFSET_MASK;
      if (host == 0) return true;
      return each(ClusterClaim{host >> c, Holder::Data, i * per_l2 + j, (entry & QCOW2_COPIED) != 0});
    }));
    if (!go_on) return {};
  }
  return {};
}

// The first claim on `cluster` in table order, met again for the text of a refusal.
Result<ClusterClaim> first_claim_on(Qcow2& q, std::uint64_t file_clusters, std::uint64_t cluster) {
  std::optional<ClusterClaim> found;
  KV_CHECK(walk_claims(q, file_clusters, [&](const ClusterClaim& claim) -> Result<bool> {
    if (claim.cluster == cluster) found = claim;
    return !found;
  }));
  // Only a cluster the walk claimed is ever looked for.
  return found.value_or(ClusterClaim{cluster, Holder::Data, 0, false});
}

}  // namespace

Status qcow2_check_ownership(Qcow2& q) {
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t cluster_size = q.header.cluster_size();
  const std::uint64_t file_len = q.device->len();
  const std::uint64_t file_clusters = ceil_div(file_len, cluster_size);

  // A u32 count of clusters of at most 2^21 bytes, and a u32 count of 8-byte entries: both fit.
  const std::uint64_t refcount_bytes = std::uint64_t{q.header.refcount_table_clusters} * cluster_size;
  const Region l1 = KV_TRY(region_of(q.header.l1_table_offset, std::uint64_t{q.header.l1_size} * 8, c, "the L1 table"));
  const Region refcounts = KV_TRY(region_of(q.header.refcount_table_offset, refcount_bytes, c, "the refcount table"));
  const std::array<Region, 3> regions = {Region{0, 1, "the header"}, l1, refcounts};
  for (std::size_t a = 0; a < regions.size(); ++a)
    for (std::size_t b = a + 1; b < regions.size(); ++b)
      if (regions[a].first < regions[b].end && regions[b].first < regions[a].end)
        return fail(corrupt_map(format_text("{} overlaps {}", regions[b].name, regions[a].name)));
  if (!span_within(q.header.refcount_table_offset, refcount_bytes, file_len))
    return fail(corrupt_map("the refcount table lies past the end of the file"));
  if (file_clusters > kMaxTrackedClusters)
    return fail(qcow2_error(ErrorCategory::Unsupported,
                            format_text("the file holds {} clusters of {} bytes, more than the {} whose ownership this "
                                        "release tracks before it writes; writing to it is not supported",
                                        file_clusters, cluster_size, kMaxTrackedClusters)));

  // One bit per host cluster for every claim met so far, and one for those written in place.
  // Every claim inside the file is marked; the first that is not a lone claim on a cluster of
  // no table refuses the image.
  Bitmap claimed(file_clusters);
  Bitmap copied(file_clusters);
  std::optional<Error> refusal;
  KV_CHECK(walk_claims(q, file_clusters, [&](const ClusterClaim& claim) -> Result<bool> {
    const std::uint64_t offset = claim.cluster << c;
    if (claim.cluster >= file_clusters) {
      refusal = corrupt_map(
          format_text("{} at host offset {} lies past the end of the file", holder_text(claim, cluster_size), offset));
      return false;
    }
    for (const Region& region : regions) {
      if (claim.cluster >= region.first && claim.cluster < region.end) {
        refusal = corrupt_map(
            format_text("{} at host offset {} overlaps {}", holder_text(claim, cluster_size), offset, region.name));
        return false;
      }
    }
    if (claimed.test_and_set(claim.cluster)) {
      const ClusterClaim first = KV_TRY(first_claim_on(q, file_clusters, claim.cluster));
      refusal = corrupt_map(format_text("host cluster at offset {} is claimed by both {} and {}", offset,
                                        holder_text(first, cluster_size), holder_text(claim, cluster_size)));
      return false;
    }
    if (claim.copied) copied.set(claim.cluster);
    return true;
  }));
  if (refusal) return fail(std::move(*refusal));

  // Every claim is a lone one inside the file now, so the refcount blocks read below are too.
  // Refcounts of 16 bits (the only width written): a block holds cluster_size / 2 of them.
  const std::uint64_t refcount_entries = refcount_bytes / 8;
  std::optional<std::uint64_t> table_index;
  std::uint64_t block_offset = 0;
  std::uint64_t block_at = 0;
  std::vector<std::uint8_t> block;
  for (std::optional<std::uint64_t> cluster = copied.next_set(0); cluster; cluster = copied.next_set(*cluster + 1)) {
    const std::uint64_t t = *cluster >> (c - 1);
    if (t != table_index) {
      block_offset = 0;
      if (t < refcount_entries) {
        std::array<std::uint8_t, 8> entry{};
        KV_CHECK(q.device->read_at(q.header.refcount_table_offset + t * 8, entry));
        block_offset = load_be64(entry.data()) & QCOW2_OFFSET_MASK;
      }
      table_index = t;
    }
    std::uint16_t count = 0;
    if (block_offset != 0) {
      if (block.empty() || block_at != block_offset) {
        block.resize(static_cast<std::size_t>(cluster_size));
        KV_CHECK(q.device->read_at(block_offset, block));
        block_at = block_offset;
      }
      count = load_be16(&block[static_cast<std::size_t>((*cluster & (cluster_size / 2 - 1)) * 2)]);
    }
    if (count != 1) {
      const ClusterClaim claim = KV_TRY(first_claim_on(q, file_clusters, *cluster));
      return fail(corrupt_map(format_text("host cluster at offset {} ({}) has refcount {}, and a cluster written in "
                                          "place must be referenced exactly once",
                                          *cluster << c, holder_text(claim, cluster_size), count)));
    }
  }
  return {};
}

}  // namespace kolvatine
