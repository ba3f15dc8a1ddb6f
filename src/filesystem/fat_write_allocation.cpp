#include "filesystem/fat_write_allocation.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/fat_memo.hpp"

namespace kolvatine {

namespace {

// The free-cluster scan reads the first FAT in windows that start at kFirstScanWindowBytes and
// double up to kScanWindowBytes: most scans end early, near the start of the FAT.
constexpr std::uint64_t kFirstScanWindowBytes = 4 * 1024;
constexpr std::uint64_t kScanWindowBytes = 64 * 1024;
// Entry updates closer together than this share one read and one write per copy; a run is cut
// at kUpdateRunBytes.
constexpr std::uint64_t kUpdateGapBytes = 64;
constexpr std::uint64_t kUpdateRunBytes = 64 * 1024;

// Where cluster n's entry starts, relative to the start of a FAT copy.
std::uint64_t entry_offset(const FatVolume& v, std::uint64_t n) { return v.is_fat16 ? 2 * n : n + n / 2; }

std::uint32_t decode_entry(const FatVolume& v, std::span<const std::uint8_t> bytes, std::uint64_t base,
                           std::uint64_t n) {
  const std::uint64_t at = entry_offset(v, n) - base;
  const std::uint16_t raw = load_le16(&bytes[at]);
  if (v.is_fat16) return raw;
  return (n & 1) ? static_cast<std::uint32_t>(raw >> 4) : static_cast<std::uint32_t>(raw & 0x0FFF);
}

void encode_entry(const FatVolume& v, std::span<std::uint8_t> bytes, std::uint64_t base, std::uint64_t n,
                  std::uint32_t value) {
  const std::uint64_t at = entry_offset(v, n) - base;
  std::uint16_t word;
  if (v.is_fat16) {
    word = static_cast<std::uint16_t>(value);
  } else {
    const std::uint16_t old = load_le16(&bytes[at]);
    word = (n & 1) ? static_cast<std::uint16_t>(((value & 0x0FFF) << 4) | (old & 0x000F))
                   : static_cast<std::uint16_t>((old & 0xF000) | (value & 0x0FFF));
  }
  store_le16(&bytes[at], word);
}

Error volume_full(std::uint64_t needed, std::uint64_t found) {
  return fat_error(ErrorCategory::NoSpace, format_text("volume full: {} clusters needed, {} free", needed, found));
}

Status check_cluster(const FatVolume& v, std::uint64_t cluster) {
  if (cluster < 2 || cluster > v.usable_clusters + 1)
    return fail(fat_error(ErrorCategory::InvalidImage,
                          format_text("cluster {} lies outside the volume's clusters 2 to {}", cluster,
                                      v.usable_clusters + 1)));
  return {};
}

}  // namespace

std::uint32_t fat_end_of_chain(const FatVolume& v) { return v.is_fat16 ? 0xFFFF : 0x0FFF; }

Result<std::vector<std::uint32_t>> fat_find_clusters(const FatVolume& v, Device& d, std::uint64_t limit,
                                                     std::span<const std::uint32_t> reclaimed) {
  std::vector<std::uint32_t> found;
  if (limit == 0) return found;
  // The clusters the first FAT can record; only these are ever handed out.
  const std::uint64_t last = v.usable_clusters + 1;
  std::uint64_t window_bytes = kFirstScanWindowBytes;
  std::vector<std::uint8_t> window;
  std::size_t next_reclaimed = 0;
  // Below the memo's hint every cluster is in use, so only a reclaimed one there could be taken.
  std::uint64_t start = 2;
  if (v.memo) start = std::min<std::uint64_t>(v.memo->free_hint(), reclaimed.empty() ? last + 1 : reclaimed.front());
  std::optional<std::uint64_t> first_free;
  for (std::uint64_t first = start, per_window = 0; first <= last && found.size() < limit; first += per_window) {
    per_window = v.is_fat16 ? window_bytes / 2 : window_bytes * 2 / 3;
    window_bytes = std::min(window_bytes * 2, kScanWindowBytes);
    const std::uint64_t end = std::min(last + 1, first + per_window);
    const std::uint64_t base = entry_offset(v, first);
    const std::uint64_t bytes = entry_offset(v, end - 1) + 2 - base;
    window.resize(bytes);
    KV_CHECK(d.read_at(v.fat_start + base, window));
    for (std::uint64_t n = first; n < end && found.size() < limit; ++n) {
      while (next_reclaimed < reclaimed.size() && reclaimed[next_reclaimed] < n) ++next_reclaimed;
      const bool reclaim = next_reclaimed < reclaimed.size() && reclaimed[next_reclaimed] == n;
      const bool free = decode_entry(v, window, base, n) == 0;
      if (free && !first_free) first_free = n;
      if (reclaim || free) found.push_back(static_cast<std::uint32_t>(n));
    }
  }
  if (v.memo) {
    if (first_free)
      v.memo->set_free_hint(*first_free);
    else if (found.size() < limit)  // the scan ran to the end and met no free cluster
      v.memo->set_free_hint(last + 1);
  }
  return found;
}

Result<std::uint64_t> fat_count_free(const FatVolume& v, Device& d, std::uint64_t limit) {
  const std::vector<std::uint32_t> found = KV_TRY(fat_find_clusters(v, d, limit, {}));
  return found.size();
}

Result<std::vector<std::uint32_t>> fat_allocate(const FatVolume& v, Device& d, std::uint64_t n) {
  std::vector<std::uint32_t> found = KV_TRY(fat_find_clusters(v, d, n, {}));
  if (found.size() < n) return fail(volume_full(n, found.size()));
  return found;
}

Status fat_set_entry(const FatVolume& v, Device& d, std::uint64_t cluster, std::uint32_t value) {
  KV_CHECK(check_cluster(v, cluster));
  FatEntryUpdates one;
  one.set(static_cast<std::uint32_t>(cluster), value);
  return one.apply(v, d);
}

void FatEntryUpdates::link(std::span<const std::uint32_t> chain, std::uint32_t end_of_chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) set(chain[i], i + 1 < chain.size() ? chain[i + 1] : end_of_chain);
}

Status FatEntryUpdates::apply(const FatVolume& v, Device& d) const {
  for (const auto& [cluster, value] : values_) KV_CHECK(check_cluster(v, cluster));
  std::vector<std::uint8_t> run;
  auto it = values_.begin();
  while (it != values_.end()) {
    // Gather neighbouring entries into one byte run of the FAT.
    auto run_end = std::next(it);
    const std::uint64_t base = entry_offset(v, it->first);
    std::uint64_t end = base + 2;
    while (run_end != values_.end()) {
      const std::uint64_t at = entry_offset(v, run_end->first);
      if (at > end + kUpdateGapBytes || at + 2 - base > kUpdateRunBytes) break;
      end = at + 2;
      ++run_end;
    }
    run.resize(end - base);
    for (std::uint64_t copy = 0; copy < v.fat_count; ++copy) {
      const std::uint64_t at = v.fat_start + copy * v.fat_bytes + base;
      KV_CHECK(d.read_at(at, run));
      for (auto u = it; u != run_end; ++u) encode_entry(v, run, base, u->first, u->second);
      KV_CHECK(d.write_at(at, run));
    }
    it = run_end;
  }
  return {};
}

}  // namespace kolvatine
