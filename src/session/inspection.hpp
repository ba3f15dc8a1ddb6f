// The layered inspection of a disk-image medium: the device the image adapter supplied, what
// sector 0 turned out to be, the partition schema, every declared region, every composed volume
// and every filesystem recognition attempted on one. A failure confined to one seam is kept
// beside the record it belongs to; only a medium whose content cannot be read is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/volume_label.hpp"
#include "common/error.hpp"
#include "session/medium.hpp"
#include "partition/partition.hpp"

namespace kolvatine {

// Identities are opaque: the kind in the top byte, the ordinal in the low 56 bits. They follow
// the layout alone, so an unchanged layout answers the same identities on every open.
inline constexpr std::uint64_t kReportOrdinalMask = (std::uint64_t{1} << 56) - 1;
inline constexpr std::uint64_t kRegionIdKind = std::uint64_t{1} << 56;
inline constexpr std::uint64_t kFilesystemIdKind = std::uint64_t{3} << 56;
// The device's identity is scoped to one open.
inline constexpr std::uint64_t kReportDeviceId = 1;

inline std::uint64_t region_id_for(std::uint32_t ordinal) { return kRegionIdKind + ordinal; }
inline std::uint64_t filesystem_id_for(std::uint64_t volume_id) {
  return kFilesystemIdKind + (volume_id & kReportOrdinalMask);
}

struct DeviceInfo {
  std::uint64_t id = kReportDeviceId;
  std::string image_format;
  std::string article;
  std::optional<std::string> device_type;
  std::uint64_t length_bytes = 0;
  std::string authoritative_layer;  // "block" or "CHS"
  std::string active_layer;         // "block" or "CHS"
};

struct PartitionSchemaInfo {
  std::string kind;
  std::vector<std::string> evidence;
  std::vector<Error> issues;
};

struct RegionInfo {
  std::uint64_t id = 0;
  std::uint32_t declared_number = 0;
  std::string declared_placement;
  PartitionRole role = PartitionRole::Data;
  std::uint8_t declared_type = 0;
  std::string declared_type_reading;
  bool claimed = false;
  std::uint64_t start_bytes = 0;
  std::uint64_t length_bytes = 0;
  std::optional<Error> issue;
};

struct VolumeInfo {
  std::uint64_t id = 0;
  // None for a whole-device volume; the region identities composed otherwise.
  std::optional<std::vector<std::uint64_t>> origin_regions;
  std::uint64_t start_bytes = 0;
  std::uint64_t length_bytes = 0;
  std::vector<std::string> evidence;
  std::vector<Error> issues;
};

struct FilesystemInfo {
  std::uint64_t id = 0;
  std::uint64_t volume = 0;
  // Absent, with the label and the numbers, where recognition was refused.
  std::optional<std::string> kind;
  std::optional<VolumeLabel> label;
  std::optional<std::uint64_t> cluster_bytes;
  std::optional<std::uint64_t> cluster_count;
  std::optional<std::uint16_t> sectors_per_track;
  std::optional<std::uint16_t> heads;
  std::optional<std::uint64_t> cylinders;
  std::vector<std::string> evidence;
  std::vector<Error> issues;
};

struct DiskReport {
  DeviceInfo device;
  ContentOutcome content = ContentOutcome::Blank;
  // The pool's reason, for "unknown-nonblank" only.
  std::optional<std::string> content_evidence;
  std::optional<PartitionSchemaInfo> partition_schema;
  std::vector<RegionInfo> regions;
  std::vector<VolumeInfo> volumes;
  std::vector<FilesystemInfo> filesystems;
};

// Reads the FAT boot record of every composed volume through the medium's cache; writes nothing.
Result<DiskReport> build_disk_report(DiskMedium& medium, const PartitionPool& pool);

// The inspect verb over every kind: a disk image's report; archives, flux and authored media
// are refused naming 'inspect'.
Result<DiskReport> medium_inspect(PooledMedium& pooled);

// Lookups by identity; null where the report issued no such identity.
const RegionInfo* report_region(const DiskReport& report, std::uint64_t id);
const VolumeInfo* report_volume(const DiskReport& report, std::uint64_t id);
// The first recognition attempted on the volume.
const FilesystemInfo* report_filesystem_on(const DiskReport& report, std::uint64_t volume);
// Records that carry a kind and no issue: the volumes whose filesystem was actually read.
std::size_t readable_filesystem_volume_count(const DiskReport& report);

}  // namespace kolvatine
