/*
 * Holds the twelve claimed device types in one constant table and answers every question about a
 * type by finding its row. A row ties a device type to its id spelling, display name, provenance
 * sentence, the article it is served, its slot prefix, an optional flux path, an optional MBR or
 * GPT scheme, and whether it is block addressed. The archive receiver has no row. Helpers taking
 * an AttachableDevice treat its empty state as the receiver and answer with the receiver's own
 * texts, while a type that matches no row gets empty texts.
 */
#include "catalog/device_types.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

namespace dt = device_types;

// Sentences are stored as declared; the wide gaps belong to them.
constexpr std::array<DeviceTypeRecord, 12> kDeviceTypes = {{
    {dt::c1541, "c1541", "Commodore 1541",
     "declared from the same published 1541 conventions the drive profile is: a single-surface drive served "
     "soft-sectored 5.25-inch media, with a claimed physical recording path",
     &kArticleFlexible525Soft, "cbmfloppy", "c1541", std::nullopt, false},
    {dt::h17, "h17", "Heathkit H-17 floppy drive",
     "declared from the published H17 conventions the H8D image format is written against: a single-surface "
     "drive served ten-sector hard-sectored 5.25-inch media, the medium's own holes dividing the revolution",
     &kArticleFlexible525Hard10, "heathfloppy", std::nullopt, std::nullopt, false},
    {dt::h37, "h37", "Heathkit H-37 floppy drive",
     "declared from the published H37 conventions: the soft-sectored Heathkit controller, served the same "
     "5.25-inch soft-sectored article a 1541 is and recording it in its own discipline \u2014 which is why a 1541 "
     "refuses an H37 disk it could physically hold but never serve",
     &kArticleFlexible525Soft, "heathfloppy", "heath-h17-1-soft", std::nullopt, false},
    {dt::h37_dd48, "h37-dd48", "Heathkit H-37 floppy drive, single-sided unit at double density",
     "measured from a recording of the configuration rather than declared                  from convention: the "
     "soft-sectored controller driving the                  single-sided 48 TPI unit at double density, which "
     "the published                  descriptions do not enumerate separately and which an artifact showed     "
     "             to exist",
     &kArticleFlexible525Soft, "heathfloppy", "heath-h17-1-soft-dd", std::nullopt, false},
    {dt::h37_dd, "h37-dd", "Heathkit H-37 floppy drive, double-density unit",
     "declared from the published H37 conventions and Heath's own drive                  descriptions: the "
     "soft-sectored controller driving the double-sided                  96 TPI unit, recording double density "
     "on the same 5.25-inch                  soft-sectored article the single-density unit takes",
     &kArticleFlexible525Soft, "heathfloppy", "heath-h17-4-soft", std::nullopt, false},
    {dt::pc_35_hd, "pc-3.5-hd", "PC 3.5-inch high-density floppy drive",
     "declared from the PC floppy controller's published high-density conventions: a two-head drive served "
     "3.5-inch high-density media and recording it at 500 kbit/s MFM, confirmed against an IBM PC DOS 7 "
     "distribution disk",
     &kArticleFlexible35Hd, "pcfloppy", "pc-3.5-hd", std::nullopt, false},
    {dt::pc_525_hd, "pc-5.25-hd", "PC 5.25-inch high-density floppy drive",
     "declared from the PC AT floppy controller's published high-density conventions: a two-head drive served "
     "5.25-inch high-density media and recording it at 500 kbit/s MFM over a 360 RPM revolution",
     &kArticleFlexible525Hd, "pcfloppy", "pc-5.25-hd", std::nullopt, false},
    {dt::sector_floppy, "sector-floppy", "sector floppy drive",
     "declared from what the granularity rule leaves when no product class is asserted: sector-addressed "
     "flexible recording with geometry per-media, the geometry arriving as discovered evidence rather than as a "
     "fact of the type",
     &kArticleFlexible525Soft, "floppy", std::nullopt, std::nullopt, false},
    {dt::mbr_sector_hd, "mbr-sector-hd", "MBR sector-addressed hard drive",
     "declared from the published MBR conventions and the CHS command set the scheme grew up on: a drive "
     "addressed by cylinder, head and sector, its partitions laid out under the MBR table its spec carries",
     &kArticleLogicalBlock512, "hdd", std::nullopt, DeviceScheme::Mbr, false},
    {dt::mbr_block_hd, "mbr-block-hd", "MBR block-addressed hard drive",
     "declared from the published MBR conventions over logical block addressing: a drive addressed by block "
     "number, its partitions laid out under the MBR table its spec carries",
     &kArticleLogicalBlock512, "hdd", std::nullopt, DeviceScheme::Mbr, true},
    {dt::gpt_hd, "gpt-hd", "GPT hard drive",
     "declared from the published GPT specification, which defines the scheme over logical block addressing "
     "\u2014 GPT implies block addressing by its own definition, so no sector-addressed sibling exists to "
     "enumerate",
     &kArticleLogicalBlock512, "hdd", std::nullopt, DeviceScheme::Gpt, true},
    {dt::cdrom, "cdrom", "CD-ROM drive",
     "declared from the published compact-disc data conventions the drive's block reads are defined against: a "
     "drive served the pressed 120-millimetre disc, addressing the user data of a data track by logical block, "
     "and reading rather than writing the article it holds",
     &kArticleOptical120Pressed, "cdrom", std::nullopt, std::nullopt, true},
}};

// Joins the twelve ids with ", " in table order for the unknown-type refusal. The receiver
// spelling is not among them, even though parse_attachable_device accepts it.
std::string all_spellings() {
  std::string out;
  for (std::size_t i = 0; i < kDeviceTypes.size(); ++i) {
    if (i != 0) out += ", ";
    out += kDeviceTypes[i].id;
  }
  return out;
}

}  // namespace

