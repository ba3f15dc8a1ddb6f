// FAT12 and FAT16 volumes read over any Device: boot record, chains, directories, files, label.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/volume_label.hpp"
#include "io/device.hpp"
#include "common/error.hpp"
#include "common/path.hpp"

namespace kolvatine {

// The fields of a boot record's parameter block, as read and checked.
struct BpbFields {
  std::uint64_t bytes_per_sector = 0;
  std::uint64_t sectors_per_cluster = 0;
  std::uint64_t reserved_sectors = 0;
  std::uint64_t fat_count = 0;
  std::uint64_t root_entries = 0;
  std::uint64_t total_sectors_16 = 0;
  std::uint64_t total_sectors_32 = 0;
  // The 16-bit field, or the 32-bit one when the 16-bit one is 0.
  std::uint64_t total_sectors = 0;
  std::uint64_t sectors_per_fat = 0;
  std::uint64_t sectors_per_track = 0;
  std::uint64_t heads = 0;
  // Present only when byte 38 is 0x29.
  std::optional<std::string> label;
};

class FatMemo;

struct FatVolume {
  std::optional<std::string> label;
  std::uint64_t bytes_per_sector = 0;
  std::uint64_t sectors_per_cluster = 0;
  std::uint64_t reserved_sectors = 0;
  std::uint64_t fat_count = 0;
  std::uint64_t root_entries = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t sectors_per_fat = 0;
  std::uint64_t sectors_per_track = 0;
  std::uint64_t heads = 0;
  std::uint64_t offset = 0;
  bool is_fat16 = false;

  // Derived once at parse time.
  std::uint64_t root_dir_sectors = 0;
  std::uint64_t first_data_sector = 0;
  std::uint64_t cluster_bytes = 0;
  // What the boot record's arithmetic gives; it decides FAT12 or FAT16.
  std::uint64_t cluster_count = 0;
  // The clusters a chain may name: the cluster count, limited to the entries the first FAT's
  // sectors can hold.
  std::uint64_t usable_clusters = 0;
  std::uint64_t fat_start = 0;  // device byte of the first FAT
  std::uint64_t fat_bytes = 0;
  std::uint64_t root_start = 0;  // device byte of the root directory region
  std::uint64_t root_bytes = 0;

