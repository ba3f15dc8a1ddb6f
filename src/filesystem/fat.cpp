/*
 * Reads FAT12 and FAT16 volumes from a Device. A boot record, or one of two media-descriptor
 * layouts when the record has no parameter block, becomes a FatVolume whose derived geometry
 * finish_volume computes. Every later call takes that volume and the device. Cluster chains are
 * walked through FatEntryReader with loop detection, and directories are scanned slot by slot
 * through scan_directory. Path lookups descend from the fixed root directory, cluster 0 here, one
 * component at a time, using the volume's memo index when there is one. File reads first check the
 * chain against the recorded size, then read each run of consecutive clusters in one device
 * request.
 */
#include "filesystem/fat.hpp"
#include "common/format_text.hpp"
#include "filesystem/fat_memo.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/ascii.hpp"
#include "common/bitmap.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "filesystem/dos_name.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

// A row is chosen by matching its first field against the first byte of the volume's second
// sector. It then supplies every value a parameter block would otherwise give.
constexpr std::array<MediaDescriptorLayout, 2> kLayouts = {{
    {0xFE, "PC-DOS 1.0, single-sided 8-sector 5.25-inch (160 KB)", 1, 64, 320, 1, 8, 1},
    {0xFF, "PC-DOS 1.1, double-sided 8-sector 5.25-inch (320 KB)", 2, 112, 640, 1, 8, 2},
}};

// Cluster counts pick the FAT width: up to 4084 clusters is FAT12, up to 65524 is FAT16, and
// anything above is refused as FAT32.
constexpr std::uint64_t kMaxFat12Clusters = 4084;
constexpr std::uint64_t kMaxFat16Clusters = 65524;
// FAT entries are read through a window of this many bytes per walk, so a chain step costs a
// device read only when it leaves the window; nothing is kept between calls.
constexpr std::uint64_t kFatWindowBytes = 4096;
// Directory clusters are read in runs of at most this many bytes (or one cluster, if larger).
constexpr std::uint64_t kDirectoryReadBytes = 256 * 1024;
// File contents are read in requests of at most this many bytes.
constexpr std::uint64_t kFileReadBytes = 8 * 1024 * 1024;

// Zero counts as not a power of two, so a zero sector or cluster size fails every check that uses
// this.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

Error addressing_overflow(std::uint64_t offset) {
  return Error::io(ErrorCategory::Io,
                   format_text("a FAT volume at byte {} would reach past the end of addressing", offset));
}

// Fills in the derived values, checking every sum that involves the caller's offset.
Result<FatVolume> finish_volume(FatVolume v) {
  // Example: 224 root entries of 32 bytes in 512-byte sectors take ceil(7168 / 512) = 14 sectors.
  // The data area begins after the reserved sectors, every FAT copy and those root sectors.
  v.root_dir_sectors = ceil_div(v.root_entries * 32, v.bytes_per_sector);
  v.first_data_sector = v.reserved_sectors + v.fat_count * v.sectors_per_fat + v.root_dir_sectors;
  v.cluster_bytes = v.bytes_per_sector * v.sectors_per_cluster;
  // A total that does not exceed the metadata area gives zero clusters rather than an unsigned
  // wrap.
  v.cluster_count = v.total_sectors > v.first_data_sector
                        ? (v.total_sectors - v.first_data_sector) / v.sectors_per_cluster
                        : 0;
  if (v.cluster_count > kMaxFat16Clusters)
    return fail(fat_error(ErrorCategory::Unsupported,
                          format_text("{} clusters means FAT32 or later, which is beyond this release's claim "
                                      "(FAT12/FAT16 only)",
                                      v.cluster_count)));
  // 4085 to 65524 clusters means 16-bit entries; 4084 or fewer means 12-bit entries.
  v.is_fat16 = v.cluster_count > kMaxFat12Clusters;
  v.fat_bytes = v.sectors_per_fat * v.bytes_per_sector;
  // The highest cluster whose whole entry lies inside the first FAT's sectors.
  std::uint64_t highest_entry = v.is_fat16 ? v.fat_bytes / 2 : (v.fat_bytes * 2) / 3;
  while (highest_entry > 0 && (v.is_fat16 ? 2 * highest_entry + 2 : highest_entry + highest_entry / 2 + 2) > v.fat_bytes)
    --highest_entry;
  // Cluster numbers start at 2, so entries 2..highest_entry give highest_entry - 1 clusters; the
  // 512-byte example holds 339. usable_clusters caps the data area at what the FAT can describe,
  // and fat_chain refuses any cluster above usable_clusters + 1.
  const std::uint64_t fat_holds = highest_entry >= 2 ? highest_entry - 1 : 0;
  v.usable_clusters = std::min(v.cluster_count, fat_holds);
  // All relative positions below are small (sector fields are 16-bit, cluster counts bounded);
  // only the caller's offset can carry a sum past 64 bits.
  const std::uint64_t data_end_rel = v.bytes_per_sector * v.first_data_sector + v.usable_clusters * v.cluster_bytes;
  // The larger of the data area's end and two sectors is checked for overflow. Once it passes,
  // fat_start, root_start and the offset of every cluster within usable_clusters fit in 64 bits.
  if (!checked_add(v.offset, std::max(data_end_rel, v.bytes_per_sector * 2))) return fail(addressing_overflow(v.offset));
  v.fat_start = v.offset + v.reserved_sectors * v.bytes_per_sector;
  v.root_start = v.offset + (v.reserved_sectors + v.fat_count * v.sectors_per_fat) * v.bytes_per_sector;
  v.root_bytes = v.root_entries * 32;
  return v;
}

