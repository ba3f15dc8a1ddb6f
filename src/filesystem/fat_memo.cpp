/*
 * Keeps what reading a FAT volume's directories found, so that lookups and placements need not
 * rescan them. FatMemo::directory reads a directory once into a FatDirectoryIndex and records
 * which device byte ranges hold its slots (regions_) and which clusters its chain holds
 * (chain_clusters_). observe_write sorts each write by where it lands. A write below the FATs
 * invalidates the whole memo. A write to the FATs drops any directory whose chain entries it may
 * touch and lowers the free hint. A write to a directory region patches the slots it covers, which
 * re-files them in by_name_, erased_ and zeroed_.
 */
#include "filesystem/fat_memo.hpp"

#include <algorithm>
#include <cstring>

#include "common/ascii.hpp"

namespace kolvatine {

namespace {

// Names are equal when they are equal without ASCII case, so they are keyed folded.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

FatDirectoryIndex::FatDirectoryIndex(std::vector<FatSlot> slots, std::vector<std::uint32_t> chain)
    : slots_(std::move(slots)), chain_(std::move(chain)) {
  by_name_.reserve(slots_.size());
  // Slots are entered in ascending order here, so each name's holders start out ascending.
  for (std::uint32_t i = 0; i < slots_.size(); ++i) account(i, true);
}

void FatDirectoryIndex::account(std::uint32_t index, bool present) {
  const FatSlot& slot = slots_[index];
  // A slot whose first byte is 0x00 or 0xE5 goes only into its marker set; it is never decoded or
  // keyed by name.
  std::set<std::uint32_t>* marked = slot.bytes[0] == 0x00 ? &zeroed_ : slot.bytes[0] == 0xE5 ? &erased_ : nullptr;
  if (marked) {
    if (present)
      marked->insert(index);
    else
      marked->erase(index);
    return;
  }
  const std::optional<FatDirRecord> record = fat_slot_record(slot.offset, slot.bytes);
  // A slot fat_slot_record decodes to nothing enters no lookup.
  if (!record) return;
  const std::string key = folded(record->name);
  std::vector<std::uint32_t>& holders = by_name_[key];
  if (present) {
    // upper_bound keeps holders ascending, so front() is the earliest slot; for example, inserting
    // 5 into {3, 9} gives {3, 5, 9}.
    holders.insert(std::upper_bound(holders.begin(), holders.end(), index), index);
  } else {
    std::erase(holders, index);
    // find takes front() of any entry it finds, so an emptied entry must not stay in the map.
    if (holders.empty()) by_name_.erase(key);
  }
}

void FatDirectoryIndex::patch(std::size_t index, std::size_t at, std::span<const std::uint8_t> bytes) {
  const auto i = static_cast<std::uint32_t>(index);
  // The slot is taken out under its old bytes, because account derives the key from the bytes as
  // they stand; after the copy, the old name could no longer be found to remove.
  account(i, false);
  // observe_write clips each piece so that it stays within the slot's 32 bytes.
  std::memcpy(slots_[index].bytes.data() + at, bytes.data(), bytes.size());
  account(i, true);
}

std::optional<FatDirRecord> FatDirectoryIndex::find(std::string_view component) const {
  auto it = by_name_.find(folded(component));
  if (it == by_name_.end()) return std::nullopt;
  // If the earliest holder lies at or after the first end marker, every later holder does too, so
  // none is listed.
  const std::uint32_t index = it->second.front();
  // A listing stops at the first end marker: nothing after it is there.
  if (!zeroed_.empty() && index >= *zeroed_.begin()) return std::nullopt;
  return fat_slot_record(slots_[index].offset, slots_[index].bytes);
}

std::vector<FatDirRecord> FatDirectoryIndex::records() const {
  const std::size_t end = zeroed_.empty() ? slots_.size() : *zeroed_.begin();
  std::vector<FatDirRecord> out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    // Erased slots are skipped here just as they are left out of the lookups.
    if (slots_[i].bytes[0] == 0xE5) continue;
    if (std::optional<FatDirRecord> record = fat_slot_record(slots_[i].offset, slots_[i].bytes))
      out.push_back(std::move(*record));
  }
  return out;
}

std::optional<FatFreeSlot> FatDirectoryIndex::free_slot() const {
  const std::optional<std::uint32_t> end = zeroed_.empty() ? std::nullopt : std::optional(*zeroed_.begin());
  // An erased slot before the end marker wins; with erased {4} and zeroed {2}, slot 2 is taken
  // instead.
  if (!erased_.empty() && (!end || *erased_.begin() < *end)) return FatFreeSlot{slots_[*erased_.begin()].offset, {}};
  // With no end marker and no erased slot, every slot is in use.
  if (!end) return std::nullopt;
  FatFreeSlot slot{slots_[*end].offset, {}};
  // Taking the end marker means the following slot must become the new one, unless it is already
  // zeroed or there is no following slot.
  if (*end + 1 < slots_.size() && slots_[*end + 1].bytes[0] != 0x00) slot.carry_end_marker_to = slots_[*end + 1].offset;
  return slot;
}

Result<FatDirectoryIndex*> FatMemo::directory(Device& device, std::uint64_t first_cluster) {
  if (auto it = directories_.find(first_cluster); it != directories_.end()) return it->second.get();
  // `volume_` carries no memo, so these read the device as any uncached call does.
  std::vector<FatSlot> slots = KV_TRY(fat_directory_slots(volume_, device, first_cluster));
  std::vector<std::uint32_t> chain;
  if (first_cluster != 0) chain = KV_TRY(fat_chain(volume_, device, first_cluster));
  // Each slot is 32 bytes.
  const std::uint64_t per_cluster = volume_.cluster_bytes / 32;
  if (first_cluster != 0 && slots.size() != chain.size() * per_cluster)
    return fail_io(ErrorCategory::Io, "a directory whose slots do not fill its clusters is not indexed");
  // A cluster two directories' chains share (a cross-linked volume) would have its writes shown
  // to one of them only: such a directory is read afresh every time instead.
  for (std::uint32_t cluster : chain)
    if (chain_clusters_.contains(cluster))
      return fail_io(ErrorCategory::Io, "a directory sharing a cluster with another is not indexed");
  auto index = std::make_unique<FatDirectoryIndex>(std::move(slots), chain);
  if (first_cluster == 0) {
    // The root region is a single range holding slot 0 onward, under directory 0.
    regions_[volume_.root_start] = Region{volume_.root_start + volume_.root_bytes, 0, 0};
  } else {
    for (std::size_t k = 0; k < chain.size(); ++k) {
      const std::uint64_t at = fat_cluster_offset(volume_, chain[k]);
      // Each cluster is its own region because a chain need not be contiguous; with 2048-byte
      // clusters there are 64 slots per cluster, so k = 2 starts at slot 128.
      regions_[at] = Region{at + volume_.cluster_bytes, first_cluster, k * per_cluster};
      chain_clusters_[chain[k]] = first_cluster;
    }
  }
  FatDirectoryIndex* out = index.get();
  directories_[first_cluster] = std::move(index);
  return out;
}

void FatMemo::drop_directory(std::uint64_t first_cluster) {
  auto it = directories_.find(first_cluster);
  if (it == directories_.end()) return;
  for (std::uint32_t cluster : it->second->chain()) {
    regions_.erase(fat_cluster_offset(volume_, cluster));
    // A cluster is unmapped only while it still names this directory.
    if (auto c = chain_clusters_.find(cluster); c != chain_clusters_.end() && c->second == first_cluster)
      chain_clusters_.erase(c);
  }
  directories_.erase(it);
}

void FatMemo::observe_fat(std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t copy = 0; copy < volume_.fat_count; ++copy) {
    const std::uint64_t start = volume_.fat_start + copy * volume_.fat_bytes;
    const std::uint64_t a = std::max(from, start), b = std::min(to, start + volume_.fat_bytes);
    if (a >= b) continue;
    // The entries whose bytes the write may touch, taken generously.
    const std::uint64_t rel_a = a - start, rel_b = b - start;
    // A FAT16 entry is 2 bytes, so byte b lies in entry b/2. A FAT12 entry is 1.5 bytes, so the
    // entry is near b*2/3, widened by 2 each way; bytes 300 to 303 give entries 198 to 204.
    const std::uint64_t lo = volume_.is_fat16 ? rel_a / 2 : (rel_a * 2 / 3 > 2 ? rel_a * 2 / 3 - 2 : 0);
    const std::uint64_t hi = volume_.is_fat16 ? (rel_b + 1) / 2 : rel_b * 2 / 3 + 2;
    // An entry written may have been freed.
    free_hint_ = std::max<std::uint64_t>(2, std::min(free_hint_, lo));
    // The directories are collected first, because drop_directory erases from chain_clusters_ and
    // would break this iteration.
    std::vector<std::uint64_t> stale;
    for (auto it = chain_clusters_.lower_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(lo, UINT32_MAX)));
         it != chain_clusters_.end() && it->first <= hi; ++it)
      stale.push_back(it->second);
    for (std::uint64_t directory : stale) drop_directory(directory);
  }
}

