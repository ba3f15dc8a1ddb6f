// HDOS volumes built here from the on-disk tables (label sector, group reservation table,
// directory blocks) with files on random group chains, listed and read back; every refusal
// reached by mutating one such volume; the probe and the H8D identification over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/filesystem_recognition.hpp"
#include "filesystem/hdos.hpp"
#include "filesystem/hdos_adapter.hpp"
#include "image/h8d.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::MemoryDevice;

namespace {

// The fixture puts the group reservation table in sector 8 and the label in sector 9. The label
// points to sector 8 through its GRT field.
constexpr std::uint32_t kGrtSector = 8;
constexpr std::uint32_t kLabelSector = 9;

// One file as the fixture wrote it. `groups` is the chain in order, `last_sectors` is how many
// sectors of the final group hold data (1 to the group size), and `content` is exactly what
// read_file must return.
struct FixtureFile {
  std::string name;
  std::string extension;
  std::uint8_t flags = 0;
  std::uint16_t date = 0;
  std::vector<std::uint8_t> groups;  // the chain, first to last
  std::uint8_t last_sectors = 0;
  std::vector<std::uint8_t> content;
  std::string display() const { return extension.empty() ? name : name + "." + extension; }
};

// Lays out an HDOS volume the way the label, the GRT and the directory blocks describe one.
// Sectors 0 to 9 (boot code, GRT, label) are kept out of every group handed to files or blocks.
class HdosDisk {
 public:
  // The image starts zeroed. Groups are capped at 256 because a group number is one byte. A group
  // goes into the free pool only if its first sector lies past the label: with 2 sectors per
  // group, group 5 (sector 10) is the first free group, and with 8 it is group 2 (sector 16).
  HdosDisk(std::uint16_t volume_sectors, std::uint8_t sectors_per_group, std::uint64_t seed)
      : volume_sectors_(volume_sectors), spg_(sectors_per_group), rng_(seed),
        image_(std::size_t{volume_sectors} * 256, 0) {
    const std::uint32_t groups = std::min<std::uint32_t>(256, volume_sectors / sectors_per_group);
    for (std::uint32_t g = 0; g < groups; ++g)
      if (g * spg_ > kLabelSector) free_.push_back(static_cast<std::uint8_t>(g));
  }

  // Draws a random free group and removes it from the pool. File chains and directory blocks
  // therefore scatter across the volume and never share a group.
  std::uint8_t take_group() {
    EXPECT_FALSE(free_.empty()) << "the fixture ran out of groups";
    std::uniform_int_distribution<std::size_t> pick(0, free_.size() - 1);
    const std::size_t at = pick(rng_);
    const std::uint8_t g = free_[at];
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(at));
    return g;
  }