// Reads FAT entries through one small window for the length of one operation.
class FatEntryReader {
 public:
  // Holds references only, so the volume and device must outlive the reader; fat_chain keeps one
  // on its stack for a single walk.
  FatEntryReader(const FatVolume& volume, Device& device) : v_(volume), d_(device) {}

  Result<std::uint32_t> entry(std::uint64_t cluster) {
    // The entry's byte offset within the first FAT is 2n for FAT16 and n + n/2 for FAT12. For
    // example, FAT12 cluster 5 starts at byte 7.
    const std::uint64_t rel = v_.is_fat16 ? 2 * cluster : cluster + cluster / 2;
    std::array<std::uint8_t, 2> pair{};
    // The window is reused only when both bytes lie inside it. An entry straddling the window's
    // end triggers a reload.
    if (rel >= window_start_ && rel + 2 <= window_start_ + window_.size()) {
      std::memcpy(pair.data(), window_.data() + (rel - window_start_), 2);
    } else if (!load_window(rel)) {
      // The window could not cover the entry (the device ends first): the plain two-byte read
      // gives the device's own answer.
      KV_CHECK(d_.read_at(v_.fat_start + rel, pair));
    } else {
      std::memcpy(pair.data(), window_.data() + (rel - window_start_), 2);
    }
    // FAT12 packs two entries into three bytes. An even cluster takes the low 12 bits of its pair
    // and an odd one the high 12, so bytes 0x34 0x12 give 0x234 for an even cluster and 0x123 for
    // an odd one.
    const std::uint16_t raw = load_le16(pair.data());
    if (v_.is_fat16) return raw;
    return (cluster & 1) ? static_cast<std::uint32_t>(raw >> 4) : static_cast<std::uint32_t>(raw & 0x0FFF);
  }

 private:
  bool load_window(std::uint64_t rel) {
    // Windows start at multiples of kFatWindowBytes and reach two bytes further, so an entry
    // beginning in a window's last byte still fits. The length is then cut at the FAT's end and at
    // the device's end.
    const std::uint64_t start = rel - rel % kFatWindowBytes;
    std::uint64_t length = std::min<std::uint64_t>(kFatWindowBytes + 2, v_.fat_bytes - start);
    const std::uint64_t device_len = d_.len();
    const std::uint64_t at = v_.fat_start + start;
    if (at >= device_len) return false;
    length = std::min(length, device_len - at);
    // Refuses when the clipped window would not hold the entry, leaving the caller to make the
    // plain two-byte read.
    if (rel + 2 > start + length) return false;
    window_.resize(length);
    // After a failed read the window is emptied, and an empty window satisfies no containment
    // test, so stale bytes are never served.
    if (!d_.read_at(at, window_)) {
      window_.clear();
      return false;
    }
    window_start_ = start;
    return true;
  }

  const FatVolume& v_;
  Device& d_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
};

// Stop lets a visitor end a walk early. The helpers below report device failures through a
// captured status, since a visitor can return only Continue or Stop.
enum class Visit { Continue, Stop };

// Runs of consecutive clusters in a chain: (first cluster, count).
template <class F>
void for_each_run(const std::vector<std::uint32_t>& chain, F&& f) {
  // Example: the chain 5, 6, 7, 10, 11 gives the calls (5, 3) then (10, 2); an empty chain gives
  // no call.
  std::size_t i = 0;
  while (i < chain.size()) {
    std::size_t j = i + 1;
    while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
    if (f(chain[i], j - i) == Visit::Stop) return;
    i = j;
  }
}

// Hands every slot of a directory to `visit` in order until it answers Stop. The chain is walked
// (and so bounded) before any cluster is read.
template <class F>
Status scan_directory(const FatVolume& v, Device& d, std::uint64_t first_cluster, F&& visit) {
  // One buffer is reused for every read. visit_region walks it in 32-byte slots and passes each
  // slot's absolute device offset.
  std::vector<std::uint8_t> buffer;
  auto visit_region = [&](std::uint64_t region_offset) -> Visit {
    for (std::size_t at = 0; at + 32 <= buffer.size(); at += 32)
      if (visit(region_offset + at, std::span<const std::uint8_t, 32>(buffer.data() + at, 32)) == Visit::Stop)
        return Visit::Stop;
    return Visit::Continue;
  };
  // Cluster 0 stands for the fixed root directory, read in one piece from root_start. Its Stop
  // result is discarded because nothing follows the root.
  if (first_cluster == 0) {
    buffer.resize(v.root_bytes);
    KV_CHECK(d.read_at(v.root_start, buffer));
    visit_region(v.root_start);
    return {};
  }
  const std::vector<std::uint32_t> chain = KV_TRY(fat_chain(v, d, first_cluster));
  // Sets how many clusters go into each read. With 512-byte clusters, 256 KiB gives 512 clusters
  // per read; a cluster larger than 256 KiB is still read one at a time.
  const std::uint64_t per_read = std::max<std::uint64_t>(1, kDirectoryReadBytes / v.cluster_bytes);
  Status status;
  // Each run is read in chunks of per_read clusters. A device failure is stored in status and
  // stops the walk, since for_each_run cannot return it.
  for_each_run(chain, [&](std::uint32_t first, std::size_t count) -> Visit {
    for (std::uint64_t done = 0; done < count;) {
      const std::uint64_t n = std::min<std::uint64_t>(per_read, count - done);
      const std::uint64_t at = fat_cluster_offset(v, first + done);
      buffer.resize(n * v.cluster_bytes);
      if (Status s = d.read_at(at, buffer); !s) {
        status = std::move(s);
        return Visit::Stop;
      }
      if (visit_region(at) == Visit::Stop) return Visit::Stop;
      done += n;
    }
    return Visit::Continue;
  });
  return status;
}

