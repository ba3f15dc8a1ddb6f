/*
 * Reads a CP/M 2.2 volume whose geometry comes from a declared layout rather than from the disk.
 * cpm_open_declared checks the layout, loads the whole device into memory, puts each track's
 * sectors into logical order, decodes every directory slot whose first byte is a user number from
 * 0 to 15, and merges slots by user and name into CpmFile records in extent order, noting the
 * first gap. The resulting CpmCatalog owns that image and file list. Both stat and read_file look
 * a name up without regard to user or ASCII case, and read_file copies each file's blocks up to
 * its record count.
 */
#include "filesystem/cpm.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "common/ascii.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kFormat = "cpm";

// Every refusal from this reader is tagged with the format name "cpm".
Error refusal(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, kFormat, std::move(reason));
}

// True when each position j maps to j, so deskewing would change nothing and the raw image can be
// used as it is. An empty map also counts as identity, but cpm_check_layout refuses one before
// this runs.
bool is_identity(const std::vector<std::uint32_t>& map) {
  for (std::size_t j = 0; j < map.size(); ++j)
    if (map[j] != j) return false;
  return true;
}

// Masks off bit 7 of each byte, where CP/M keeps attribute flags in the type field, then drops
// trailing spaces and the tab to carriage-return controls. An all-blank field becomes empty.
std::string trimmed_field(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(p[i] & 0x7F));
  while (!out.empty() && (out.back() == ' ' || (out.back() >= '\t' && out.back() <= '\r'))) out.pop_back();
  return out;
}

// One raw 32-byte directory slot. Several slots with the same user and name make up one CpmFile.
struct DirectoryEntry {
  std::uint8_t user = 0;
  std::string name;
  std::uint32_t extent = 0;
  std::uint32_t records = 0;
  std::vector<std::uint32_t> blocks;  // non-zero pointers, in order
  bool read_only = false;
  bool system = false;
  bool archived = false;
};

// Slot layout: byte 0 is the user, bytes 1-8 the name, bytes 9-11 the type with attribute flags in
// their top bits, bytes 12 and 14 the low and high extent bytes, byte 15 this extent's record
// count, and bytes 16-31 the block pointers.
DirectoryEntry decode_entry(const std::uint8_t* p, bool wide_pointers) {
  DirectoryEntry e;
  e.user = p[0];
  const std::string name = trimmed_field(p + 1, 8);
  const std::string type = trimmed_field(p + 9, 3);
  e.name = type.empty() ? name : format_text("{}.{}", name, type);
  e.read_only = (p[9] & 0x80) != 0;
  e.system = (p[10] & 0x80) != 0;
  e.archived = (p[11] & 0x80) != 0;
  // The high byte counts in steps of 32: p[14] = 1 and p[12] = 3 give extent 35.
  e.extent = (std::uint32_t{p[14]} << 5) | p[12];
  e.records = p[15];
  // Volumes of more than 256 blocks use eight little-endian 16-bit pointers, and others use
  // sixteen single bytes. Zero marks an unused pointer, so block 0, which begins at the directory,
  // is never listed.
  if (wide_pointers) {
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t block = load_le16(p + 16 + 2 * i);
      if (block != 0) e.blocks.push_back(block);
    }
  } else {
    for (int i = 0; i < 16; ++i)
      if (p[16 + i] != 0) e.blocks.push_back(p[16 + i]);
  }
  return e;
}

// Joins the set flags in R/O, SYS, ARC order, giving for example "R/O SYS". With no flag set it
// reports "DIR R/W".
std::string attribute_text(const CpmFile& file) {
  std::string out;
  auto add = [&](bool set, const char* word) {
    if (!set) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
  };
  add(file.read_only, "R/O");
  add(file.system, "SYS");
  add(file.archived, "ARC");
  return out.empty() ? "DIR R/W" : out;
}