  // Worked example: 5 sectors with 2 per group give count = 3 groups and last_sectors = 5 − 4 = 1.
  // Each used sector gets fresh random bytes, written at group × group size + k and appended to
  // `content` in chain order. The returned reference stays valid only until the next add grows
  // `files_`.
  FixtureFile& add(std::string name, std::string extension, std::uint8_t flags, std::uint16_t date,
                   std::uint32_t sectors) {
    FixtureFile f{std::move(name), std::move(extension), flags, date, {}, 0, {}};
    const std::uint32_t count = (sectors + spg_ - 1) / spg_;
    f.last_sectors = static_cast<std::uint8_t>(sectors - (count - 1) * spg_);
    for (std::uint32_t i = 0; i < count; ++i) f.groups.push_back(take_group());
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t used = i + 1 == count ? f.last_sectors : spg_;
      for (std::uint32_t k = 0; k < used; ++k) {
        const std::vector<std::uint8_t> bytes = kvtest::random_bytes(256, rng_());
        std::copy(bytes.begin(), bytes.end(), sector(f.groups[i] * spg_ + k));
        f.content.insert(f.content.end(), bytes.begin(), bytes.end());
      }
    }
    files_.push_back(std::move(f));
    return files_.back();
  }

  // Writes the GRT, the directory blocks (empty slots scattered among the files when `holes`)
  // and the label. `end_marker` closes the last block's slots with 0xFE where one is left.
  void build(bool holes, bool end_marker, std::uint8_t version = 0x20) {
    // Each GRT byte holds the group that follows the group of that number in a chain.
    std::uint8_t* grt = sector(kGrtSector);
    for (const FixtureFile& f : files_) {
      for (std::size_t i = 0; i + 1 < f.groups.size(); ++i) grt[f.groups[i]] = f.groups[i + 1];
      // The last group's byte is never followed; a value that would mislead a reader shows it.
      grt[f.groups.back()] = static_cast<std::uint8_t>(rng_());
    }
    std::vector<std::vector<std::uint8_t>> slots;  // 23 bytes each; an empty slot starts 0xFF
    // With holes, each file is preceded by a run of empty slots. Every further empty slot has
    // probability 0.3, so a run may be long.
    std::bernoulli_distribution hole(holes ? 0.3 : 0.0);
    for (const FixtureFile& f : files_) {
      while (hole(rng_)) slots.push_back(empty_slot());
      slots.push_back(entry_of(f));
    }
    std::uint16_t directory = 0;
    std::uint8_t* previous_link = nullptr;
    // Each directory block takes the first sector of a fresh group. It holds 22 slots of 23 bytes
    // (506 bytes), with its 16-bit link at byte 510, so it spans two 256-byte sectors.
    for (std::size_t at = 0; at < slots.size(); at += kSlotsPerBlock) {
      const std::uint32_t first = take_group() * spg_;
      block_sectors_.push_back(first);
      // The previous block's link gets this block's sector. The first block's sector is kept for
      // the label. With no files, no block is made and the directory stays 0.
      if (previous_link) put16(previous_link, static_cast<std::uint16_t>(first));
      else directory = static_cast<std::uint16_t>(first);
      std::uint8_t* block = sector(first);
      for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
        std::uint8_t* slot = block + i * 23;
        if (at + i < slots.size()) std::copy(slots[at + i].begin(), slots[at + i].end(), slot);
        else slot[0] = end_marker && at + i == slots.size() ? 0xFE : 0xFF;
      }
      // The link of the block just written stays 0, which ends the chain, unless a following block
      // overwrites it.
      previous_link = block + 510;
      put16(previous_link, 0);
    }
    std::uint8_t* label = sector(kLabelSector);
    // Label fields written: directory sector at offset 3, GRT sector at 5, sectors per group at 7,
    // version at 9, volume sectors at 12 and sector size at 14. All the 16-bit fields are
    // little-endian.
    put16(label + 3, directory);
    put16(label + 5, kGrtSector);
    label[7] = spg_;
    label[9] = version;
    put16(label + 12, volume_sectors_);
    put16(label + 14, 256);
  }

  std::uint8_t* sector(std::uint32_t n) { return image_.data() + std::size_t{n} * 256; }
  std::uint8_t* label() { return sector(kLabelSector); }
  std::uint8_t* grt() { return sector(kGrtSector); }
  // The slot of the file at `index` among the files, when the directory was built without holes.
  std::uint8_t* slot_of(std::size_t index) {
    // Block index × 22 slots plus slot offset × 23. Example: index 25 is block 1, slot 3, at 69
    // bytes into that block.
    return sector(block_sectors_.at(index / kSlotsPerBlock)) + (index % kSlotsPerBlock) * 23;
  }
  std::vector<std::uint8_t>& image() { return image_; }
  const std::vector<FixtureFile>& files() const { return files_; }
  const std::vector<std::uint32_t>& block_sectors() const { return block_sectors_; }
  std::mt19937_64& rng() { return rng_; }

  // Little-endian: the low byte first, then the high byte.
  static void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }

  static constexpr std::size_t kSlotsPerBlock = 22;

 private:
  // Only the 0xFF lead byte marks the slot empty. The other 22 bytes are noise that the reader
  // must ignore.
  std::vector<std::uint8_t> empty_slot() {
    std::vector<std::uint8_t> s = kvtest::random_bytes(23, rng_());
    s[0] = 0xFF;
    return s;
  }

  std::vector<std::uint8_t> entry_of(const FixtureFile& f) {
    // The bytes the format leaves unused are filled with noise: nothing may read them.
    std::vector<std::uint8_t> s = kvtest::random_bytes(23, rng_());
    // Zeroing the first 11 bytes pads short names and extensions with zero bytes within the 8-byte
    // name and the 3-byte extension starting at byte 8.
    std::fill(s.begin(), s.begin() + 11, 0);
    std::copy(f.name.begin(), f.name.end(), s.begin());
    std::copy(f.extension.begin(), f.extension.end(), s.begin() + 8);
    // The entry layout is: flags at 14, first group at 16, last group at 17, sectors used in the
    // last group at 18, and the date at 21–22.
    s[14] = f.flags;
    s[16] = f.groups.front();
    s[17] = f.groups.back();
    s[18] = f.last_sectors;
    put16(s.data() + 21, f.date);
    return s;
  }

  std::uint16_t volume_sectors_;
  std::uint8_t spg_;
  std::mt19937_64 rng_;
  std::vector<std::uint8_t> image_;
  // Groups not yet handed to a file or a directory block.
  std::vector<std::uint8_t> free_;
  std::vector<FixtureFile> files_;
  // The first sector of each directory block, in chain order.
  std::vector<std::uint32_t> block_sectors_;
};

// Day in bits 0–4, month in bits 5–8, year field from bit 9. Example: date_of(5, 1, 9) = 5 + 32 +
// 4608 = 4645.
std::uint16_t date_of(unsigned day, unsigned month, unsigned year_field) {
  return static_cast<std::uint16_t>(day | (month << 5) | (year_field << 9));
}

// Written apart from the reader: the calendar year's last two digits, the month by name.
std::string expected_date(unsigned day, unsigned month, unsigned year_field) {
  static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The year field counts from 1970, and only two digits are shown. Field 9 gives 79, 30 gives 00,
  // and 127 gives 2097, shown as 97.
  return format_text("{:02}-{}-{:02}", day, months[month - 1], (1970 + year_field) % 100);
}

// Bits 0x80, 0x40, 0x20 and 0x10 map to S, L, W and C in that order, and the low nibble is
// ignored. Example: 0x90 gives "SC".
std::string expected_flags(std::uint8_t flags) {
  std::string out;
  const char* letters = "SLWC";
  for (int bit = 0; bit < 4; ++bit)
    if (flags & (0x80 >> bit)) out.push_back(letters[bit]);
  return out;
}

// Returns the first declared fact with the key. A missing fact is recorded as a failure and yields
// an empty string, so the comparison fails visibly.
std::string fact(const Entry& e, const std::string& key) {
  for (const EntryFact& f : e.declared)
    if (f.key == key) return f.value;
  ADD_FAILURE() << "no fact " << key << " on " << e.name;
  return {};
}