// Lists a directory through `visit`, which answers Stop to end the scan early.
template <class F>
Status list_directory(const FatVolume& v, Device& d, std::uint64_t first_cluster, F&& visit) {
  // A first byte of 0x00 ends the listing and 0xE5 skips a deleted slot. fat_slot_record then
  // drops labels and the dot entries, and every other slot reaches visit as a record.
  return scan_directory(v, d, first_cluster, [&](std::uint64_t offset, std::span<const std::uint8_t, 32> slot) {
    if (slot[0] == 0x00) return Visit::Stop;
    if (slot[0] == 0xE5) return Visit::Continue;
    std::optional<FatDirRecord> record = fat_slot_record(offset, slot);
    if (!record) return Visit::Continue;
    return visit(std::move(*record));
  });
}

// The memo's index of a directory, where the volume has a memo and the directory can be read
// whole; otherwise none, and the caller scans the device.
FatDirectoryIndex* indexed_directory(const FatVolume& v, Device& d, std::uint64_t cluster) {
  // A memo lookup that fails is treated like having no memo. The caller falls back to scanning,
  // and the memo's error is dropped.
  if (!v.memo) return nullptr;
  Result<FatDirectoryIndex*> index = v.memo->directory(d, cluster);
  return index ? *index : nullptr;
}

Result<std::optional<FatDirRecord>> find_in_directory(const FatVolume& v, Device& d, std::uint64_t cluster,
                                                      std::string_view component) {
  // On the scanning path, names match ASCII letters in either case, and the first matching slot in
  // directory order wins.
  if (FatDirectoryIndex* index = indexed_directory(v, d, cluster)) return index->find(component);
  std::optional<FatDirRecord> found;
  KV_CHECK(list_directory(v, d, cluster, [&](FatDirRecord&& r) {
    if (!fat_name_matches(component, r.name)) return Visit::Continue;
    found = std::move(r);
    return Visit::Stop;
  }));
  return found;
}

Error chain_short(PathComponents components) {
  return fat_error(ErrorCategory::InvalidImage,
                   format_text("FAT chain shorter than the recorded size of '{}'", join_path_components(components)));
}

// Refuses anything with attribute bit 0x10, so the file readers never treat a directory's chain as
// file data.
Result<FatLookup> lookup_file(const FatVolume& v, Device& d, PathComponents components) {
  const FatLookup found = KV_TRY(fat_lookup(v, d, components));
  if (found.attribute & 0x10)
    return fail(fat_error(ErrorCategory::IsDirectory, format_text("'{}' is a directory", join_path_components(components))));
  return found;
}

}  // namespace

// Every FAT error carries the "fat" source tag.
Error fat_error(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, "fat", std::move(reason));
}

// Any slot with attribute bit 0x08 is dropped, so volume labels are never listed as records, and
// '.' and '..' are dropped once the name is decoded. Callers have already handled free (0x00) and
// deleted (0xE5) slots. Offset 26 holds the 16-bit first cluster and offset 28 the 32-bit size.
std::optional<FatDirRecord> fat_slot_record(std::uint64_t slot_offset, std::span<const std::uint8_t, 32> slot) {
  const std::uint8_t attribute = slot[11];
  if (attribute & 0x08) return std::nullopt;
  FatDirRecord r;
  r.name = dos_name_text(slot.first<11>());
  if (r.name == "." || r.name == "..") return std::nullopt;
  r.size = load_le32(&slot[28]);
  r.is_directory = (attribute & 0x10) != 0;
  r.first_cluster = load_le16(&slot[26]);
  r.slot_offset = slot_offset;
  r.attribute = attribute;
  return r;
}

std::span<const MediaDescriptorLayout> media_descriptor_layouts() { return kLayouts; }