// A view of the constant table, which lives for the whole program.
std::span<const DeviceTypeRecord> device_type_records() { return kDeviceTypes; }

// Walks the rows in order and returns the first whose class and index both match. Callers turn
// nullptr into an empty text or, in device_addressing, into "sector".
const DeviceTypeRecord* find_device_type_record(DeviceType type) {
  for (const DeviceTypeRecord& row : kDeviceTypes) {
    // Rows of another class never match, whatever their index.
    if (row.type.device_class != type.device_class) continue;
    // The optical class holds one type, so its class alone names it.
    if (type.klass() == DeviceClass::Optical || row.type.index == type.index) return &row;
  }
  return nullptr;
}

std::string_view device_class_spelling(DeviceClass klass) {
  switch (klass) {
    case DeviceClass::Floppy: return "floppy";
    case DeviceClass::HardDrive: return "hard-drive";
    case DeviceClass::Optical: return "optical";
  }
  // Reached only for a value outside the three classes, which spells as empty.
  return "";
}

std::string_view device_scheme_spelling(DeviceScheme scheme) {
  // Any value other than Gpt spells "mbr".
  return scheme == DeviceScheme::Gpt ? "gpt" : "mbr";
}

Result<DeviceType> parse_device_type(std::string_view text) {
  // Exact, case-sensitive comparison with each row's id, in table order.
  for (const DeviceTypeRecord& row : kDeviceTypes) {
    if (row.id == text) return row.type;
  }
  // The refusal is Unsupported and lists every claimed id.
  return fail_io(ErrorCategory::Unsupported,
                 format_text("no device type named '{}' is claimed; this release claims {}", text, all_spellings()));
}

Result<AttachableDevice> parse_attachable_device(std::string_view text) {
  // The receiver spelling is checked first and yields the empty device; any other text is parsed
  // as a device type.
  if (text == kReceiverSpelling) return AttachableDevice{};
  return AttachableDevice{KV_TRY(parse_device_type(text))};
}

std::string_view device_type_spelling(AttachableDevice device) {
  // The receiver answers its own spelling; a type without a row answers an empty view.
  if (!device) return kReceiverSpelling;
  const DeviceTypeRecord* row = find_device_type_record(*device);
  return row ? row->id : std::string_view{};
}

std::string_view device_type_name(AttachableDevice device) {
  // The same rule as device_type_spelling, applied to display names.
  if (!device) return kReceiverName;
  const DeviceTypeRecord* row = find_device_type_record(*device);
  return row ? row->name : std::string_view{};
}

std::string_view device_bay_prefix(AttachableDevice device) {
  // The same rule again, for slot prefixes; three drive types share "hdd" and four share
  // "heathfloppy".
  if (!device) return kReceiverSlotPrefix;
  const DeviceTypeRecord* row = find_device_type_record(*device);
  return row ? row->slot_prefix : std::string_view{};
}

std::string_view device_article(DeviceType device) {
  const DeviceTypeRecord* row = find_device_type_record(device);
  // Returns the id of the row's article, for example "flexible-3.5-hd" for pc-3.5-hd.
  return row ? row->article->id : std::string_view{};
}

std::string_view device_addressing(DeviceType device) {
  const DeviceTypeRecord* row = find_device_type_record(device);
  // Only mbr-block-hd, gpt-hd and cdrom are block addressed; every other type, including one with
  // no row, reads "sector".
  return row && row->block_addressed ? "block" : "sector";
}

std::vector<AttachableDevice> device_slot_rows() {
  std::vector<AttachableDevice> rows;
  // Twelve types plus the receiver gives 13 rows, reserved up front.
  rows.reserve(kDeviceTypes.size() + 1);
  for (const DeviceTypeRecord& row : kDeviceTypes) rows.emplace_back(row.type);
  // The receiver comes last, after every device type.
  rows.emplace_back(std::nullopt);
  return rows;
}

std::string describe_device_type(AttachableDevice device) {
  // The receiver's description is fixed; a type with no row yields an empty string.
  if (!device) return "archives, which no device recorded";
  const DeviceTypeRecord* row = find_device_type_record(*device);
  if (!row) return {};
  // For pc-3.5-hd this gives "PC 3.5-inch high-density floppy drive (pc-3.5-hd) recordings, on
  // 3.5-inch high-density flexible disk".
  return format_text("{} ({}) recordings, on {}", row->name, row->id, row->article->name);
}

std::vector<DeviceType> accepting_devices(const Article& article) {
  std::vector<DeviceType> out;
  for (const DeviceTypeRecord& row : kDeviceTypes) {
    // same_as compares ids, so a copied Article still matches. flexible-5.25-soft yields c1541,
    // h37, h37-dd48, h37-dd and sector-floppy, in table order; the virtual and authored articles
    // yield none.
    if (row.article->same_as(article)) out.push_back(row.type);
  }
  return out;
}

std::vector<std::string_view> device_type_spellings(std::span<const DeviceType> types) {
  std::vector<std::string_view> out;
  out.reserve(types.size());
  // Each DeviceType converts to a non-empty AttachableDevice, so the receiver spelling never
  // appears in the result.
  for (DeviceType type : types) out.push_back(device_type_spelling(type));
  return out;
}

std::string join_device_type_spellings(std::span<const DeviceType> types, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The separator goes only between items, so an empty span gives an empty string and a single
    // type gives its bare spelling.
    if (i != 0) out += separator;
    out += device_type_spelling(types[i]);
  }
  return out;
}

}  // namespace kolvatine