// A failed open is recorded with the reader's own message and returns null, so callers follow with
// ASSERT_TRUE.
std::unique_ptr<HdosCatalog> open_ok(std::vector<std::uint8_t> image) {
  MemoryDevice device(std::move(image), false);
  Result<std::unique_ptr<HdosCatalog>> opened = hdos_open(device);
  EXPECT_TRUE(opened) << (opened ? "" : display_error(opened.error()));
  return opened ? std::move(*opened) : nullptr;
}

// A device that answers its length and counts every read it is asked for.
class CountingDevice final : public Device {
 public:
  // Offsets past `head` read as zero. The device can therefore claim any length without holding
  // that many bytes.
  CountingDevice(std::uint64_t length, std::vector<std::uint8_t> head) : length_(length), head_(std::move(head)) {}
  std::uint64_t len() const override { return length_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Counted before the bounds check, so even refused reads show up in `reads`.
    ++reads;
    if (!span_within(offset, buffer.size(), length_)) return fail_io(ErrorCategory::Io, "past end");
    for (std::size_t i = 0; i < buffer.size(); ++i)
      buffer[i] = offset + i < head_.size() ? head_[static_cast<std::size_t>(offset + i)] : 0;
    return {};
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return fail_io(ErrorCategory::ReadOnly, "no"); }
  Status flush() override { return {}; }
  int reads = 0;

 private:
  std::uint64_t length_;
  std::vector<std::uint8_t> head_;
};

// One volume layout: its size, group size, number of files, the largest file in sectors, whether
// empty slots are scattered among entries, and whether the directory ends with 0xFE.
struct RoundTrip {
  std::uint16_t volume_sectors;
  std::uint8_t sectors_per_group;
  int files;
  std::uint32_t max_sectors;
  bool holes;
  bool end_marker;
};

class HdosRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(HdosRoundTrip, ListsAndReadsBackEveryFileWithItsDateAndFlags) {
  const RoundTrip p = GetParam();
  // The seed comes from the layout, so each instantiation builds the same volume on every run.
  HdosDisk disk(p.volume_sectors, p.sectors_per_group, p.volume_sectors * 31 + p.sectors_per_group);
  std::uniform_int_distribution<std::uint32_t> sectors(1, p.max_sectors);
  // The year range spans all 7 bits of the date's year field.
  std::uniform_int_distribution<unsigned> day(1, 31), month(1, 12), year(0, 127);
  const std::array<const char*, 4> extensions = {"ABS", "SYS", "", "DAT"};
  struct Stamp {
    unsigned day, month, year;
  };
  std::map<std::string, Stamp> stamps;
  for (int i = 0; i < p.files; ++i) {
    const Stamp s{day(disk.rng()), month(disk.rng()), year(disk.rng())};
    // One name carries a byte above 0x7F, which reads as the Latin-1 character of that code.
    std::string name = i == 3 ? std::string("\xC4", 1) + "RGER" : format_text("F{:02}", i);
    const std::string ext = extensions[i % extensions.size()];
    // File 5 stores date 0, which must render as "No-Date".
    const std::uint16_t date = i == 5 ? 0 : date_of(s.day, s.month, s.year);
    const FixtureFile& f = disk.add(name, ext, static_cast<std::uint8_t>(disk.rng()()), date, sectors(disk.rng()));
    // Stamps are keyed by display name, so file 5 keeps a stamp even though its stored date is 0.
    stamps[f.display()] = s;
  }
  disk.build(p.holes, p.end_marker);

  std::unique_ptr<HdosCatalog> catalog = open_ok(disk.image());
  ASSERT_TRUE(catalog);
  const Result<std::vector<Entry>> listed = catalog->entries("");
  ASSERT_TRUE(listed);
  // Entries are listed in directory order, which is add order because holes only insert empty
  // slots.
  ASSERT_EQ(listed->size(), disk.files().size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const Entry& e = (*listed)[i];
    const FixtureFile& f = disk.files()[i];
    // The 0xC4 byte of file 3's name is expected back as U+00C4, followed by its extension.
    const std::string display = f.name == "\xC4RGER" ? "\u00C4RGER." + f.extension : f.display();
    EXPECT_EQ(e.name, display);
    EXPECT_EQ(e.kind, EntryKind::File);
    EXPECT_EQ(e.size_bytes, f.content.size());
    const Stamp s = stamps[f.display()];
    // Every file is whole sectors, so its size in sectors is its byte count / 256.
    EXPECT_EQ(fact(e, "size-sectors"), std::to_string(f.content.size() / 256));
    EXPECT_EQ(fact(e, "modified-date"), f.date == 0 ? "No-Date" : expected_date(s.day, s.month, s.year)) << e.name;
    EXPECT_EQ(fact(e, "modified-date-raw"), std::to_string(f.date));
    EXPECT_EQ(fact(e, "flags"), expected_flags(f.flags));
    EXPECT_EQ(fact(e, "flags-raw"), std::to_string(f.flags));

    const Result<std::vector<std::uint8_t>> bytes = catalog->read_file(e.name);
    ASSERT_TRUE(bytes) << display_error(bytes.error());
    EXPECT_EQ(*bytes, f.content) << e.name;
    const Result<std::optional<Entry>> st = catalog->stat(e.name);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ(**st, e);
    // A span in the middle and one that ends exactly at the file's end.
    std::vector<std::uint8_t> part(std::min<std::size_t>(300, f.content.size() - 1));
    ASSERT_TRUE(catalog->read_file_at(e.name, f.content.size() - part.size(), part));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), f.content.end() - static_cast<std::ptrdiff_t>(part.size())));
  }
}

