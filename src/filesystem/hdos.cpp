/*
 * Reads an HDOS volume image. hdos_open loads the whole device into memory, checks the label
 * sector with hdos_label, and walks the directory's linked two-sector blocks to build the file
 * list. It sizes each file from its chain in the group reservation table (GRT). HdosCatalog then
 * answers listings and lookups from that list, while read_file parses the label again, walks to
 * the first matching slot and joins the sectors of its group chain. Out-of-range sectors and
 * broken group chains are refused as invalid images.
 */
#include "filesystem/hdos.hpp"

#include <array>
#include <cstring>

#include "common/ascii.hpp"
#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kFormat = "hdos";
constexpr std::uint64_t kLabelOffset = std::uint64_t{HDOS_LABEL_SECTOR} * HDOS_SECTOR_BYTES;
constexpr std::uint64_t kLabelEnd = kLabelOffset + HDOS_SECTOR_BYTES;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Errors raised by this reader pass through here, so they carry the format name.
Error refusal(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, kFormat, std::move(reason));
}

Error sector_out_of_range() { return refusal(ErrorCategory::InvalidImage, "sector reference out of range"); }

Error corrupt_chain(std::string_view display_name) {
  return refusal(ErrorCategory::InvalidImage, format_text("corrupt GRT chain for file {}", display_name));
}

// One occupied directory slot as the walk hands it over.
struct Slot {
  HdosFile file;
  std::uint8_t first_group = 0;
  std::uint8_t last_group = 0;
  std::uint8_t last_group_sectors = 0;
};

// Slot layout by byte: name at 0-7 and extension at 8-10, each cut at the first NUL; flags at 14;
// first and last group at 16 and 17; sectors used in the last group at 18; and the modification
// date as a little-endian word at 21.
Slot decode_slot(const std::uint8_t* p) {
  Slot slot;
  slot.file.name = cstr_name(std::span<const std::uint8_t>(p, 8));
  slot.file.extension = cstr_name(std::span<const std::uint8_t>(p + 8, 3));
  slot.file.flags = p[14];
  slot.first_group = p[16];
  slot.last_group = p[17];
  slot.last_group_sectors = p[18];
  slot.file.modified_date = load_le16(p + 21);
  return slot;
}

enum class Walk { Next, Stop };

// Visits every occupied slot of the directory chain in order. The chain is trusted for at most
// HDOS_DIRECTORY_BLOCK_LIMIT blocks, which also ends a chain that links back into itself.
template <class Visit>
Status walk_directory(std::span<const std::uint8_t> image, const HdosLabel& label, Visit&& visit) {
  std::uint32_t sector = label.directory_sector;
  std::uint32_t blocks_read = 0;
  while (sector != 0) {
    // The block is two sectors; the label check made the image hold every sector of the volume.
    if (sector >= label.volume_sectors || sector + 1 >= label.volume_sectors) return fail(sector_out_of_range());
    const std::uint8_t* block = image.data() + std::uint64_t{sector} * HDOS_SECTOR_BYTES;
    for (std::uint32_t i = 0; i < HDOS_ENTRIES_PER_BLOCK; ++i) {
      const std::uint8_t* p = block + i * HDOS_ENTRY_BYTES;
      // 0xFF marks a free slot, which is skipped; 0xFE ends the whole directory, including any
      // later blocks.
      if (p[0] == 0xFF) continue;
      if (p[0] == 0xFE) return {};
      const Walk next = KV_TRY(visit(decode_slot(p)));
      if (next == Walk::Stop) return {};
    }
    // The link to the next block's sector sits in the block's last two bytes. A link of 0 ends the
    // chain, and reaching the block limit ends the walk quietly rather than failing.
    const std::uint16_t link = load_le16(block + 510);
    if (link == 0) return {};
    if (++blocks_read >= HDOS_DIRECTORY_BLOCK_LIMIT) return {};
    sector = link;
  }
  return {};
}