std::string map_text(const std::vector<std::uint32_t>& map) {
  std::string out = "[";
  for (std::size_t j = 0; j < map.size(); ++j) {
    if (j) out += ", ";
    out += format_text("{}", map[j]);
  }
  return out + "]";
}

}  // namespace

// Every extent before the last is taken as full. Three extents with 40 records in the last give 2
// * 128 + 40 = 296 records, or 37888 bytes. No extents means no records.
std::uint64_t CpmFile::records() const {
  if (extents == 0) return 0;
  return std::uint64_t{extents - 1} * CPM_RECORDS_PER_EXTENT + last_extent_records;
}

// Runs before any arithmetic in cpm_open_declared and cpm_deskew, which divide by the track length
// and by the sector count that these checks make non-zero.
Status cpm_check_layout(const Dpb& dpb) {
  auto refuse = [](std::string reason) { return fail(refusal(ErrorCategory::InvalidImage, std::move(reason))); };
  const std::uint32_t b = dpb.block_bytes;
  // A power of two has exactly one bit set, so b & (b - 1) is zero only then. 2048 passes, while
  // 3072 leaves 2048 and is refused.
  if (b < 1024 || b > 16384 || (b & (b - 1)) != 0)
    return refuse(format_text("the declared layout states an allocation block of {} bytes; CP/M 2.2 admits 1024, 2048, "
                              "4096, 8192 and 16384 and nothing between them",
                              b));
  if (dpb.directory_entries == 0) return refuse("the declared layout states a directory of no entries, which no CP/M volume has");
  if (dpb.blocks == 0) return refuse("the declared layout states a volume of no allocation blocks");
  if (dpb.track_bytes == 0 || dpb.records_per_track == 0)
    return refuse("the declared layout states a track of no length, so the reserved tracks reach no offset");
  if (dpb.skew.empty())
    return refuse("the declared layout states no sector map; a track of no sectors cannot be walked, and an unskewed "
                  "family declares the identity map rather than nothing");
  if (dpb.track_bytes % dpb.skew.size() != 0)
    return refuse(format_text("the declared layout puts {} sectors in a track of {} bytes, which do not divide",
                              dpb.skew.size(), dpb.track_bytes));
  // Each map value must be a distinct sector index below the map's length. With as many values as
  // slots, that makes the map a permutation.
  std::vector<bool> seen(dpb.skew.size(), false);
  for (std::uint32_t position : dpb.skew) {
    if (position >= seen.size() || seen[position])
      return refuse("the declared sector map is not a permutation of the track's sectors: it either repeats one or "
                    "reaches past the track, and either way some sector would be read twice and another never");
    seen[position] = true;
  }
  return {};
}

// Logical sector j of each track is copied from physical sector skew[j]. With a 2560-byte track
// and a 10-entry map, sectors are 256 bytes, and skew[1] = 3 fills bytes 256..511 of the track
// from bytes 768..1023. Reserved tracks are rearranged too, and the output has the input's length.
std::vector<std::uint8_t> cpm_deskew(std::span<const std::uint8_t> image, const Dpb& dpb) {
  std::vector<std::uint8_t> out(image.size(), 0);
  const std::uint64_t track = dpb.track_bytes;
  const std::uint64_t sector = track / dpb.skew.size();
  for (std::uint64_t start = 0; start < image.size(); start += track) {
    const std::uint64_t held = std::min<std::uint64_t>(track, image.size() - start);
    for (std::size_t j = 0; j < dpb.skew.size(); ++j) {
      const std::uint64_t from = std::uint64_t{dpb.skew[j]} * sector;
      const std::uint64_t to = j * sector;
      // A short last track leaves the sectors it does not hold zero.
      if (!span_within(from, sector, held) || !span_within(to, sector, held)) continue;
      std::memcpy(out.data() + start + to, image.data() + start + from, sector);
    }
  }
  return out;
}