// 400 sectors × 256 bytes is 102400 bytes. With 2 sectors per group, 40 files plus holes need more
// than the 22 slots of one block.
INSTANTIATE_TEST_SUITE_P(Layouts, HdosRoundTrip,
                         ::testing::Values(RoundTrip{400, 2, 40, 12, true, true},    // H8D size, three blocks
                                           RoundTrip{400, 4, 12, 14, false, false},  // full last block, no 0xFE
                                           RoundTrip{800, 4, 30, 20, true, false},
                                           RoundTrip{800, 8, 20, 30, false, true},
                                           RoundTrip{1600, 8, 25, 60, true, true},
                                           RoundTrip{1600, 2, 45, 8, true, true}));  // only groups 0-255 chain

TEST(HdosCatalog, NamesAreFoundWholeAndWithoutCaseAndTheCatalogIsFlat) {
  HdosDisk disk(400, 2, 7);
  disk.add("TEST", "ABS", 0, 0, 3);
  disk.add("NOEXT", "", 0, 0, 1);
  disk.add("TEST", "ABS", 0, 0, 5);  // a second entry of the same name is never reached
  disk.build(false, true);
  std::unique_ptr<HdosCatalog> c = open_ok(disk.image());
  ASSERT_TRUE(c);

  // Lookup ignores case. TEST.ABS is 3 sectors, which is 768 bytes.
  EXPECT_EQ((*c->stat("test.abs"))->size_bytes, 768u);
  EXPECT_EQ(*c->read_file("Test.Abs"), disk.files()[0].content);
  EXPECT_EQ((*c->stat("noext"))->name, "NOEXT");
  // The match is on the whole name and extension only: a leading slash, an empty name, or a name
  // without its extension is not found.
  EXPECT_FALSE(*c->stat("/TEST.ABS"));
  EXPECT_FALSE(*c->stat(""));
  EXPECT_FALSE(*c->stat("TEST"));

  // Each of these spellings names the flat catalog's root and lists all three entries, duplicate
  // included.
  for (const char* root : {"", "/", ".", "./", "\\", "//./"}) {
    const Result<std::vector<Entry>> r = c->entries(root);
    ASSERT_TRUE(r) << root;
    EXPECT_EQ(r->size(), 3u) << root;
  }
  // Any other path is refused as NotDirectory, with the reader's own wording.
  for (const char* named : {"SYS", "/SYS", "./TEST.ABS", ".."}) {
    const Result<std::vector<Entry>> r = c->entries(named);
    ASSERT_FALSE(r) << named;
    EXPECT_EQ(r.error().category, ErrorCategory::NotDirectory);
    EXPECT_EQ(display_error(r.error()),
              format_text("invalid hdos disk image: '{}' holds no names; the HDOS catalog is flat", named));
  }

  const Result<std::vector<std::uint8_t>> missing = c->read_file("NOPE.ABS");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(missing.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(missing.error().reason, "file 'NOPE.ABS' not found");

  std::vector<std::uint8_t> one(1);
  // Byte 767 is the last byte of a 768-byte file.
  EXPECT_TRUE(c->read_file_at("TEST.ABS", 767, one));
  EXPECT_EQ(one[0], disk.files()[0].content[767]);
  // A span starting at the file's end is refused with category NotFound under the Io variant, not
  // as an invalid image.
  const Status past = c->read_file_at("TEST.ABS", 768, one);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().variant, ErrorVariant::Io);
  EXPECT_EQ(past.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(past.error().reason, "'TEST.ABS' holds 768 bytes; the requested span at 768 runs past it");
  std::vector<std::uint8_t> two(2);
  // An offset of UINT64_MAX plus 2 bytes cannot be represented, and is refused rather than
  // wrapping.
  EXPECT_FALSE(c->read_file_at("TEST.ABS", UINT64_MAX, two));

  // An HDOS volume yields no label through this catalog.
  EXPECT_FALSE(*c->label());
}

TEST(HdosCatalog, DateAndFlagRendering) {
  struct Row {
    std::uint16_t stored;
    const char* text;
  };
  // A day of 0, a month of 0, a month of 13, or a stored 0 all render as "No-Date".
  for (const Row& r : {Row{date_of(5, 1, 9), "05-Jan-79"}, Row{date_of(31, 12, 29), "31-Dec-99"},
                       Row{date_of(1, 2, 30), "01-Feb-00"}, Row{date_of(28, 6, 127), "28-Jun-97"},
                       Row{0, "No-Date"}, Row{date_of(0, 3, 10), "No-Date"}, Row{date_of(4, 13, 10), "No-Date"},
                       Row{date_of(4, 0, 10), "No-Date"}})
    EXPECT_EQ(hdos_date_text(r.stored), r.text) << r.stored;
  EXPECT_EQ(hdos_flag_letters(0xF0), "SLWC");
  EXPECT_EQ(hdos_flag_letters(0x30), "WC");
  EXPECT_EQ(hdos_flag_letters(0x0F), "");
  EXPECT_EQ(hdos_flag_letters(0x90), "SC");

  // A file whose first and last group are one: the GRT is not consulted for it.
  HdosFile f{"ONE", "", 3, 0, 0x0F};
  const Entry e = hdos_entry_facts(f);
  // 3 sectors × 256 bytes = 768.
  EXPECT_EQ(e.size_bytes, 768u);
  const std::vector<EntryFact> facts = {{"size-sectors", "3"}, {"modified-date", "No-Date"}, {"modified-date-raw", "0"},
                                        {"flags", ""}, {"flags-raw", "15"}};
  EXPECT_EQ(e.declared, facts);
}

// The label as the early releases left it, and the evidence that says so.
TEST(HdosCatalog, EarlyReleaseLabelsAndEvidence) {
  HdosDisk disk(400, 2, 11);
  disk.add("A", "", 0, 0, 2);
  // Version byte 0x16. Volume size 0 and sector size 0xFF are how these labels leave both sizes
  // unwritten, and the reader supplies 400 and 256.
  disk.build(false, true, 0x16);
  HdosDisk::put16(disk.label() + 12, 0);
  HdosDisk::put16(disk.label() + 14, 0xFF);
  std::unique_ptr<HdosCatalog> c = open_ok(disk.image());
  ASSERT_TRUE(c);
  const std::vector<std::string> expected = {
      "the volume label carries the initializer version byte 0x16, reported as recorded: no verified mapping from "
      "this byte onto an HDOS release number is claimed here",
      "it is one of the bytes whose labels leave the volume and sector sizes unwritten, so those two were supplied by "
      "the early-release convention rather than read",
      format_text("400 sectors of 256 bytes in groups of 2, with the directory at sector {} and the group reservation "
                  "table at 8",
                  disk.block_sectors()[0])};
  EXPECT_EQ(*c->evidence(), expected);

  // Versions 0x00, 0x10 and 0x15 accept the same unwritten fields.
  for (std::uint8_t version : {0x00, 0x10, 0x15}) {
    disk.label()[9] = version;
    EXPECT_TRUE(open_ok(disk.image())) << int{version};
  }
  // With version 0x20, the unwritten volume size is refused instead of being supplied.
  disk.label()[9] = 0x20;
  MemoryDevice device(disk.image(), false);
  const Result<std::unique_ptr<HdosCatalog>> refused = hdos_open(device);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()), "invalid hdos disk image: unsupported HDOS volume size");

  HdosDisk plain(800, 4, 12);
  // No files means no directory block, so the label's directory sector is 0.
  plain.build(false, true, 0x20);
  std::unique_ptr<HdosCatalog> p = open_ok(plain.image());
  ASSERT_TRUE(p);
  const std::vector<std::string> lines = *p->evidence();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "the volume label carries the initializer version byte 0x20, reported as recorded: no verified "
                      "mapping from this byte onto an HDOS release number is claimed here");
  EXPECT_EQ(lines[1], "the label states its own volume and sector sizes, and both were read from it rather than supplied");
  EXPECT_EQ(lines[2], "800 sectors of 256 bytes in groups of 4, with the directory at sector 0 and the group reservation "
                      "table at 8");
  // A directory sector of 0 is an empty volume.
  EXPECT_TRUE(p->entries("")->empty());
}

