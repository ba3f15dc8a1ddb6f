/*
 * Places names in the directories of a FAT volume being written, and encodes the 32-byte entries
 * those directories hold. A write first asks fat_place_in_directory for the entry its name already
 * has and for the first free slot. It then asks fat_needs_growth whether a full subdirectory must
 * take a cluster. fat_plan_slot adds that cluster's FAT links to the caller's updates, and
 * fat_prepare_slot readies the slot before the entry itself is written with
 * fat_write_dir_entry_at.
 */
#include "filesystem/fat_write_directory.hpp"

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "filesystem/fat_memo.hpp"
#include "filesystem/fat_write_clusters.hpp"

namespace kolvatine {

// Bytes 12 to 21 stay zero from the value-initialised array, and the size is split into its low
// word at 28 and its high word at 30, both little-endian.
std::array<std::uint8_t, 32> fat_encode_dir_entry(const FatNameField& name, std::uint8_t attribute,
                                                  std::uint16_t first_cluster, std::uint32_t size,
                                                  DosTimestamp when) {
  std::array<std::uint8_t, 32> slot{};
  std::copy(name.begin(), name.end(), slot.begin());
  slot[11] = attribute;
  store_le16(&slot[22], when.time);
  store_le16(&slot[24], when.date);
  store_le16(&slot[26], first_cluster);
  store_le16(&slot[28], static_cast<std::uint16_t>(size));
  store_le16(&slot[30], static_cast<std::uint16_t>(size >> 16));
  return slot;
}

Status fat_write_dir_entry_at(Device& d, std::uint64_t slot_offset, const FatNameField& name, std::uint8_t attribute,
                              std::uint16_t first_cluster, std::uint32_t size, DosTimestamp when) {
  const std::array<std::uint8_t, 32> slot = fat_encode_dir_entry(name, attribute, first_cluster, size, when);
  return d.write_at(slot_offset, slot);
}

Result<FatDirectoryPlace> fat_place_in_directory(const FatVolume& v, Device& d, std::uint64_t directory_cluster,
                                                 std::string_view name) {
  FatDirectoryPlace place;
  place.directory_cluster = directory_cluster;
  // When the memo lookup succeeds, its index answers without walking the disk; a failed lookup
  // falls through to the slot walk below.
  if (v.memo) {
    if (Result<FatDirectoryIndex*> index = v.memo->directory(d, directory_cluster)) {
      place.existing = (*index)->find(name);
      place.free_slot = (*index)->free_slot();
      if (!place.free_slot && directory_cluster != 0) place.chain = (*index)->chain();
      return place;
    }
  }
  // Once the end marker is taken as the free slot, the one slot after it is all that is left
  // to look at.
  bool after_end_marker = false;
  // Example: slots [entry, 0xE5, 0x00] give free slot 1 and stop at the end marker with nothing to
  // carry. Slots [entry, 0x00, junk] give slot 1 with the end marker carried to slot 2, while a
  // 0x00 already in slot 2 needs no carry.
  KV_CHECK(fat_visit_directory_slots(v, d, directory_cluster,
                                     [&](std::uint64_t offset, std::span<const std::uint8_t, 32> slot) {
    if (after_end_marker) {
      if (slot[0] != 0x00) place.free_slot->carry_end_marker_to = offset;
      return false;
    }
    if (slot[0] == 0x00) {
      // Nothing after the end marker is listed, so the search for the name ends here too.
      if (place.free_slot) return false;
      place.free_slot = FatFreeSlot{offset, std::nullopt};
      after_end_marker = true;
      return true;
    }
    if (slot[0] == 0xE5) {
      if (!place.free_slot) place.free_slot = FatFreeSlot{offset, std::nullopt};
      return true;
    }
    // Attribute bit 0x08 keeps volume labels and long-name entries, which carry that bit, out of
    // matching, and only the first match is kept.
    if (!place.existing && !(slot[11] & 0x08) && fat_slot_may_match(name, slot)) {
      std::optional<FatDirRecord> record = fat_slot_record(offset, slot);
      if (record && fat_name_matches(name, record->name)) place.existing = std::move(record);
    }
    return true;
  }));
  // Only a full subdirectory needs its chain, to grow from its last cluster.
  if (!place.free_slot && directory_cluster != 0) place.chain = KV_TRY(fat_chain(v, d, directory_cluster));
  return place;
}

Result<bool> fat_needs_growth(const FatDirectoryPlace& place) {
  if (place.free_slot) return false;
  // The root, cluster 0, is fixed in size on FAT12 and FAT16, so it cannot grow.
  if (place.directory_cluster == 0) return fail(fat_error(ErrorCategory::NoSpace, "root directory is full"));
  if (place.chain.empty()) return fail(fat_error(ErrorCategory::InvalidImage, "empty directory chain"));
  return true;
}

FatPlannedSlot fat_plan_slot(const FatVolume& v, const FatDirectoryPlace& place, std::optional<std::uint32_t> growth,
                             FatEntryUpdates& updates) {
  FatPlannedSlot slot;
  if (place.free_slot) {
    slot.offset = place.free_slot->offset;
    slot.carry_end_marker_to = place.free_slot->carry_end_marker_to;
    return slot;
  }
  // Reached only after fat_needs_growth returned true, so growth holds a cluster and the chain is
  // non-empty; the new cluster is linked after the chain's last cluster.
  updates.set(place.chain.back(), *growth);
  updates.set(*growth, fat_end_of_chain(v));
  slot.growth = growth;
  slot.offset = fat_cluster_offset(v, *growth);
  return slot;
}

Status fat_prepare_slot(const FatVolume& v, Device& d, const FatPlannedSlot& slot) {
  // A zeroed cluster has 0x00 in every slot, so the slots after the new entry already read as end
  // markers.
  if (slot.growth) {
    const std::uint32_t grown[1] = {*slot.growth};
    KV_CHECK(fat_write_zero_clusters(v, d, grown));
  }
  if (slot.carry_end_marker_to) {
    const std::uint8_t marker[1] = {0x00};
    KV_CHECK(d.write_at(*slot.carry_end_marker_to, marker));
  }
  return {};
}

}  // namespace kolvatine

namespace kolvatine {

Status fat_check_size_field(PathComponents components, std::uint64_t size) {
  if (size <= 0xFFFFFFFFu) return {};
  return fail(fat_error(ErrorCategory::NoSpace,
                        format_text("'{}' would hold {} bytes, and a FAT directory entry records at most 4294967295",
                                    join_path_components(components), size)));
}

}  // namespace kolvatine
