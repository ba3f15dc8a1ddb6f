// Before the first write of an opened image, every host cluster its tables name must belong to
// exactly one thing: the header, the L1 table, the refcount table, one refcount block, one L2
// table, or the data of one guest cluster. A write through a map that breaks this would land in
// some other part of the image (another guest location, or the image's own tables), so the
// write is refused instead. One pass over the tables, once per opened image.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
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
      return fmt::format("refcount block {}", claim.index);
    case Holder::L2Table:
      return fmt::format("the L2 table of L1 entry {}", claim.index);
    case Holder::Data:
      break;
  }
  // A guest cluster number times the cluster size is below the virtual size's 2^63.
  return fmt::format("the data of guest offset {}", claim.index * cluster_size);
}

Error corrupt_map(std::string what) {
  return invalid(fmt::format("{}; refusing to write through a corrupt cluster map", what));
}

Result<Region> region_of(std::uint64_t offset, std::uint64_t bytes, std::uint32_t c, const char* name) {
  const auto end = checked_add(offset, bytes);
  if (!end) return fail(corrupt_map(fmt::format("{} lies past the end of the file", name)));
  return Region{offset >> c, ceil_div(*end, std::uint64_t{1} << c), name};
}

// Reads `count` big-endian u64 entries at `at`, one cluster's worth at a time, handing each over.
template <class F>
Status for_each_entry(Qcow2& q, std::uint64_t at, std::uint64_t count, F&& each) {
  const std::uint64_t per_read = q.header.cluster_size() / 8;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t first = 0; first < count; first += per_read) {
    const std::uint64_t n = std::min(per_read, count - first);
    chunk.resize(static_cast<std::size_t>(n * 8));
    KV_CHECK(q.device->read_at(at + first * 8, chunk));
    for (std::uint64_t i = 0; i < n; ++i) each(first + i, load_be64(&chunk[static_cast<std::size_t>(i * 8)]));
  }
  return {};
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
        return fail(corrupt_map(fmt::format("{} overlaps {}", regions[b].name, regions[a].name)));
  if (!span_within(q.header.refcount_table_offset, refcount_bytes, file_len))
    return fail(corrupt_map("the refcount table lies past the end of the file"));

  std::vector<ClusterClaim> claims;
  // Only the blocks that count clusters inside the file are kept for the refcounts looked up
  // below; every block named is claimed.
  const std::uint64_t counted_blocks = ceil_div(file_clusters, cluster_size / 2);
  std::vector<std::uint64_t> refcount_blocks;
  KV_CHECK(for_each_entry(q, q.header.refcount_table_offset, refcount_bytes / 8,
                          [&](std::uint64_t t, std::uint64_t entry) {
                            if (t < counted_blocks) refcount_blocks.push_back(entry);
                            if (entry != 0) claims.push_back({entry >> c, Holder::RefcountBlock, t, false});
                          }));

  const std::uint64_t per_l2 = cluster_size / 8;
  for (std::uint64_t i = 0; i < q.l1.size(); ++i) {
    const std::uint64_t l2 = q.l1[i] & QCOW2_OFFSET_MASK;
    if (l2 == 0) continue;
    claims.push_back({l2 >> c, Holder::L2Table, i, (q.l1[i] & QCOW2_COPIED) != 0});
    if (l2 >> c >= file_clusters) continue;  // refused below, before it is read
    KV_CHECK(for_each_entry(q, l2, per_l2, [&](std::uint64_t j, std::uint64_t entry) {
      // Compressed clusters are never written in place: a write gives them a new cluster.
      if (entry & QCOW2_COMPRESSED) return;
      const std::uint64_t host = entry & QCOW2_OFFSET_MASK;
      if (host != 0) claims.push_back({host >> c, Holder::Data, i * per_l2 + j, (entry & QCOW2_COPIED) != 0});
    }));
  }

  std::sort(claims.begin(), claims.end(),
            [](const ClusterClaim& a, const ClusterClaim& b) { return a.cluster < b.cluster; });
  std::uint64_t block_at = 0;
  std::vector<std::uint8_t> block;
  for (std::size_t k = 0; k < claims.size(); ++k) {
    const ClusterClaim& claim = claims[k];
    const std::uint64_t offset = claim.cluster << c;
    if (claim.cluster >= file_clusters)
      return fail(corrupt_map(fmt::format("{} at host offset {} lies past the end of the file",
                                          holder_text(claim, cluster_size), offset)));
    if (k > 0 && claims[k - 1].cluster == claim.cluster)
      return fail(corrupt_map(fmt::format("host cluster at offset {} is claimed by both {} and {}", offset,
                                          holder_text(claims[k - 1], cluster_size), holder_text(claim, cluster_size))));
    for (const Region& region : regions)
      if (claim.cluster >= region.first && claim.cluster < region.end)
        return fail(corrupt_map(fmt::format("{} at host offset {} overlaps {}", holder_text(claim, cluster_size),
                                            offset, region.name)));
  }
  // Every claim lies inside the file now, so the refcount blocks read below do too.
  for (const ClusterClaim& claim : claims) {
    const std::uint64_t offset = claim.cluster << c;
    if (!claim.copied) continue;
    // Refcounts of 16 bits (the only width written): a block holds cluster_size / 2 of them.
    const std::uint64_t t = claim.cluster >> (c - 1);
    std::uint16_t count = 0;
    if (t < refcount_blocks.size() && refcount_blocks[t] != 0) {
      const std::uint64_t at = refcount_blocks[t] & QCOW2_OFFSET_MASK;
      if (block.empty() || block_at != at) {
        block.resize(static_cast<std::size_t>(cluster_size));
        KV_CHECK(q.device->read_at(at, block));
        block_at = at;
      }
      count = load_be16(&block[static_cast<std::size_t>((claim.cluster & (cluster_size / 2 - 1)) * 2)]);
    }
    if (count != 1)
      return fail(corrupt_map(fmt::format("host cluster at offset {} ({}) has refcount {}, and a cluster written in "
                                          "place must be referenced exactly once",
                                          offset, holder_text(claim, cluster_size), count)));
  }
  return {};
}

}  // namespace kolvatine