// The size is a whole number of 128-byte records, since the directory states records only. The
// attribute flags are given both joined and one by one.
Entry cpm_entry_of(const CpmFile& file) {
  Entry entry;
  entry.name = file.name;
  entry.kind = EntryKind::File;
  entry.size_bytes = file.size_bytes();
  auto truth = [](bool v) { return v ? "true" : "false"; };
  entry.declared = {
      entry_fact("user", format_text("{}", file.user)),
      entry_fact("size-records", format_text("{}", file.records())),
      entry_fact("extents", format_text("{}", file.extents)),
      entry_fact("attributes", attribute_text(file)),
      entry_fact("read-only", truth(file.read_only)),
      entry_fact("system", truth(file.system)),
      entry_fact("archived", truth(file.archived)),
  };
  return entry;
}

std::string CpmCatalog::debug_form() const {
  std::string files = "[";
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const CpmFile& f = files_[i];
    if (i) files += ", ";
    files += format_text(
        "CpmFile {{ user: {}, name: \"{}\", blocks: {}, last_extent_records: {}, extents: {}, read_only: {}, "
        "system: {}, archived: {} }}",
        f.user, f.name, map_text(f.blocks), f.last_extent_records, f.extents, f.read_only, f.system, f.archived);
  }
  files += "]";
  return format_text(
      "CpmCatalog {{ image: <{} bytes>, dpb: Dpb {{ records_per_track: {}, block_bytes: {}, blocks: {}, "
      "directory_entries: {}, reserved_tracks: {}, track_bytes: {}, skew: {} }}, declared_as: \"{}\", files: {}, "
      "evidence: {} lines }}",
      image_.size(), dpb_.records_per_track, dpb_.block_bytes, dpb_.blocks, dpb_.directory_entries,
      dpb_.reserved_tracks, dpb_.track_bytes, map_text(dpb_.skew), declared_as_, files, evidence_.size());
}

// A linear scan that returns the first file in files_ order. The user number takes no part, so
// when two users hold the same name only the earlier file is reachable.
const CpmFile* CpmCatalog::find(std::string_view path) const {
  for (const CpmFile& file : files_)
    if (ascii_equal_ignoring_case(file.name, path)) return &file;
  return nullptr;
}

// The namespace is flat: a path that check_flat_root rejects fails here, and otherwise every file
// is listed.
Result<std::vector<Entry>> CpmCatalog::entries(std::string_view path) {
  KV_CHECK(check_flat_root(path, kFormat, "the CP/M directory"));
  std::vector<Entry> out;
  out.reserve(files_.size());
  for (const CpmFile& file : files_) out.push_back(cpm_entry_of(file));
  return out;
}

// An unknown name gives an empty answer, not an error. Unlike entries, this does not check that
// the path is flat.
Result<std::optional<Entry>> CpmCatalog::stat(std::string_view path) {
  const CpmFile* file = find(path);
  if (!file) return std::optional<Entry>();
  return std::optional<Entry>(cpm_entry_of(*file));
}