// The sector must hold at least 54 bytes, because the label is read from bytes 43-53. Each field
// is checked before the ones after it are read, so the first implausible field names the refusal.
Result<BpbFields> parse_bpb(std::span<const std::uint8_t> sector) {
  BpbFields f;
  f.bytes_per_sector = load_le16(&sector[11]);
  if ((f.bytes_per_sector >> 8) < 2 || f.bytes_per_sector > 4096 || !power_of_two(f.bytes_per_sector))
    return fail(fat_error(ErrorCategory::InvalidImage, format_text("implausible bytes-per-sector {}", f.bytes_per_sector)));
  f.sectors_per_cluster = sector[13];
  if (!power_of_two(f.sectors_per_cluster))
    return fail(fat_error(ErrorCategory::InvalidImage, "implausible sectors-per-cluster"));
  f.reserved_sectors = load_le16(&sector[14]);
  if (f.reserved_sectors == 0) return fail(fat_error(ErrorCategory::InvalidImage, "zero reserved sectors"));
  f.fat_count = sector[16];
  if (f.fat_count != 1 && f.fat_count != 2)
    return fail(fat_error(ErrorCategory::InvalidImage, format_text("implausible FAT count {}", f.fat_count)));
  f.root_entries = load_le16(&sector[17]);
  f.total_sectors_16 = load_le16(&sector[19]);
  f.total_sectors_32 = load_le32(&sector[32]);
  // The 16-bit total wins whenever it is nonzero. A record with both totals set therefore reads
  // the 16-bit one here; check_fat_total_sectors is where that disagreement is reported.
  f.total_sectors = f.total_sectors_16 != 0 ? f.total_sectors_16 : f.total_sectors_32;
  f.sectors_per_fat = load_le16(&sector[22]);
  // A zero 16-bit FAT size is taken to mean a FAT32 volume and is refused as Unsupported rather
  // than as a corrupt image.
  if (f.sectors_per_fat == 0)
    return fail(fat_error(ErrorCategory::Unsupported, "32-bit FAT size field in use: FAT32 or later, which is beyond "
                                                      "this release's claim (FAT12/FAT16 only)"));
  f.sectors_per_track = load_le16(&sector[24]);
  f.heads = load_le16(&sector[26]);
  // The label field is read only when the extended boot signature 0x29 sits at offset 38.
  if (sector[38] == 0x29) f.label = fat_label_text(sector.subspan(43, 11));
  return f;
}

Result<FatVolume> parse_fat_boot_record(Device& device, std::uint64_t offset) {
  std::array<std::uint8_t, 512> sector{};
  // A device too short for a 512-byte sector fails here, through the read itself.
  KV_CHECK(device.read_at(offset, sector));
  FatVolume v;
  v.offset = offset;
  const std::uint64_t bps = load_le16(&sector[11]);
  // A plausible sector size is taken to mean a parameter block is present. Otherwise the layout
  // comes from the descriptor byte at the start of the second sector.
  if (bps >= 512 && bps <= 4096 && power_of_two(bps)) {
    BpbFields f = KV_TRY(parse_bpb(sector));
    v.label = std::move(f.label);
    v.bytes_per_sector = f.bytes_per_sector;
    v.sectors_per_cluster = f.sectors_per_cluster;
    v.reserved_sectors = f.reserved_sectors;
    v.fat_count = f.fat_count;
    v.root_entries = f.root_entries;
    v.total_sectors = f.total_sectors;
    v.sectors_per_fat = f.sectors_per_fat;
    v.sectors_per_track = f.sectors_per_track;
    v.heads = f.heads;
  } else {
    const std::optional<std::uint64_t> second = checked_add<std::uint64_t>(offset, 512);
    if (!second) return fail(addressing_overflow(offset));
    std::array<std::uint8_t, 512> descriptor{};
    KV_CHECK(device.read_at(*second, descriptor));
    // If two rows shared a descriptor the later one would win; the declared rows all differ.
    const MediaDescriptorLayout* row = nullptr;
    for (const MediaDescriptorLayout& l : kLayouts)
      if (l.descriptor == descriptor[0]) row = &l;
    if (!row) {
      std::string known;
      for (const MediaDescriptorLayout& l : kLayouts) known += (known.empty() ? "" : ", ") + format_text("{:#04x}", l.descriptor);
      return fail(fat_error(ErrorCategory::InvalidImage,
                            format_text("this boot record states no parameter block, so the layout would have to "
                                        "come from the media descriptor {:#04x} — and this release declares layouts "
                                        "for {} only",
                                        descriptor[0], known)));
    }
    // Only a device too short for the row's sectors is refused; a longer one is accepted. An
    // offset at or past the device's end counts as zero bytes.
    const std::uint64_t volume_len = device.len() > offset ? device.len() - offset : 0;
    if (row->total_sectors * 512 > volume_len)
      return fail(fat_error(ErrorCategory::InvalidImage,
                            format_text("the media descriptor {:#04x} declares {} — {} bytes — and the artifact "
                                        "holds {}: the descriptor and the extent do not describe the same disk",
                                        row->descriptor, row->name, row->total_sectors * 512, volume_len)));
    // The fields that have no column in the table are fixed for every row: 512-byte sectors, one
    // reserved sector and two FATs.
    v.bytes_per_sector = 512;
    v.sectors_per_cluster = row->sectors_per_cluster;
    v.reserved_sectors = 1;
    v.fat_count = 2;
    v.root_entries = row->root_entries;
    v.total_sectors = row->total_sectors;
    v.sectors_per_fat = row->sectors_per_fat;
    v.sectors_per_track = row->sectors_per_track;
    v.heads = row->heads;
  }
  return finish_volume(std::move(v));
}

namespace {

// The structural test both boot-record checks start with.
std::optional<BpbFields> checked_boot_record(std::span<const std::uint8_t> sector) {
  // The signature, jump byte, sector size, cluster size and FAT count are tested first, so a
  // sector that is not a boot record gives nullopt quietly. parse_bpb then checks it fully, and
  // any refusal from it also becomes nullopt.
  if (sector.size() < 512) return std::nullopt;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  if (sector[0] != 0xE9 && sector[0] != 0xEB) return std::nullopt;
  const std::uint64_t bps = load_le16(&sector[11]);
  if (bps < 512 || bps > 4096 || !power_of_two(bps)) return std::nullopt;
  if (!power_of_two(sector[13])) return std::nullopt;
  if (sector[16] != 1 && sector[16] != 2) return std::nullopt;
  Result<BpbFields> f = parse_bpb(sector);
  if (!f) return std::nullopt;
  return std::move(*f);
}

}  // namespace