// Every refusal the reader makes, each reached from one well-formed volume by one change.
TEST(HdosCatalog, MutationsMeetTheirRefusals) {
  enum class Op { Open, Read };
  struct Row {
    const char* what;
    std::function<void(HdosDisk&)> mutate;
    Op op;
    ErrorCategory category;
    std::string reason;
  };
  // Files: A.ABS on 3 groups, B on 1 group, C.SYS on 2 groups; 400 sectors in groups of 2.
  auto make = [] {
    // A.ABS: 6 sectors is 3 groups. B: 1 sector is 1 group. C.SYS: 4 sectors is 2 groups. There
    // are 200 groups in all, numbered 0 to 199.
    HdosDisk disk(400, 2, 99);
    disk.add("A", "ABS", 0, 0, 6);
    disk.add("B", "", 0, 0, 1);
    disk.add("C", "SYS", 0, 0, 4);
    disk.build(false, true);
    return disk;
  };
  // The same seed gives the same groups, so each make() result shares the chain positions taken
  // from `reference`.
  const HdosDisk reference = make();
  const std::uint8_t a_first = reference.files()[0].groups[0];
  const std::uint8_t a_second = reference.files()[0].groups[1];

  // 2559 bytes falls one short of the label sector's end at 10 × 256 = 2560. A volume is 400
  // sectors, so sector 400 and above, group 200 and above, and an 800-sector claim all lie outside
  // it.
  const std::vector<Row> rows = {
      {"an image too small for the label", [](HdosDisk& d) { d.image().resize(2559); }, Op::Open,
       ErrorCategory::InvalidImage, "image too small for HDOS label sector"},
      {"three sectors per group", [](HdosDisk& d) { d.label()[7] = 3; }, Op::Open, ErrorCategory::InvalidImage,
       "unsupported sectors-per-group in HDOS label"},
      {"no sectors per group", [](HdosDisk& d) { d.label()[7] = 0; }, Op::Open, ErrorCategory::InvalidImage,
       "unsupported sectors-per-group in HDOS label"},
      {"a volume of 500 sectors", [](HdosDisk& d) { HdosDisk::put16(d.label() + 12, 500); }, Op::Open,
       ErrorCategory::Unsupported, "unsupported HDOS volume size"},
      {"a volume size left unwritten by a later release", [](HdosDisk& d) { HdosDisk::put16(d.label() + 12, 0); },
       Op::Open, ErrorCategory::Unsupported, "unsupported HDOS volume size"},
      {"512-byte sectors", [](HdosDisk& d) { HdosDisk::put16(d.label() + 14, 512); }, Op::Open,
       ErrorCategory::Unsupported, "unsupported HDOS sector size"},
      {"0xFF sector size outside the early releases", [](HdosDisk& d) { HdosDisk::put16(d.label() + 14, 0xFF); },
       Op::Open, ErrorCategory::Unsupported, "unsupported HDOS sector size"},
      {"a label claiming 800 sectors on a 400-sector image", [](HdosDisk& d) { HdosDisk::put16(d.label() + 12, 800); },
       Op::Open, ErrorCategory::InvalidImage, "image shorter than HDOS volume size"},
      {"the image cut one byte short", [](HdosDisk& d) { d.image().pop_back(); }, Op::Open,
       ErrorCategory::InvalidImage, "image shorter than HDOS volume size"},
      {"a directory sector past the volume", [](HdosDisk& d) { HdosDisk::put16(d.label() + 3, 400); }, Op::Open,
       ErrorCategory::InvalidImage, "directory or GRT sector out of range"},
      {"a GRT sector past the volume", [](HdosDisk& d) { HdosDisk::put16(d.label() + 5, 0xFFFF); }, Op::Open,
       ErrorCategory::InvalidImage, "directory or GRT sector out of range"},
      {"a directory block whose second sector is past the volume",
       [](HdosDisk& d) { HdosDisk::put16(d.label() + 3, 399); }, Op::Open, ErrorCategory::InvalidImage,
       "sector reference out of range"},
      {"a directory link past the volume",
       [](HdosDisk& d) {
         // Fill the block so the walk reaches its link, then point the link outside.
         std::uint8_t* block = d.sector(d.block_sectors()[0]);
         // Slot 3 held the 0xFE marker, which would end the walk before the link. Marking slots 3
         // to 21 empty sends the walk on to sector 420, past sector 399.
         for (std::size_t i = 3; i < HdosDisk::kSlotsPerBlock; ++i) block[i * 23] = 0xFF;
         HdosDisk::put16(block + 510, 420);
       },
       Op::Open, ErrorCategory::InvalidImage, "sector reference out of range"},
      {"a chain that loops without reaching its last group",
       [=](HdosDisk& d) { d.grt()[a_second] = a_first; }, Op::Open, ErrorCategory::InvalidImage,
       "corrupt GRT chain for file A.ABS"},
      {"a chain that loops on one group", [=](HdosDisk& d) { d.grt()[a_first] = a_first; }, Op::Open,
       ErrorCategory::InvalidImage, "corrupt GRT chain for file A.ABS"},
      {"a first group past the group count", [](HdosDisk& d) { d.slot_of(0)[16] = 200; }, Op::Open,
       ErrorCategory::InvalidImage, "corrupt GRT chain for file A.ABS"},
      {"a chain link to a group past the group count", [=](HdosDisk& d) { d.grt()[a_first] = 250; }, Op::Open,
       ErrorCategory::InvalidImage, "corrupt GRT chain for file A.ABS"},
      // A last group past the count is reached without being stepped from; the read refuses it.
      {"a single-group file whose group is past the group count", [](HdosDisk& d) {
         // First and last group are both 230, so opening never steps the chain. The group is
         // refused only when B is read.
         d.slot_of(1)[16] = 230;
         d.slot_of(1)[17] = 230;
       },
       Op::Read, ErrorCategory::InvalidImage, "corrupt GRT chain for file B"},
      {"a last group past the count, reached through the GRT", [=](HdosDisk& d) {
         // The chain now reaches 240, the new last group, without stepping from it, so only the
         // read refuses it.
         d.grt()[a_second] = 240;
         d.slot_of(0)[17] = 240;
       },
       Op::Read, ErrorCategory::InvalidImage, "corrupt GRT chain for file A.ABS"},
      {"more sectors used in the last group than the volume holds", [](HdosDisk& d) {
         // Group 199 covers sectors 398 and 399. Three sectors would need sector 400.
         d.slot_of(1)[16] = 199;
         d.slot_of(1)[17] = 199;
         d.slot_of(1)[18] = 3;
       },
       Op::Read, ErrorCategory::InvalidImage, "sector reference out of range"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HdosDisk disk = make();
    row.mutate(disk);
    MemoryDevice device(disk.image(), false);
    Result<std::unique_ptr<HdosCatalog>> opened = hdos_open(device);
    Error error;
    if (row.op == Op::Open) {
      ASSERT_FALSE(opened);
      error = opened.error();
    } else {
      ASSERT_TRUE(opened) << display_error(opened.error());
      // For read rows, the file is the reason's last word ("A.ABS" or "B"). The out-of-range
      // sector row reads B.
      const std::string name = row.reason.substr(row.reason.find_last_of(' ') + 1);
      Result<std::vector<std::uint8_t>> read = (*opened)->read_file(row.reason.starts_with("corrupt") ? name : "B");
      ASSERT_FALSE(read);
      error = read.error();
      // The other files of the volume stay readable.
      EXPECT_EQ(*(*opened)->read_file("C.SYS"), disk.files()[2].content);
    }
    EXPECT_EQ(error.variant, ErrorVariant::InvalidImage);
    EXPECT_EQ(error.name, "hdos");
    EXPECT_EQ(error.category, row.category);
    EXPECT_EQ(error.reason, row.reason);
  }
}

// The directory walk trusts at most 64 blocks: a chain that links back into itself ends there, and
// so does a long chain, whose 65th block is never read.
TEST(HdosCatalog, DirectoryWalkStopsAfterSixtyFourBlocks) {
  {
    HdosDisk disk(400, 2, 5);
    disk.add("LOOP", "", 0, 0, 1);
    disk.build(false, false);
    std::uint8_t* block = disk.sector(disk.block_sectors()[0]);
    // Only slot 0 holds LOOP. The block links to itself, so each of the 64 trusted blocks yields
    // the same entry.
    for (std::size_t i = 1; i < HdosDisk::kSlotsPerBlock; ++i) block[i * 23] = 0xFF;
    HdosDisk::put16(block + 510, static_cast<std::uint16_t>(disk.block_sectors()[0]));
    std::unique_ptr<HdosCatalog> c = open_ok(disk.image());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entries("")->size(), 64u);
    EXPECT_EQ(*c->read_file("LOOP"), disk.files()[0].content);
  }
  {
    // 65 blocks of one file each: 22 slots, 21 of them empty, then the link.
    HdosDisk disk(400, 2, 6);
    // The default build spreads 65 one-group files over three blocks of 22, 22 and 21 entries.
    for (int i = 0; i < 65; ++i) disk.add(format_text("N{}", i), "", 0, 0, 1);
    disk.build(false, false);
    // Rewrite the directory as a chain of 65 blocks over fresh groups.
    std::vector<std::uint32_t> sectors;
    // 65 fresh groups at 2 sectors each become the new blocks. Their sectors are the group numbers
    // doubled.
    for (int i = 0; i < 65; ++i) sectors.push_back(disk.take_group() * 2u);
    for (int i = 0; i < 65; ++i) {
      std::uint8_t* block = disk.sector(sectors[i]);
      const std::uint8_t* original = disk.slot_of(static_cast<std::size_t>(i));
      // Each new block carries one original entry in slot 0. The other slots are empty, and each
      // block links to the next until the last link is 0.
      std::copy(original, original + 23, block);
      for (std::size_t s = 1; s < HdosDisk::kSlotsPerBlock; ++s) block[s * 23] = 0xFF;
      HdosDisk::put16(block + 510, i + 1 < 65 ? static_cast<std::uint16_t>(sectors[i + 1]) : 0);
    }
    HdosDisk::put16(disk.label() + 3, static_cast<std::uint16_t>(sectors[0]));
    std::unique_ptr<HdosCatalog> c = open_ok(disk.image());
    ASSERT_TRUE(c);
    const std::vector<Entry> listed = *c->entries("");
    ASSERT_EQ(listed.size(), 64u);
    // N63 is the 64th block's entry, the last one read. N64 sits in the 65th block and is never
    // found.
    EXPECT_EQ(listed.back().name, "N63");
    EXPECT_TRUE(c->read_file("N63"));
    const Result<std::vector<std::uint8_t>> beyond = c->read_file("N64");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().reason, "file 'N64' not found");
  }
  {
    // 0xFE ends the whole walk: nothing after it, in this block or a later one, is listed.
    HdosDisk disk(400, 2, 8);
    for (int i = 0; i < 30; ++i) disk.add(format_text("E{}", i), "", 0, 0, 1);
    disk.build(false, true);
    // Slot 10 lies in the first block, so entries 0 to 9 are listed. E25 lies in the second block.
    disk.slot_of(10)[0] = 0xFE;
    std::unique_ptr<HdosCatalog> c = open_ok(disk.image());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entries("")->size(), 10u);
    EXPECT_FALSE(c->read_file("E25"));
  }
}