void FatMemo::observe_write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!valid_ || data.empty()) return;
  const std::uint64_t from = offset;
  const std::uint64_t to = offset + data.size();
  // The boot record and the reserved sectors decide everything else.
  if (from < volume_.fat_start) {
    invalidate();
    return;
  }
  const std::uint64_t fat_end = volume_.fat_start + volume_.fat_count * volume_.fat_bytes;
  // Only the part of the write that lies inside the FATs goes to observe_fat.
  if (from < fat_end) observe_fat(from, std::min(to, fat_end));
  // The label is read from the root region, so any write that overlaps that region may have
  // changed it.
  if (from < volume_.root_start + volume_.root_bytes && to > volume_.root_start) label_.reset();
  auto it = regions_.upper_bound(from);
  // The region starting just before `from` may still cover it.
  if (it != regions_.begin()) --it;
  for (; it != regions_.end() && it->first < to; ++it) {
    const std::uint64_t a = std::max(from, it->first), b = std::min(to, it->second.end);
    if (a >= b) continue;
    FatDirectoryIndex& index = *directories_.at(it->second.directory);
    for (std::uint64_t at = a; at < b;) {
      // The write position is aligned down to its slot's start within the region; with a region at
      // 1000 and at = 1045, this gives 1032, and the slot is first_slot + 1.
      const std::uint64_t slot_start = at - (at - it->first) % 32;
      const std::uint64_t piece_end = std::min(b, slot_start + 32);
      const std::size_t slot = it->second.first_slot + (slot_start - it->first) / 32;
      // Bytes past the last indexed slot patch nothing.
      if (slot < index.size())
        index.patch(slot, at - slot_start, data.subspan(at - from, piece_end - at));
      at = piece_end;
    }
  }
}

}  // namespace kolvatine