std::optional<BootRecordTotals> check_fat_total_sectors(std::span<const std::uint8_t> sector) {
  const std::optional<BpbFields> f = checked_boot_record(sector);
  if (!f) return std::nullopt;
  // Two nonzero totals that differ are a conflict, whose byte size is taken from the larger total.
  if (f->total_sectors_16 != 0 && f->total_sectors_32 != 0 && f->total_sectors_16 != f->total_sectors_32)
    return BootRecordConflict{
        format_text("the boot record's two total-sector fields disagree: {} in the 16-bit field and {} in the "
                    "32-bit one, where the format requires exactly one of them to be zero",
                    f->total_sectors_16, f->total_sectors_32),
        f->bytes_per_sector * std::max(f->total_sectors_16, f->total_sectors_32)};
  // Example: 2880 sectors of 512 bytes declare 1474560 bytes. With 1 reserved sector, 2 FATs of 9
  // sectors and 224 root entries (14 sectors), the areas end at 512 × 33 = 16896 bytes, so the
  // record declares a usable volume.
  const std::uint64_t volume_bytes = f->bytes_per_sector * f->total_sectors;
  const std::uint64_t root_sectors = ceil_div(f->root_entries * 32, f->bytes_per_sector);
  const std::uint64_t area_end =
      f->bytes_per_sector * (f->reserved_sectors + root_sectors + f->sectors_per_fat * f->fat_count);
  // A zero total, or one that ends inside the metadata areas, falls through to a conflict.
  if (volume_bytes != 0 && volume_bytes >= area_end)
    return BootRecordDeclares{format_text("the boot record declares {} sectors of {} bytes: {} bytes", f->total_sectors,
                                          f->bytes_per_sector, volume_bytes),
                              volume_bytes, area_end};
  return BootRecordConflict{format_text("the boot record's own reserved, FAT and root-directory areas end at byte {} "
                                        "of a volume it declares to be {} bytes long",
                                        area_end, volume_bytes),
                            volume_bytes};
}

std::optional<BootRecordGeometry> boot_record_geometry(std::span<const std::uint8_t> sector) {
  const std::optional<BpbFields> f = checked_boot_record(sector);
  if (!f) return std::nullopt;
  BootRecordGeometry g;
  // Zero geometry fields are left unset rather than reported as zero.
  if (f->sectors_per_track) g.sectors_per_track = f->sectors_per_track;
  if (f->heads) g.heads = f->heads;
  g.bytes_per_sector = f->bytes_per_sector;
  return g;
}

std::string fat_label_text(std::span<const std::uint8_t> field) {
  return std::string(trim_end_whitespace(decode_utf8_lossy(field)));
}

// Cluster 2 begins the data area. Callers pass clusters of 2 or more, since a smaller number would
// wrap the subtraction.
std::uint64_t fat_cluster_offset(const FatVolume& v, std::uint64_t cluster) {
  return v.offset + v.bytes_per_sector * (v.first_data_sector + (cluster - 2) * v.sectors_per_cluster);
}

Result<std::vector<std::uint32_t>> fat_chain(const FatVolume& v, Device& d, std::uint64_t first_cluster) {
  // Values above 0xFF7 (FAT12) or 0xFFF7 (FAT16) end the chain. 0xFF7 itself, and 0xFFF7 on FAT16,
  // lie above any last_cluster the cluster limits allow, so they are refused as corrupt.
  const std::uint64_t end_threshold = v.is_fat16 ? 0xFFF7 : 0xFF7;
  const std::uint64_t last_cluster = v.usable_clusters + 1;
  std::vector<std::uint32_t> chain;
  // A chain that revisits a cluster can only go round for ever; a bitmap of the clusters seen
  // catches that at the first repeat rather than after the longest possible chain.
  Bitmap seen(last_cluster + 1);
  FatEntryReader reader(v, d);
  std::uint64_t value = first_cluster;
  for (;;) {
    // A first_cluster already above the threshold yields an empty chain.
    if (value > end_threshold) return chain;
    // Values 0 and 1 never address data, and anything above last_cluster lies beyond the clusters
    // the FAT describes.
    if (value < 2 || value > last_cluster)
      return fail(fat_error(ErrorCategory::InvalidImage, format_text("corrupt FAT chain at cluster {}", value)));
    if (seen.test_and_set(value)) return fail(fat_error(ErrorCategory::InvalidImage, "FAT chain does not terminate"));
    chain.push_back(static_cast<std::uint32_t>(value));
    value = KV_TRY(reader.entry(value));
  }
}