TEST(HdosCatalog, WholeVolumeReadIsBoundedBeforeAnythingIsRead) {
  HdosDisk disk(400, 2, 3);
  disk.add("X", "", 0, 0, 1);
  disk.build(false, true);

  // The limit is 8388608 bytes. One byte more is refused from the length alone, before any read.
  CountingDevice over(HDOS_EXTENT_LIMIT + 1, disk.image());
  const Result<std::unique_ptr<HdosCatalog>> refused = hdos_open(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(display_error(refused.error()),
            "invalid hdos disk image: this extent is 8388609 bytes and the HDOS reader is bounded to 8388608");
  EXPECT_EQ(over.reads, 0);

  CountingDevice exact(HDOS_EXTENT_LIMIT, disk.image());
  // A device of exactly the limit opens. Its bytes past the image read as zero, and the label's
  // 400 sectors are what is used.
  const Result<std::unique_ptr<HdosCatalog>> opened = hdos_open(exact);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*(*opened)->read_file("X"), disk.files()[0].content);
}

TEST(HdosProbe, FindsTheMarkerInAnyCaseAnywhere) {
  struct Row {
    const char* what;
    std::size_t length;
    // Rows at 4093 and 4094 put the marker across offset 4096, which the row names treat as the
    // first chunk boundary.
    std::size_t at;  // where the marker is written, or npos for none
    const char* marker;
    bool claimed;
  };
  const std::size_t none = std::string::npos;
  const std::vector<Row> rows = {
      {"an empty device", 0, none, "", false},
      {"a zero device", 102400, none, "", false},
      {"upper case at the start", 102400, 0, "HDOS", true},
      {"mixed case across the first chunk boundary", 102400, 4094, "hDoS", true},
      {"split one byte into the next chunk", 102400, 4093, "hdos", true},
      {"at the very end", 10000, 9996, "Hdos", true},
      {"one letter short at the end", 10000, 9997, "HDO", false},
      {"a near miss", 102400, 5000, "HDOZ", false},
      {"a device shorter than the marker", 3, 0, "HDO", false},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> bytes(r.length, 0);
    // The marker is copied without its terminating zero.
    if (r.at != none) std::copy(r.marker, r.marker + std::strlen(r.marker), bytes.begin() + static_cast<std::ptrdiff_t>(r.at));
    MemoryDevice device(bytes, false);
    const Result<std::optional<NamespaceClaim>> claim = hdos_probe(device);
    ASSERT_TRUE(claim) << r.what;
    ASSERT_EQ(claim->has_value(), r.claimed) << r.what;
    if (r.claimed) {
      // A marker match is claimed at confidence 80, with one evidence line.
      EXPECT_EQ((*claim)->confidence, 80);
      EXPECT_EQ((*claim)->evidence, std::vector<std::string>{"found ASCII marker 'HDOS'"});
    }
  }

  // A well-formed volume that never spells the marker is not claimed.
  HdosDisk disk(400, 2, 4);
  disk.add("PROG", "ABS", 0, 0, 1);
  disk.build(false, true);
  MemoryDevice device(disk.image(), false);
  EXPECT_TRUE(hdos_open(device));
  // The volume opens but is not claimed, because the probe looks only for the marker and never at
  // the label or directory.
  EXPECT_FALSE(*hdos_probe(device));

  // A read failure is the probe's answer.
  class Failing final : public Device {
   public:
    std::uint64_t len() const override { return 9000; }
    Status read_at(std::uint64_t, std::span<std::uint8_t>) override { return fail_io(ErrorCategory::Io, "bad sector"); }
    Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
    Status flush() override { return {}; }
  } failing;
  // A failing read is returned as the probe's error, not taken as "no claim".
  const Result<std::optional<NamespaceClaim>> failed = hdos_probe(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "bad sector");
}