Result<std::vector<std::uint8_t>> CpmCatalog::read_file(std::string_view path) {
  const CpmFile* file = find(path);
  if (!file)
    return fail(refusal(ErrorCategory::NotFound, format_text("'{}' is not in the directory this layout reads", path)));
  // A gap in the extents refuses the whole file rather than returning its bytes up to the gap.
  if (file->missing_extent)
    return fail(refusal(ErrorCategory::Unavailable,
                        format_text("'{}' has no directory entry for its extent {}, so every byte after it would be "
                                    "read at a wrong position: the directory is short of its own file, and nothing is "
                                    "filled in",
                                    path, *file->missing_extent)));
  const std::uint64_t records = file->records();
  // Block numbers count from the start of the directory, not the volume. With two reserved
  // 2560-byte tracks the directory is at 5120, and block 3 of 1024 bytes spans 8192..9216.
  const std::uint64_t directory_offset = std::uint64_t{dpb_.reserved_tracks} * dpb_.track_bytes;
  const std::uint64_t records_per_block = dpb_.block_bytes / CPM_RECORD_BYTES;
  // The directory holds at most a few thousand entries of 128 records, so this stays small.
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(records * CPM_RECORD_BYTES, image_.size())));
  std::uint64_t covered = 0;
  for (std::uint32_t pointer : file->blocks) {
    // Pointers beyond what the record count needs are ignored.
    if (covered >= records) break;
    const std::uint64_t start = directory_offset + std::uint64_t{pointer} * dpb_.block_bytes;
    const std::uint64_t end = start + dpb_.block_bytes;
    if (end > image_.size())
      return fail(refusal(ErrorCategory::Unavailable,
                          format_text("'{}' reaches allocation block {}, which the declared '{}' layout places at "
                                      "{}..{} and the artifact ends at {}: the file runs past what this volume holds",
                                      path, pointer, declared_as_, start, end, image_.size())));
    // The last block used gives only the records that remain. 300 records at 8 records per block
    // take 37 whole blocks and 4 records from the 38th.
    const std::uint64_t take = std::min(records_per_block, records - covered);
    out.insert(out.end(), image_.begin() + static_cast<std::ptrdiff_t>(start),
               image_.begin() + static_cast<std::ptrdiff_t>(start + take * CPM_RECORD_BYTES));
    covered += take;
  }
  // Reached when the pointers run out before the stated records are covered.
  if (covered < records)
    return fail(refusal(ErrorCategory::Unavailable,
                        format_text("'{}' states {} records and its extents claim blocks for only {}: the directory is "
                                    "short of its own file, and nothing is filled in",
                                    path, records, covered)));
  return out;
}