  // Where set, directories are looked up in this memo, which sees every write made through
  // the device the volume is read with (fat_memo.hpp). Not owned.
  FatMemo* memo = nullptr;
};

struct MediaDescriptorLayout {
  std::uint8_t descriptor;
  const char* name;
  std::uint64_t sectors_per_cluster;
  std::uint64_t root_entries;
  std::uint64_t total_sectors;
  std::uint64_t sectors_per_fat;
  std::uint64_t sectors_per_track;
  std::uint64_t heads;
};
std::span<const MediaDescriptorLayout> media_descriptor_layouts();

// One listed directory entry.
struct FatDirRecord {
  std::string name;
  std::uint64_t size = 0;
  bool is_directory = false;
  std::uint64_t first_cluster = 0;
  std::uint64_t slot_offset = 0;
  std::uint8_t attribute = 0;
};

// A free slot chosen for a new entry.
struct FatFreeSlot {
  std::uint64_t offset = 0;
  // Set when the slot held the end-of-directory marker and the slot after it does not: that
  // slot must take the marker, or whatever it holds would be listed once this slot is in use.
  std::optional<std::uint64_t> carry_end_marker_to;
};

struct FatSlot {
  std::uint64_t offset = 0;
  std::array<std::uint8_t, 32> bytes{};
};

struct FatLookup {
  std::uint64_t first_cluster = 0;
  std::uint64_t size = 0;
  std::uint64_t slot_offset = 0;
  std::uint8_t attribute = 0;
};

struct FatStat {
  std::string name;  // as stored in the directory
  std::uint64_t size = 0;
  bool is_directory = false;
};

struct FatFacts {
  std::optional<std::uint64_t> cylinders;
  VolumeLabel label;
  std::uint64_t cluster_bytes = 0;
  std::uint64_t cluster_count = 0;
  std::optional<std::uint64_t> sectors_per_track;
  std::optional<std::uint64_t> heads;
  bool is_fat16 = false;
};

struct BootRecordDeclares {
  std::string text;
  std::uint64_t volume_bytes = 0;
  std::uint64_t area_end = 0;
};
struct BootRecordConflict {
  std::string text;
  std::uint64_t byte_length = 0;
};
using BootRecordTotals = std::variant<BootRecordDeclares, BootRecordConflict>;

struct BootRecordGeometry {
  std::optional<std::uint64_t> sectors_per_track;
  std::optional<std::uint64_t> heads;
  std::uint64_t bytes_per_sector = 0;
};

// An InvalidImage refusal of the "fat" format.
Error fat_error(ErrorCategory category, std::string reason);

Result<FatVolume> parse_fat_boot_record(Device& device, std::uint64_t offset);
Result<BpbFields> parse_bpb(std::span<const std::uint8_t> sector);
std::optional<BootRecordTotals> check_fat_total_sectors(std::span<const std::uint8_t> sector);
std::optional<BootRecordGeometry> boot_record_geometry(std::span<const std::uint8_t> sector);
std::string fat_label_text(std::span<const std::uint8_t> field);

// The device byte at which cluster n (from 2) begins.
std::uint64_t fat_cluster_offset(const FatVolume& volume, std::uint64_t cluster);

Result<std::vector<std::uint32_t>> fat_chain(const FatVolume& volume, Device& device, std::uint64_t first_cluster);
Result<std::vector<FatSlot>> fat_read_slots(Device& device, std::uint64_t region_offset, std::uint64_t length);
// Every slot of a directory (0 = the root region).
Result<std::vector<FatSlot>> fat_directory_slots(const FatVolume& volume, Device& device, std::uint64_t first_cluster);
Result<std::vector<FatDirRecord>> fat_list_directory(const FatVolume& volume, Device& device, std::uint64_t first_cluster);

struct FatParent {
  std::uint64_t directory_cluster = 0;
  std::string last;
};
Result<FatParent> fat_resolve_parent(const FatVolume& volume, Device& device, PathComponents components);
Result<FatLookup> fat_lookup(const FatVolume& volume, Device& device, PathComponents components);
Result<std::optional<FatStat>> fat_stat(const FatVolume& volume, Device& device, PathComponents components);
Result<std::vector<FatStat>> fat_entries(const FatVolume& volume, Device& device, PathComponents components);
Result<std::vector<std::uint8_t>> fat_read_file(const FatVolume& volume, Device& device, PathComponents components);
// What reading a whole file takes, with every refusal fat_read_file gives before reading data:
// its size and the clusters that hold it; `on_device` when they all lie within the device.
struct FatFileRead {
  std::uint64_t size = 0;
  std::vector<std::uint32_t> clusters;
  bool on_device = true;
};
Result<FatFileRead> fat_plan_file_read(const FatVolume& volume, Device& device, PathComponents components);
// Reads the planned file into `out` (of the plan's size), one read per run of clusters.
Status fat_read_planned(const FatVolume& volume, Device& device, const FatFileRead& plan, std::span<std::uint8_t> out);
Status fat_read_file_at(const FatVolume& volume, Device& device, PathComponents components, std::uint64_t offset,
                        std::span<std::uint8_t> buffer);
// The file a span read would reach, refusing a span past its end; nothing is read of its data.
Result<FatLookup> fat_check_file_span(const FatVolume& volume, Device& device, PathComponents components,
                                      std::uint64_t offset, std::uint64_t length);
// The end of the device bytes a read of the file touches.
Result<std::uint64_t> fat_resolve_file(const FatVolume& volume, Device& device, PathComponents components);
Result<FatFacts> read_fat_label(const FatVolume& volume, Device& device);

// The record a listing makes of one slot; none for volume labels, long-name entries, "." and
// "..". The caller has already stopped at 0x00 and skipped 0xE5.
std::optional<FatDirRecord> fat_slot_record(std::uint64_t slot_offset, std::span<const std::uint8_t, 32> slot);

// Hands each slot of a directory (0 = the root region) to `visit`, in order, until it answers
// false. The chain is walked (and so bounded) before any cluster is read.
using FatSlotVisitor = std::function<bool(std::uint64_t slot_offset, std::span<const std::uint8_t, 32> slot)>;
Status fat_visit_directory_slots(const FatVolume& volume, Device& device, std::uint64_t first_cluster,
                                 const FatSlotVisitor& visit);

// Whether a slot's stored name could answer a path component: false only when it certainly
// does not, which for a name field of printable ASCII is decided without decoding it. A true
// answer is confirmed on the decoded name.
bool fat_slot_may_match(std::string_view component, std::span<const std::uint8_t, 32> slot);

// Whether a listed name answers a path component: same length, ASCII letters without case.
bool fat_name_matches(std::string_view component, std::string_view name);

}  // namespace kolvatine