// Reads a region of known offset and length in one buffer and splits it into 32-byte slots. A
// length beyond the device's size fails on a one-byte read of the region's last byte, before a
// buffer that large is allocated.
Result<std::vector<FatSlot>> fat_read_slots(Device& device, std::uint64_t region_offset, std::uint64_t length) {
  if (length > device.len()) {
    // A region longer than the whole device is never allocated: its last byte draws the
    // device's own refusal.
    const std::optional<std::uint64_t> last = checked_add<std::uint64_t>(region_offset, length - 1);
    if (!last) return fail(addressing_overflow(region_offset));
    std::array<std::uint8_t, 1> probe{};
    KV_CHECK(device.read_at(*last, probe));
  }
  const std::optional<std::size_t> size = checked_cast<std::size_t>(length);
  if (!size) return fail(addressing_overflow(region_offset));
  std::vector<std::uint8_t> bytes(*size);
  KV_CHECK(device.read_at(region_offset, bytes));
  std::vector<FatSlot> slots;
  slots.reserve(bytes.size() / 32);
  // A final piece shorter than 32 bytes is dropped.
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    FatSlot s;
    s.offset = region_offset + at;
    std::memcpy(s.bytes.data(), bytes.data() + at, 32);
    slots.push_back(s);
  }
  return slots;
}

// Unlike listing, this keeps every slot, including free, deleted and label slots and those past
// the end marker.
Result<std::vector<FatSlot>> fat_directory_slots(const FatVolume& v, Device& d, std::uint64_t first_cluster) {
  std::vector<FatSlot> slots;
  KV_CHECK(scan_directory(v, d, first_cluster, [&](std::uint64_t offset, std::span<const std::uint8_t, 32> slot) {
    FatSlot s;
    s.offset = offset;
    std::memcpy(s.bytes.data(), slot.data(), 32);
    slots.push_back(s);
    return Visit::Continue;
  }));
  return slots;
}

Result<std::vector<FatDirRecord>> fat_list_directory(const FatVolume& v, Device& d, std::uint64_t first_cluster) {
  std::vector<FatDirRecord> records;
  KV_CHECK(list_directory(v, d, first_cluster, [&](FatDirRecord&& r) {
    records.push_back(std::move(r));
    return Visit::Continue;
  }));
  return records;
}

Status fat_visit_directory_slots(const FatVolume& v, Device& d, std::uint64_t first_cluster,
                                 const FatSlotVisitor& visit) {
  return scan_directory(v, d, first_cluster, [&](std::uint64_t offset, std::span<const std::uint8_t, 32> slot) {
    return visit(offset, slot) ? Visit::Continue : Visit::Stop;
  });
}

// A cheap filter to run before decoding. If any byte is outside printable ASCII, the decoded name
// cannot be predicted here, so it answers true and leaves the decision to the full comparison.
bool fat_slot_may_match(std::string_view component, std::span<const std::uint8_t, 32> slot) {
  for (std::size_t i = 0; i < 11; ++i)
    if (slot[i] < 0x20 || slot[i] > 0x7E) return true;
  // Printable ASCII decodes to itself, and of its white space only the padding is trimmed.
  std::size_t base = 8, ext = 3;
  while (base > 0 && slot[base - 1] == ' ') --base;
  while (ext > 0 && slot[8 + ext - 1] == ' ') --ext;
  // Example: a field of 'README' plus two spaces and 'TXT' trims to a 6-character base and
  // 3-character extension. Only a 10-character component such as 'readme.txt' can then match.
  const std::size_t length = base + (ext ? 1 + ext : 0);
  if (component.size() != length) return false;
  auto same = [](unsigned char a, unsigned char b) {
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
    return a == b;
  };
  for (std::size_t i = 0; i < base; ++i)
    if (!same(static_cast<unsigned char>(component[i]), slot[i])) return false;
  if (ext) {
    if (component[base] != '.') return false;
    for (std::size_t i = 0; i < ext; ++i)
      if (!same(static_cast<unsigned char>(component[base + 1 + i]), slot[8 + i])) return false;
  }
  return true;
}

// Only ASCII letters are compared without regard to case, consistent with fat_slot_may_match.
bool fat_name_matches(std::string_view component, std::string_view name) {
  return ascii_equal_ignoring_case(component, name);
}

// Every component except the last must name a directory, starting from the root at cluster 0. The
// last component is returned unresolved, together with the cluster of the directory that should
// hold it.
Result<FatParent> fat_resolve_parent(const FatVolume& v, Device& d, PathComponents components) {
  if (components.empty()) return fail(fat_error(ErrorCategory::Io, "empty path"));
  std::uint64_t current = 0;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::optional<FatDirRecord> found = KV_TRY(find_in_directory(v, d, current, components[i]));
    if (!found)
      return fail(fat_error(ErrorCategory::NotFound, format_text("directory '{}' not found", components[i])));
    if (!found->is_directory)
      return fail(fat_error(ErrorCategory::NotDirectory, format_text("'{}' is not a directory", components[i])));
    current = found->first_cluster;
  }
  return FatParent{current, components.back()};
}

Result<FatLookup> fat_lookup(const FatVolume& v, Device& d, PathComponents components) {
  const FatParent parent = KV_TRY(fat_resolve_parent(v, d, components));
  const std::optional<FatDirRecord> found = KV_TRY(find_in_directory(v, d, parent.directory_cluster, parent.last));
  if (!found) return fail(fat_error(ErrorCategory::NotFound, format_text("'{}' not found", parent.last)));
  return FatLookup{found->first_cluster, found->size, found->slot_offset, found->attribute};
}