// Order matters here. The layout is checked before its fields are divided or multiplied, the
// length is bounded before the whole device is allocated, and the directory's end is checked
// against the length before any slot is read from the image.
Result<std::unique_ptr<CpmCatalog>> cpm_open_declared(const CpmLayout& layout, Device& device) {
  const Dpb& dpb = layout.dpb;
  KV_CHECK(cpm_check_layout(dpb));
  const std::uint64_t length = device.len();
  // Checked before anything is allocated: the whole volume is held in memory.
  if (length > CPM_EXTENT_LIMIT)
    return fail(refusal(ErrorCategory::Unsupported, format_text("this extent is {} bytes and the CP/M reader is bounded to {}",
                                                                length, CPM_EXTENT_LIMIT)));
  // Overflow in either product or in their sum leaves directory_end empty, and the layout is
  // refused.
  const std::optional<std::uint64_t> directory_offset =
      checked_mul<std::uint64_t>(dpb.reserved_tracks, dpb.track_bytes);
  const std::optional<std::uint64_t> directory_bytes =
      checked_mul<std::uint64_t>(dpb.directory_entries, CPM_ENTRY_BYTES);
  const std::optional<std::uint64_t> directory_end =
      directory_offset && directory_bytes ? checked_add(*directory_offset, *directory_bytes) : std::nullopt;
  if (!directory_end)
    return fail(refusal(ErrorCategory::InvalidImage, "the declared directory runs past what an offset holds"));
  if (*directory_end > length)
    return fail(refusal(ErrorCategory::InvalidImage,
                        format_text("the declared layout puts {} directory entries at offset {}, ending at {}, and the "
                                    "extent holds {} bytes: the layout and the artifact do not describe the same volume",
                                    dpb.directory_entries, *directory_offset, *directory_end, length)));

  // The whole device is read once. Every later read of directory or file data comes from this
  // buffer.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(length));
  KV_CHECK(device.read_at(0, raw));
  const bool identity = is_identity(dpb.skew);
  // An identity map moves the buffer into place. Any other map produces a rearranged copy.
  std::vector<std::uint8_t> image = identity ? std::move(raw) : cpm_deskew(raw, dpb);

  // Single-byte pointers reach block 255 at most, so a volume of 257 or more blocks needs 16-bit
  // pointers.
  const bool wide_pointers = dpb.blocks > 256;
  std::vector<DirectoryEntry> decoded;
  for (std::uint32_t i = 0; i < dpb.directory_entries; ++i) {
    const std::uint8_t* p = image.data() + *directory_offset + std::uint64_t{i} * CPM_ENTRY_BYTES;
    // A first byte above 15 is not a user number, so that slot is not part of any file.
    if (p[0] > 15) continue;
    decoded.push_back(decode_entry(p, wide_pointers));
  }
  // A stable sort by extent keeps directory order among equal extents. Each file's entries are
  // then merged in extent order and its blocks appended in file order, and the gap check below
  // relies on this.
  std::stable_sort(decoded.begin(), decoded.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.extent < b.extent; });

  std::vector<CpmFile> files;
  // Maps user and name to an index into files rather than a pointer, since push_back may move the
  // vector's elements.
  std::map<std::pair<std::uint8_t, std::string>, std::size_t> by_name;
  for (DirectoryEntry& e : decoded) {
    if (e.name.empty())
      return fail(refusal(ErrorCategory::InvalidImage,
                          "a directory entry in use states no name at all, which the declared layout cannot have read "
                          "correctly"));
    for (std::uint32_t block : e.blocks)
      if (block >= dpb.blocks)
        return fail(refusal(ErrorCategory::InvalidImage,
                            format_text("'{}' claims allocation block {} and the declared layout states {} of them: "
                                        "the layout and the artifact do not describe the same volume",
                                        e.name, block, dpb.blocks)));
    // A new (user, name) pair starts a CpmFile from this entry. A known pair appends its blocks,
    // counts one more extent, and takes this entry's record count as the last extent's.
    const auto [same, fresh] = by_name.try_emplace({e.user, e.name}, files.size());
    CpmFile* file = nullptr;
    if (!fresh) {
      file = &files[same->second];
      file->blocks.insert(file->blocks.end(), e.blocks.begin(), e.blocks.end());
      file->extents += 1;
      file->last_extent_records = e.records;
    } else {
      files.push_back(CpmFile{e.user, std::move(e.name), std::move(e.blocks), e.records, 1, e.read_only, e.system,
                              e.archived, std::nullopt, 0});
      file = &files.back();
    }
    // Entries arrive in ascending extent order, so a number above the next expected one is a gap.
    if (e.extent > file->next_extent && !file->missing_extent) file->missing_extent = file->next_extent;
    file->next_extent = std::max(file->next_extent, e.extent + 1);
  }

  // Six lines, in this order, explain how the volume was read. evidence() returns them unchanged.
  std::vector<std::string> evidence;
  evidence.push_back(
      format_text("read against the declared '{}' layout, which the volume itself does not record", layout.id));
  evidence.push_back(format_text("{} reserved track(s) of {} bytes place the directory at offset {}",
                                 dpb.reserved_tracks, dpb.track_bytes, *directory_offset));
  evidence.push_back(format_text("{} directory entries over an allocation block of {} bytes, addressed by {}-bit "
                                 "pointers across {} blocks",
                                 dpb.directory_entries, dpb.block_bytes, wide_pointers ? 16 : 8, dpb.blocks));
  evidence.push_back(identity ? std::string("the declared sector map is the identity, so the artifact is already in "
                                            "CP/M's logical record order")
                              : format_text("the {}-sector track is skewed, so the artifact was put into CP/M's "
                                            "logical record order before anything was read from it: {}",
                                            dpb.skew.size(), map_text(dpb.skew)));
  evidence.push_back(format_text("{} file(s) assembled from {} extent(s)", files.size(), decoded.size()));
  evidence.push_back(format_text("{}: {}", layout.name, layout.declaration));
  return std::make_unique<CpmCatalog>(std::move(image), dpb, std::string(layout.id), std::move(files),
                                      std::move(evidence));
}

}  // namespace kolvatine