std::span<const std::uint8_t> grt_of(std::span<const std::uint8_t> image, const HdosLabel& label) {
  return image.subspan(std::uint64_t{label.grt_sector} * HDOS_SECTOR_BYTES, HDOS_SECTOR_BYTES);
}

// The number of GRT links from the first group to the last; a chain that leaves the volume's
// groups or does not reach its last group within as many links as there are groups is corrupt.
Result<std::uint32_t> chain_steps(std::span<const std::uint8_t> grt, const HdosLabel& label, const Slot& slot) {
  // Example: first group 5, GRT[5] = 9, GRT[9] = 12 and last group 12 take 2 steps. With 4 sectors
  // per group and 3 in the last group, hdos_open then sizes the file at 2*4 + 3 = 11 sectors. A
  // file held in one group takes 0 steps.
  if (slot.first_group == slot.last_group) return 0u;
  const std::uint32_t groups = label.groups();
  std::uint32_t group = slot.first_group;
  std::uint32_t steps = 0;
  while (true) {
    if (group >= groups) return fail(corrupt_chain(slot.file.display_name()));
    group = grt[group];
    ++steps;
    if (group == slot.last_group) return steps;
    if (steps >= groups) return fail(corrupt_chain(slot.file.display_name()));
  }
}

Result<std::vector<std::uint8_t>> read_chain(std::span<const std::uint8_t> image, const HdosLabel& label,
                                             const Slot& slot) {
  const std::span<const std::uint8_t> grt = grt_of(image, label);
  const std::uint32_t groups = label.groups();
  std::vector<std::uint8_t> out;
  std::uint32_t group = slot.first_group;
  std::uint32_t steps = 0;
  while (true) {
    if (group >= groups) return fail(corrupt_chain(slot.file.display_name()));
    const bool last = group == slot.last_group;
    // Full groups contribute sectors_per_group sectors, and the last group only
    // last_group_sectors. Sector numbers are group * sectors_per_group + k, so group 3 with 4
    // sectors per group starts at sector 12.
    const std::uint32_t count = last ? slot.last_group_sectors : label.sectors_per_group;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t sector = group * label.sectors_per_group + k;
      if (sector >= label.volume_sectors) return fail(sector_out_of_range());
      const auto bytes = image.subspan(std::uint64_t{sector} * HDOS_SECTOR_BYTES, HDOS_SECTOR_BYTES);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (last) return out;
    group = grt[group];
    // Bounds the links followed by the number of groups, so a chain that loops fails instead of
    // reading forever.
    if (++steps > groups) return fail(corrupt_chain(slot.file.display_name()));
  }
}

}  // namespace

// For these four version bytes, hdos_label fills in a volume size of 400 sectors and a sector size
// of 256 bytes where the label leaves those fields zero, or 0xFF for the sector size.
bool hdos_early_release_version(std::uint8_t version) {
  return version == 0x00 || version == 0x10 || version == 0x15 || version == 0x16;
}

std::string HdosFile::display_name() const { return extension.empty() ? name : format_text("{}.{}", name, extension); }

std::string HdosFile::debug_form() const {
  return format_text("HdosFile {{ name: {:?}, extension: {:?}, size_sectors: {}, modified_date: {}, flags: {} }}", name,
                     extension, size_sectors, modified_date, flags);
}