// A ProbeSource over bytes, as identification reads an artifact.
class BytesProbeSource final : public ProbeSource {
 public:
  explicit BytesProbeSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (!span_within(offset, buffer.size(), bytes_.size())) return fail_io(ErrorCategory::Io, "past end");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  // Returns min(n, length) bytes, so a short source yields a short prefix and no error.
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, bytes_.size())));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

TEST(HdosRecognition, AnH8dImageHoldingHdosIsIdentifiedAsHdosAndOpens) {
  HdosDisk disk(400, 2, 21);
  const char boot[] = "HDOS 2.0 boot";
  // The boot text in sector 0 supplies the "HDOS" marker that the probe looks for.
  std::copy(boot, boot + sizeof boot - 1, disk.sector(0));
  // Flags 0xC0 are S and L. The date is 4645, which is 05-Jan-79, the value the debug form prints.
  disk.add("SY0", "SYS", 0xC0, date_of(5, 1, 9), 4);
  // Two plausible CP/M directory entries in the first window: the "cpm" probe claims at 70.
  for (int i = 0; i < 2; ++i) {
    // Offset 512, the start of sector 2. Each 32-byte entry has user 0 and an 8.3 name padded with
    // spaces.
    std::uint8_t* e = disk.sector(1) + 256 + i * 32;
    e[0] = 0;
    std::memcpy(e + 1, i ? "OTHER   TXT" : "SOME    COM", 11);
  }
  disk.build(false, true);
  // 400 × 256 = 102400 bytes, the H8D image size.
  ASSERT_EQ(disk.image().size(), H8D_IMAGE_BYTES);

  MemoryDevice device(disk.image(), false);
  const Result<FilesystemRecognition> recognized = recognize_filesystem(device);
  ASSERT_TRUE(recognized);
  // The HDOS claim at 80 wins over the CP/M claim at 70.
  EXPECT_EQ(recognized->id, std::optional<std::string>("hdos"));
  EXPECT_EQ(recognized->name, std::optional<std::string>("Heath Disk Operating System"));
  EXPECT_EQ(recognized->confidence, 80);
  EXPECT_EQ(recognized->evidence, std::vector<std::string>{"found ASCII marker 'HDOS'"});

  BytesProbeSource source(disk.image());
  std::vector<std::string> lines;
  const Result<std::vector<FilesystemFinding>> found = h8d_adapter().identify(source, lines);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "hdos");
  EXPECT_EQ((*found)[0].name, "Heath Disk Operating System");
  EXPECT_EQ((*found)[0].confidence, 80);
  // One finding that spans the whole image.
  EXPECT_EQ((*found)[0].length, H8D_IMAGE_BYTES);

  const Result<std::unique_ptr<NamespaceCatalog>> opened = hdos_namespace_adapter().open(device);
  ASSERT_TRUE(opened);
  const Result<std::vector<std::uint8_t>> bytes = (*opened)->read_file("sy0.sys");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, disk.files()[0].content);
  // The debug form lists the catalog's files with their raw values: 4 sectors, date 4645, flags
  // 192 (0xC0).
  EXPECT_EQ((*opened)->debug_form(),
            "HdosCatalog { image: <102400 bytes>, files: [HdosFile { name: \"SY0\", extension: \"SYS\", "
            "size_sectors: 4, modified_date: 4645, flags: 192 }] }");
}

TEST(HdosRecognition, EnrolledReadersInProbeOrder) {
  const std::span<const NamespaceAdapter* const> enrolled = enrolled_namespace_adapters();
  std::vector<std::pair<std::string, std::string>> seen;
  // Enrollment order is probe order, so HDOS is tried before each CP/M reader.
  for (const NamespaceAdapter* a : enrolled) seen.emplace_back(a->id(), a->name());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"hdos", "Heath Disk Operating System"},
      {"cpm", "CP/M"},
      {"cpm-heath-h17", "Heath CP/M 2.2 (H-17 hard-sectored 5.25-inch)"},
      {"cpm-heath-soft", "Heath CP/M 2.2 (soft-sectored 5.25-inch)"}};
  EXPECT_EQ(seen, expected);

  MemoryDevice blank(std::vector<std::uint8_t>(102400, 0), false);
  // An all-zero image has no signatures. Recognition still succeeds, without an id and with one
  // evidence line saying so.
  const Result<FilesystemRecognition> none = recognize_filesystem(blank);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->id);
  EXPECT_EQ(none->evidence, std::vector<std::string>{"no filesystem signatures found"});
}

}  // namespace
