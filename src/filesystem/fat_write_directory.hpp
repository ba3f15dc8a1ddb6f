// Directory slots of a FAT12 or FAT16 volume being written: placing a name in a directory,
// planning the slot it takes (growing a subdirectory by a cluster where it is full), and
// writing a 32-byte entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "filesystem/fat.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "filesystem/fat_write_timestamp.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint8_t kFatAttributeDirectory = 0x10;
inline constexpr std::uint8_t kFatAttributeArchive = 0x20;

using FatNameField = std::array<std::uint8_t, 11>;

// A 32-byte entry as written: name, attribute, ten zero bytes (reserved, creation time and date,
// access date, high cluster word), modification time and date, first cluster, size.
std::array<std::uint8_t, 32> fat_encode_dir_entry(const FatNameField& name, std::uint8_t attribute,
                                                  std::uint16_t first_cluster, std::uint32_t size,
                                                  DosTimestamp when);

// Writes one entry at `slot_offset`, stamped with `when`.
Status fat_write_dir_entry_at(Device& device, std::uint64_t slot_offset, const FatNameField& name,
                              std::uint8_t attribute, std::uint16_t first_cluster, std::uint32_t size,
                              DosTimestamp when);
// What one pass over a directory tells a write about the name it is placing.
struct FatDirectoryPlace {
  std::uint64_t directory_cluster = 0;
  // The entry the name answers, found as a listing finds it.
  std::optional<FatDirRecord> existing;
  // The first free slot; none when the directory is full.
  std::optional<FatFreeSlot> free_slot;
  // The directory's chain when a new entry would have to grow it (a full subdirectory); else
  // empty.
  std::vector<std::uint32_t> chain;
};
Result<FatDirectoryPlace> fat_place_in_directory(const FatVolume& volume, Device& device,
                                                 std::uint64_t directory_cluster, std::string_view name);

// Where a new entry goes once the space check has passed: the free slot, or the first slot of
// the cluster `growth` that is appended to the directory (its FAT entries join `updates`; the
// cluster is zeroed by fat_prepare_slot).
struct FatPlannedSlot {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> carry_end_marker_to;
  std::optional<std::uint32_t> growth;
};
// "root directory is full" when the root has no free slot; otherwise whether the directory must
// grow, which costs one cluster.
Result<bool> fat_needs_growth(const FatDirectoryPlace& place);
FatPlannedSlot fat_plan_slot(const FatVolume& volume, const FatDirectoryPlace& place,
                             std::optional<std::uint32_t> growth, FatEntryUpdates& updates);
// Zeroes the grown cluster (if any) and carries the end marker on (if needed): everything a
// planned slot needs before its entry is written.
Status fat_prepare_slot(const FatVolume& volume, Device& device, const FatPlannedSlot& slot);

// A directory entry records sizes below 2^32; a larger one is refused before anything is
// written (category no-space: the file cannot be held).
Status fat_check_size_field(PathComponents components, std::uint64_t size);

}  // namespace kolvatine