// Unlike fat_lookup, a missing component or a file partway along the path gives an empty optional
// rather than an error. Only read failures and an empty path are errors.
Result<std::optional<FatStat>> fat_stat(const FatVolume& v, Device& d, PathComponents components) {
  if (components.empty()) return fail(fat_error(ErrorCategory::Io, "a path is required"));
  std::uint64_t current = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::optional<FatDirRecord> found = KV_TRY(find_in_directory(v, d, current, components[i]));
    if (!found) return std::optional<FatStat>();
    if (i + 1 == components.size()) return std::optional<FatStat>(FatStat{found->name, found->size, found->is_directory});
    if (!found->is_directory) return std::optional<FatStat>();
    current = found->first_cluster;
  }
  return std::optional<FatStat>();
}

// An empty path lists the root; any other path must end at an entry with the directory attribute.
Result<std::vector<FatStat>> fat_entries(const FatVolume& v, Device& d, PathComponents components) {
  std::uint64_t cluster = 0;
  if (!components.empty()) {
    const FatLookup found = KV_TRY(fat_lookup(v, d, components));
    if (!(found.attribute & 0x10))
      return fail(fat_error(ErrorCategory::NotDirectory, format_text("'{}' is not a directory", join_path_components(components))));
    cluster = found.first_cluster;
  }
  std::vector<FatStat> out;
  if (FatDirectoryIndex* index = indexed_directory(v, d, cluster)) {
    for (FatDirRecord& r : index->records()) out.push_back(FatStat{std::move(r.name), r.size, r.is_directory});
    return out;
  }
  KV_CHECK(list_directory(v, d, cluster, [&](FatDirRecord&& r) {
    out.push_back(FatStat{std::move(r.name), r.size, r.is_directory});
    return Visit::Continue;
  }));
  return out;
}

Result<FatFileRead> fat_plan_file_read(const FatVolume& v, Device& d, PathComponents components) {
  const FatLookup found = KV_TRY(lookup_file(v, d, components));
  FatFileRead plan;
  plan.size = found.size;
  // An empty file needs no chain, so its first cluster is never examined.
  if (found.size == 0) return plan;
  if (found.first_cluster < 2) return fail(chain_short(components));
  std::vector<std::uint32_t> chain = KV_TRY(fat_chain(v, d, found.first_cluster));
  // The recorded size drives nothing until the walked chain is known to cover it.
  const std::uint64_t clusters_needed = ceil_div(found.size, v.cluster_bytes);
  // A chain longer than the size needs is cut to the clusters the size covers. For example, 5000
  // bytes in 2048-byte clusters need 3.
  if (chain.size() < clusters_needed) return fail(chain_short(components));
  chain.resize(clusters_needed);
  std::uint64_t reach = 0;
  // on_device is set when the furthest cluster end lies within the device. That lets fat_read_file
  // allocate the whole size at once.
  for (std::uint32_t cluster : chain) reach = std::max(reach, fat_cluster_offset(v, cluster) + v.cluster_bytes);
  plan.on_device = reach <= d.len();
  plan.clusters = std::move(chain);
  return plan;
}

Status fat_read_planned(const FatVolume& v, Device& d, const FatFileRead& plan, std::span<std::uint8_t> out) {
  // The output may be shorter than the file, so only min(size, out.size()) bytes are filled, and
  // the last run's read is cut to what remains.
  std::uint64_t remaining = std::min<std::uint64_t>(plan.size, out.size());
  std::size_t at = 0;
  Status status;
  // Each run of consecutive clusters is one read, straight into its place.
  for_each_run(plan.clusters, [&](std::uint32_t first, std::size_t count) -> Visit {
    const std::uint64_t take = std::min<std::uint64_t>(remaining, count * v.cluster_bytes);
    if (Status s = d.read_at(fat_cluster_offset(v, first), out.subspan(at, take)); !s) {
      status = std::move(s);
      return Visit::Stop;
    }
    at += take;
    remaining -= take;
    return remaining ? Visit::Continue : Visit::Stop;
  });
  return status;
}

Result<std::vector<std::uint8_t>> fat_read_file(const FatVolume& v, Device& d, PathComponents components) {
  const FatFileRead plan = KV_TRY(fat_plan_file_read(v, d, components));
  std::vector<std::uint8_t> out;
  if (plan.size == 0) return out;
  if (plan.on_device) {
    out.resize(plan.size);
    KV_CHECK(fat_read_planned(v, d, plan, out));
    return out;
  }
  // Only a chain that lies wholly on the device reserves the file's size up front; otherwise
  // the buffer grows one bounded read at a time and the device refuses the first read past it.
  std::uint64_t remaining = plan.size;
  Status status;
  // Each run is read in pieces of at most 8 MiB, and the buffer grows by a piece just before that
  // piece is read.
  for_each_run(plan.clusters, [&](std::uint32_t first, std::size_t count) -> Visit {
    std::uint64_t at_device = fat_cluster_offset(v, first);
    std::uint64_t run_left = std::min<std::uint64_t>(remaining, count * v.cluster_bytes);
    while (run_left) {
      const std::uint64_t take = std::min(run_left, kFileReadBytes);
      const std::size_t at = out.size();
      out.resize(at + take);
      if (Status s = d.read_at(at_device, std::span<std::uint8_t>(out.data() + at, take)); !s) {
        status = std::move(s);
        return Visit::Stop;
      }
      at_device += take;
      run_left -= take;
      remaining -= take;
    }
    return remaining ? Visit::Continue : Visit::Stop;
  });
  // A failed read discards the partial buffer and returns the device's error.
  if (!status) return fail(std::move(status).error());
  return out;
}