// length is the device length and image the bytes read; both must cover the label sector and,
// later, the whole volume. Only 2, 4 or 8 sectors per group and volumes of 400, 800 or 1600
// sectors are accepted, and the sector size must equal HDOS_SECTOR_BYTES.
Result<HdosLabel> hdos_label(std::span<const std::uint8_t> image, std::uint64_t length) {
  if (length < kLabelEnd || image.size() < kLabelEnd)
    return fail(refusal(ErrorCategory::InvalidImage, "image too small for HDOS label sector"));
  const std::uint8_t* p = image.data() + kLabelOffset;
  HdosLabel label;
  label.directory_sector = load_le16(p + 3);
  label.grt_sector = load_le16(p + 5);
  label.sectors_per_group = p[7];
  label.version = p[9];
  std::uint16_t volume_sectors = load_le16(p + 12);
  std::uint16_t sector_bytes = load_le16(p + 14);
  if (label.sectors_per_group != 2 && label.sectors_per_group != 4 && label.sectors_per_group != 8)
    return fail(refusal(ErrorCategory::InvalidImage, "unsupported sectors-per-group in HDOS label"));
  if (hdos_early_release_version(label.version)) {
    if (volume_sectors == 0) volume_sectors = 400;
    if (sector_bytes == 0 || sector_bytes == 0xFF) sector_bytes = 256;
  }
  if (volume_sectors != 400 && volume_sectors != 800 && volume_sectors != 1600)
    return fail(refusal(ErrorCategory::Unsupported, "unsupported HDOS volume size"));
  if (sector_bytes != HDOS_SECTOR_BYTES) return fail(refusal(ErrorCategory::Unsupported, "unsupported HDOS sector size"));
  const std::uint64_t volume_bytes = std::uint64_t{volume_sectors} * HDOS_SECTOR_BYTES;
  if (length < volume_bytes || image.size() < volume_bytes)
    return fail(refusal(ErrorCategory::InvalidImage, "image shorter than HDOS volume size"));
  // Keeping these two sectors inside the volume, which the image was just shown to hold, lets
  // grt_of slice the image directly.
  if (label.directory_sector >= volume_sectors || label.grt_sector >= volume_sectors)
    return fail(refusal(ErrorCategory::InvalidImage, "directory or GRT sector out of range"));
  label.volume_sectors = volume_sectors;
  return label;
}

// Reads Latin-1 bytes up to the first NUL and emits UTF-8. Each byte from 0x80 up becomes two
// bytes, so 0xE9 becomes 0xC3 0xA9.
std::string cstr_name(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    // Latin-1: each byte is the code point of the same value.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The stored word holds the day in bits 0-4, the month in bits 5-8 and the year in bits 9-15. The
// year field prints as two digits, offset by 70 and wrapping at 100, so field 10 prints 80 and
// field 35 prints 05. A zero word, day 0 or a month outside 1-12 prints No-Date.
std::string hdos_date_text(std::uint16_t stored) {
  const unsigned day = stored & 0x1F;
  const unsigned month = (stored >> 5) & 0x0F;
  const unsigned year = stored >> 9;
  if (stored == 0 || day == 0 || month < 1 || month > 12) return "No-Date";
  const unsigned two_digit = year < 30 ? year + 70 : year - 30;
  return format_text("{:02}-{}-{:02}", day, kMonths[month - 1], two_digit);
}

// Only the top four bits are named; 0xA0 gives SW, and the lower bits are ignored.
std::string hdos_flag_letters(std::uint8_t flags) {
  std::string out;
  if (flags & 0x80) out.push_back('S');
  if (flags & 0x40) out.push_back('L');
  if (flags & 0x20) out.push_back('W');
  if (flags & 0x10) out.push_back('C');
  return out;
}

// The byte size counts whole sectors, and the raw date and flags sit beside their decoded forms.
Entry hdos_entry_facts(const HdosFile& file) {
  Entry entry;
  entry.name = file.display_name();
  entry.kind = EntryKind::File;
  entry.size_bytes = std::uint64_t{file.size_sectors} * HDOS_SECTOR_BYTES;
  entry.declared = {
      entry_fact("size-sectors", format_text("{}", file.size_sectors)),
      entry_fact("modified-date", hdos_date_text(file.modified_date)),
      entry_fact("modified-date-raw", format_text("{}", file.modified_date)),
      entry_fact("flags", hdos_flag_letters(file.flags)),
      entry_fact("flags-raw", format_text("{}", file.flags)),
  };
  return entry;
}

std::string HdosCatalog::debug_form() const {
  std::string files = "[";
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (i) files += ", ";
    files += files_[i].debug_form();
  }
  files += "]";
  return format_text("HdosCatalog {{ image: <{} bytes>, files: {} }}", image_.size(), files);
}