Result<FatLookup> fat_check_file_span(const FatVolume& v, Device& d, PathComponents components, std::uint64_t offset,
                                      std::uint64_t length) {
  const FatLookup found = KV_TRY(lookup_file(v, d, components));
  // The requested span is checked against the recorded size before any chain is walked.
  if (!span_within(offset, length, found.size))
    return fail(fat_error(ErrorCategory::Io, format_text("read past end of '{}' (offset {}, length {}, size {})",
                                                         join_path_components(components), offset, length, found.size)));
  return found;
}

Status fat_read_file_at(const FatVolume& v, Device& d, PathComponents components, std::uint64_t offset,
                        std::span<std::uint8_t> buffer) {
  const FatLookup found = KV_TRY(fat_check_file_span(v, d, components, offset, buffer.size()));
  if (buffer.empty()) return {};
  const std::vector<std::uint32_t> chain = KV_TRY(fat_chain(v, d, found.first_cluster));
  // Example: with 4096-byte clusters, a 10000-byte read at offset 5000 covers chain indices 1 to
  // 3. The first request starts 904 bytes into the cluster at index 1.
  const std::uint64_t first_index = offset / v.cluster_bytes;
  const std::uint64_t last_index = (offset + buffer.size() - 1) / v.cluster_bytes;
  if (last_index >= chain.size()) return fail(chain_short(components));
  std::size_t written = 0;
  std::uint64_t index = first_index;
  while (index <= last_index) {
    // Consecutive clusters are read in one request.
    std::uint64_t run_end = index + 1;
    while (run_end <= last_index && chain[run_end] == chain[run_end - 1] + 1) ++run_end;
    // Only the first run starts inside its cluster. Later runs start on a cluster boundary, and
    // the last one is cut by take.
    const std::uint64_t span_start = index == first_index ? offset - first_index * v.cluster_bytes : 0;
    const std::uint64_t run_bytes = (run_end - index) * v.cluster_bytes - span_start;
    const std::uint64_t take = std::min<std::uint64_t>(run_bytes, buffer.size() - written);
    KV_CHECK(d.read_at(fat_cluster_offset(v, chain[index]) + span_start, buffer.subspan(written, take)));
    written += take;
    index = run_end;
  }
  return {};
}

// Gives one past the furthest device byte the file occupies: the end of its directory slot or the
// end of its last data byte along the chain, whichever is greater.
Result<std::uint64_t> fat_resolve_file(const FatVolume& v, Device& d, PathComponents components) {
  const FatLookup found = KV_TRY(fat_lookup(v, d, components));
  std::uint64_t reach = found.slot_offset + 32;
  if (found.size != 0 && found.first_cluster >= 2) {
    const std::vector<std::uint32_t> chain = KV_TRY(fat_chain(v, d, found.first_cluster));
    std::uint64_t remaining = found.size;
    for (std::uint32_t cluster : chain) {
      if (remaining == 0) break;
      const std::uint64_t take = std::min(remaining, v.cluster_bytes);
      reach = std::max(reach, fat_cluster_offset(v, cluster) + take);
      remaining -= take;
    }
  }
  return reach;
}

// A label slot in the root directory takes precedence over the boot record's field, and both
// readings are kept. A blank name or 'NO NAME' sets no name, but answered_by still records which
// source decided.
Result<FatFacts> read_fat_label(const FatVolume& v, Device& d) {
  std::optional<std::string> directory_label;
  KV_CHECK(scan_directory(v, d, 0, [&](std::uint64_t, std::span<const std::uint8_t, 32> slot) {
    if (slot[0] == 0x00) return Visit::Stop;
    if (slot[0] == 0xE5) return Visit::Continue;
    const std::uint8_t attribute = slot[11];
    // A slot with bit 0x08 counts as a label unless all four low attribute bits are set, the
    // combination long-name slots use.
    if ((attribute & 0x08) && (attribute & 0x0F) != 0x0F) {
      directory_label = fat_label_text(slot.first<11>());
      return Visit::Stop;
    }
    return Visit::Continue;
  }));
  FatFacts facts;
  const std::optional<std::string>& deciding = directory_label ? directory_label : v.label;
  if (directory_label)
    facts.label.answered_by = "root-directory-entry";
  else if (v.label)
    facts.label.answered_by = "boot-record-field";
  if (deciding && !deciding->empty() && *deciding != "NO NAME") facts.label.name = *deciding;
  facts.label.readings = {LabelReading{"root-directory-entry", directory_label},
                          LabelReading{"boot-record-field", v.label}};
  // Cylinders are reported only when the total divides evenly by sectors per track times heads.
  // For example, 2880 / (18 × 2) gives 80.
  const std::uint64_t track_product = v.sectors_per_track * v.heads;
  if (track_product != 0 && v.total_sectors % track_product == 0) facts.cylinders = v.total_sectors / track_product;
  facts.cluster_bytes = v.cluster_bytes;
  facts.cluster_count = v.cluster_count;
  if (v.sectors_per_track) facts.sectors_per_track = v.sectors_per_track;
  if (v.heads) facts.heads = v.heads;
  facts.is_fat16 = v.is_fat16;
  return facts;
}

}  // namespace kolvatine