// Lists every file from the list built at open; check_flat_root decides which paths are accepted.
Result<std::vector<Entry>> HdosCatalog::entries(std::string_view path) {
  KV_CHECK(check_flat_root(path, kFormat, "the HDOS catalog"));
  std::vector<Entry> out;
  out.reserve(files_.size());
  for (const HdosFile& file : files_) out.push_back(hdos_entry_facts(file));
  return out;
}

// Matches the display name, ignoring ASCII case. The first match wins, and no match gives an empty
// result rather than an error.
Result<std::optional<Entry>> HdosCatalog::stat(std::string_view path) {
  for (const HdosFile& file : files_)
    if (ascii_equal_ignoring_case(file.display_name(), path)) return std::optional<Entry>(hdos_entry_facts(file));
  return std::optional<Entry>();
}

Result<std::vector<std::uint8_t>> HdosCatalog::read_file(std::string_view path) {
  // The label is parsed again from the held image, and the walk stops at the first name that
  // matches ignoring case.
  const HdosLabel label = KV_TRY(hdos_label(image_, image_.size()));
  std::optional<Slot> found;
  KV_CHECK(walk_directory(image_, label, [&](Slot&& slot) -> Result<Walk> {
    if (!ascii_equal_ignoring_case(slot.file.display_name(), path)) return Walk::Next;
    found = std::move(slot);
    return Walk::Stop;
  }));
  if (!found) return fail(refusal(ErrorCategory::NotFound, format_text("file '{}' not found", path)));
  return read_chain(image_, label, *found);
}

Result<std::vector<std::string>> HdosCatalog::evidence() {
  Result<HdosLabel> label = hdos_label(image_, image_.size());
  // A label that fails to parse gives no evidence lines rather than an error.
  if (!label) return std::vector<std::string>();
  std::vector<std::string> lines;
  lines.push_back(format_text("the volume label carries the initializer version byte {:#04x}, reported as recorded: no "
                              "verified mapping from this byte onto an HDOS release number is claimed here",
                              unsigned{label->version}));
  lines.push_back(hdos_early_release_version(label->version)
                      ? "it is one of the bytes whose labels leave the volume and sector sizes unwritten, so those two "
                        "were supplied by the early-release convention rather than read"
                      : "the label states its own volume and sector sizes, and both were read from it rather than "
                        "supplied");
  lines.push_back(format_text("{} sectors of {} bytes in groups of {}, with the directory at sector {} and the group "
                              "reservation table at {}",
                              label->volume_sectors, HDOS_SECTOR_BYTES, unsigned{label->sectors_per_group},
                              label->directory_sector, label->grt_sector));
  return lines;
}

Result<std::unique_ptr<HdosCatalog>> hdos_open(Device& device) {
  const std::uint64_t length = device.len();
  // Checked before anything is allocated: the whole volume is held in memory.
  if (length > HDOS_EXTENT_LIMIT)
    return fail(refusal(ErrorCategory::Unsupported,
                        format_text("this extent is {} bytes and the HDOS reader is bounded to {}", length,
                                    HDOS_EXTENT_LIMIT)));
  std::vector<std::uint8_t> image(static_cast<std::size_t>(length));
  KV_CHECK(device.read_at(0, image));
  const HdosLabel label = KV_TRY(hdos_label(image, length));
  const std::span<const std::uint8_t> grt = grt_of(image, label);
  std::vector<HdosFile> files;
  // A broken chain in any listed file fails the whole open; size_sectors is computed here because
  // the slot does not record it.
  KV_CHECK(walk_directory(image, label, [&](Slot&& slot) -> Result<Walk> {
    const std::uint32_t steps = KV_TRY(chain_steps(grt, label, slot));
    slot.file.size_sectors = steps * label.sectors_per_group + slot.last_group_sectors;
    files.push_back(std::move(slot.file));
    return Walk::Next;
  }));
  return std::make_unique<HdosCatalog>(std::move(image), std::move(files));
}

}  // namespace kolvatine
