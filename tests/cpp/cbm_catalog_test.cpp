// The CBM DOS catalog over d64 images made by cc1541 (its own listing is the expected one) and
// over hand-made disks for every refusal and entry fact.
#include <gtest/gtest.h>

#include <regex>

#include "common/quote.hpp"
#include "c1541_test_support.hpp"
#include "filesystem/cbmdos.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::MapSectorSource;
using kvtest::TempDir;

namespace {

// cc1541 shows a name with the letter case of the ASCII it was given, which the PETSCII it
// stores swaps.
std::string swap_case(std::string text) {
  // Only ASCII letters are swapped; every other byte, including the high bytes of UTF-8, passes
  // through unchanged.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One file line of the cc1541 listing. blocks stays text so it compares directly with the
// size-blocks fact, and locked records a trailing '<'.
struct Listed {
  std::string name;
  std::string blocks;
  std::string type;
  bool locked;
};

// Runs cc1541 on the image and parses its output line by line. The disk name from the header goes
// to disk_name with its trailing blanks trimmed, and file lines are returned in listing order;
// lines matching neither pattern are skipped.
std::vector<Listed> cc1541_listing(const std::filesystem::path& image, std::string& disk_name) {
  const std::string out = kvtest::run_ok("cc1541 " + kvtest::shell_quote(image.string()));
  std::vector<Listed> listed;
  // Captures the block count, the quoted name and the lowercase type, plus an optional '<'; an
  // optional '*' before the type is matched and discarded.
  const std::regex file(R"re(^(\d+)\s+"([^"]*)"\s+\*?([a-z]+)(<?)\s*$)re");
  const std::regex header(R"re("([^"]*)" [0-9a-z ]+)re");
  std::size_t start = 0;
  // A last line without a newline is still taken whole, because npos is replaced by the output's
  // length.
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    // The header line is shown in reverse video.
    if (line.find("\x1b[7m") != std::string::npos && std::regex_search(line, m, header)) {
      disk_name = m[1].str();
      while (!disk_name.empty() && disk_name.back() == ' ') disk_name.pop_back();
    } else if (std::regex_match(line, m, file)) {
      listed.push_back(Listed{m[2].str(), m[1].str(), m[3].str(), !m[4].str().empty()});
    }
  }
  return listed;
}

// Returns the value of the first fact with this key, or "<absent>" so that a missing fact can't be
// mistaken for an empty value.
std::string fact(const Entry& entry, std::string_view key) {
  for (const EntryFact& f : entry.declared)
    if (f.key == key) return f.value;
  return "<absent>";
}

// The test is skipped when cc1541 is not installed. make_d64 writes disk.d64 into dir, which
// cc1541 then lists; the catalog reads the same bytes and must agree with that listing name by
// name.
TEST(CbmDosOverCc1541, ListsWhatCc1541ListsAndReadsEveryFile) {
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  TempDir dir;
  const std::vector<kvtest::D64File> files = kvtest::sample_files();
  const std::vector<std::uint8_t> d64 = kvtest::make_d64(dir.path(), "TEST DISK", "ab 2a", files);
  std::string disk_name;
  const std::vector<Listed> listed = cc1541_listing(dir / "disk.d64", disk_name);
  ASSERT_EQ(listed.size(), files.size());

  auto source = std::make_shared<kvtest::D64SectorSource>(d64);
  Result<std::unique_ptr<CbmDosCatalog>> opened = cbmdos_open(source);
  ASSERT_TRUE(opened) << display_error(opened.error());
  CbmDosCatalog& catalog = **opened;
  EXPECT_EQ(swap_case(catalog.bam().disk_name), disk_name);
  // The block-availability map must point the directory at track 18 sector 1.
  EXPECT_EQ(catalog.bam().directory_start, (CbmBlock{18, 1}));

  // The empty path is taken as the root of the flat directory.
  Result<std::vector<Entry>> entries = catalog.entries("");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Entry& entry = (*entries)[i];
    SCOPED_TRACE(listed[i].name);
    EXPECT_EQ(swap_case(entry.name), listed[i].name);
    EXPECT_EQ(fact(entry, "size-blocks"), listed[i].blocks);
    EXPECT_EQ(fact(entry, "type"), listed[i].type);
    EXPECT_EQ(fact(entry, "locked"), listed[i].locked ? "true" : "false");
    EXPECT_EQ(fact(entry, "size-basis"), "chain-walked");
    EXPECT_EQ(entry.size_bytes, files[i].contents.size());
    // Every name is found whatever its letter case, and read whole and in part.
    Result<std::vector<std::uint8_t>> whole = catalog.read_file(listed[i].name);
    ASSERT_TRUE(whole) << display_error(whole.error());
    EXPECT_EQ(*whole, files[i].contents);
    // stat is given the name with its letters swapped back, so the lookup must ignore letter case.
    Result<std::optional<Entry>> stated = catalog.stat(swap_case(listed[i].name));
    ASSERT_TRUE(stated && *stated);
    EXPECT_EQ(**stated, entry);
    // A span of size−2 at offset 1 ends one byte short of the file; for a 10-byte file it covers
    // bytes 1 to 8. At offset 3 the same span would end at byte 11, past the end, so it is
    // refused.
    if (whole->size() > 2) {
      std::vector<std::uint8_t> part(whole->size() - 2);
      ASSERT_TRUE(catalog.read_file_at(entry.name, 1, part));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), whole->begin() + 1));
      EXPECT_FALSE(catalog.read_file_at(entry.name, 3, part));
    }
  }
  // The fifth sample file has no chain: its first-block link is 0/0, so no block is walked.
  EXPECT_EQ(fact((*entries)[4], "blocks-walked"), "0");
  EXPECT_EQ(fact((*entries)[4], "first-block"), "0/0");

  // Five readings of the label are offered. Entry 1 gives the stored header-name bytes in hex,
  // 0xA0 padding included, and entries 2 to 4 give three renderings of the identity.
  Result<std::optional<VolumeLabel>> label = catalog.label();
  ASSERT_TRUE(label && *label);
  EXPECT_EQ((*label)->name, "test disk");
  ASSERT_EQ((*label)->readings.size(), 5u);
  EXPECT_EQ((*label)->readings[2].stored, "AB");
  EXPECT_EQ((*label)->readings[3].stored, "41 42");
  EXPECT_EQ((*label)->readings[4].stored, "2A");
  EXPECT_EQ((*label)->readings[1].stored, "d4 c5 d3 d4 20 c4 c9 d3 cb a0 a0 a0 a0 a0 a0 a0");
  Result<std::vector<std::string>> evidence = catalog.evidence();
  ASSERT_TRUE(evidence);
  // Three evidence sentences are stated; only the first two are checked word for word.
  ASSERT_EQ(evidence->size(), 3u);
  EXPECT_EQ((*evidence)[0], "track 18 sector 0 states the DOS version byte 0x41 and a directory beginning at track 18 "
                            "sector 1");
  EXPECT_EQ((*evidence)[1], "its header names the disk test disk with the identity AB");
  EXPECT_EQ(catalog.debug_form(),
            "CbmDosCatalog { bam: Bam { disk_name: \"test disk\", directory_start: (18, 1) } }");

  // A name absent from the directory is NotFound, and the message quotes the name exactly as it
  // was asked.
  Result<std::vector<std::uint8_t>> missing = catalog.read_file("NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(missing.error().reason, "'NOPE' names nothing in this CBM DOS directory");
}

// ---- hand-made disks ----

using Block = std::vector<std::uint8_t>;

// Builds a 256-byte block-availability map. Bytes 0–1 link to the first directory block and byte 2
// is the version. A 16-byte name starts at 0x90, padded with 0xA0, and fixed ASCII sits at
// 0xA2–0xA3 and 0xA5–0xA6.
Block bam_block(std::uint8_t dir_track = 18, std::uint8_t dir_sector = 1, std::uint8_t version = 0x41) {
  Block b(256, 0);
  b[0] = dir_track;
  b[1] = dir_sector;
  b[2] = version;
  for (int i = 0; i < 16; ++i) b[0x90 + i] = 0xA0;
  const std::uint8_t name[] = {0xC4, 0xC9, 0xD3, 0xCB};
  std::copy(std::begin(name), std::end(name), b.begin() + 0x90);
  b[0xA2] = '1';
  b[0xA3] = '2';
  b[0xA5] = '2';
  b[0xA6] = 'A';
  return b;
}

// One directory slot. The defaults give a one-block file whose first-block link is track 0, so it
// has no chain to walk; tests override only the fields they vary.
struct Slot {
  std::uint8_t type = 0x82;
  std::uint8_t track = 0, sector = 0;
  std::vector<std::uint8_t> name = {0xC1};
  std::uint16_t blocks = 1;
  std::uint8_t side_track = 0, side_sector = 0, record_length = 0;
};

// Each slot takes 32 bytes at i × 32, with its fields from offset 2, so bytes 0–1 of the block
// hold the directory's own chain link. At most eight slots fit in the 256-byte block. The name is
// padded to 16 bytes with 0xA0, the block count is written low byte first, and the default link of
// 0/0xFF ends the chain.
Block directory_block(const std::vector<Slot>& slots, std::uint8_t next_track = 0, std::uint8_t next_sector = 0xFF) {
  Block b(256, 0);
  b[0] = next_track;
  b[1] = next_sector;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::uint8_t* e = b.data() + i * 32;
    e[2] = slots[i].type;
    e[3] = slots[i].track;
    e[4] = slots[i].sector;
    for (int k = 0; k < 16; ++k) e[5 + k] = k < static_cast<int>(slots[i].name.size()) ? slots[i].name[k] : 0xA0;
    e[21] = slots[i].side_track;
    e[22] = slots[i].side_sector;
    e[23] = slots[i].record_length;
    e[30] = static_cast<std::uint8_t>(slots[i].blocks);
    e[31] = static_cast<std::uint8_t>(slots[i].blocks >> 8);
  }
  return b;
}

// Bytes 0–1 link to the next block. When next_track is 0, the second byte states the last byte in
// use instead: (0, 2) leaves one data byte, and (0, 255) leaves the full 254.
Block data_block(std::uint8_t next_track, std::uint8_t next_sector, std::uint8_t fill) {
  Block b(256, fill);
  b[0] = next_track;
  b[1] = next_sector;
  return b;
}

// A minimal disk: the map at 18/0 with its default directory link, and one directory block at 18/1
// holding the given slots.
std::shared_ptr<MapSectorSource> disk(const std::vector<Slot>& slots) {
  auto source = std::make_shared<MapSectorSource>();
  source->blocks[{18, 0}] = bam_block();
  source->blocks[{18, 1}] = directory_block(slots);
  return source;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. It returns nullptr
// on failure, so callers follow with ASSERT_TRUE.
std::unique_ptr<CbmDosCatalog> open_ok(std::shared_ptr<MapSectorSource> source) {
  Result<std::unique_ptr<CbmDosCatalog>> opened = cbmdos_open(std::move(source));
  EXPECT_TRUE(opened) << (opened ? "" : display_error(opened.error()));
  return opened ? std::move(*opened) : nullptr;
}

struct OpenCase {
  const char* name;
  Block bam;
  const char* reason;
};

class Opening : public ::testing::TestWithParam<OpenCase> {};

// Only the map block exists, so each case must be refused while the map is read, before any
// directory block is sought.
TEST_P(Opening, RefusesAMapItCannotRead) {
  auto source = std::make_shared<MapSectorSource>();
  source->blocks[{18, 0}] = GetParam().bam;
  Result<std::unique_ptr<CbmDosCatalog>> opened = cbmdos_open(source);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(opened.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(opened.error().name, "cbmdos");
  EXPECT_EQ(opened.error().reason, GetParam().reason);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, Opening,
    ::testing::Values(OpenCase{"short", Block(255, 0), "the block-availability map is 255 bytes and CBM DOS records 256"},
                      OpenCase{"version", bam_block(18, 1, 0x42),
                               "track 18 sector 0 states the DOS version byte 0x42, and this adapter claims 0x41"},
                      OpenCase{"no_directory", bam_block(0, 1),
                               "the block-availability map states no first directory block, its link naming track "
                               "zero"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty source has no map block, and the sector layer's own refusal must arrive unchanged.
TEST(Opening, PassesTheSectorLayersRefusalThrough) {
  auto source = std::make_shared<MapSectorSource>();
  Result<std::unique_ptr<CbmDosCatalog>> opened = cbmdos_open(source);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().reason, "no block at track 18 sector 0");
}

// 18/1 links to 18/4, which links back to 18/1. The revisit is refused instead of being walked
// forever.
TEST(Directory, RefusesALoopAndAChainPastTheLimit) {
  auto looped = disk({Slot{}});
  looped->blocks[{18, 1}] = directory_block({Slot{}}, 18, 4);
  looped->blocks[{18, 4}] = directory_block({}, 18, 1);
  std::unique_ptr<CbmDosCatalog> catalog = open_ok(looped);
  ASSERT_TRUE(catalog);
  Result<std::vector<Entry>> entries = catalog->entries("");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().reason, "the directory chain returns to track 18 sector 1, so it does not end");

  // 736 distinct directory blocks.
  auto long_chain = std::make_shared<MapSectorSource>();
  // The map points the directory at 1/0. Block i sits at track 1 + i/256, sector i%256, so blocks
  // 0–255 fill track 1, 256–511 fill track 2, and 512–735 fill track 3 sectors 0–223.
  long_chain->blocks[{18, 0}] = bam_block(1, 0);
  for (int i = 0; i < 736; ++i) {
    const int next = i + 1;
    long_chain->blocks[{static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)}] =
        directory_block({}, static_cast<std::uint8_t>(1 + next / 256), static_cast<std::uint8_t>(next % 256));
  }
  catalog = open_ok(long_chain);
  ASSERT_TRUE(catalog);
  entries = catalog->entries("");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().reason,
            "the directory chain runs past 735 blocks, which is the whole of the largest disk this seam claims");
}

// A chain of 735 blocks, the stated limit, is read whole: 735 × 254 = 186,690 bytes, since the
// last block is (0, 255) and fills all 254 data bytes. The 736th block is refused.
TEST(Directory, ReadsAFileChainOfExactlyTheLimit) {
  for (int blocks : {735, 736}) {
    auto source = disk({Slot{0x82, 1, 0, {0xC1}, static_cast<std::uint16_t>(blocks)}});
    for (int i = 0; i < blocks; ++i) {
      const int next = i + 1;
      const bool last = next == blocks;
      source->blocks[{static_cast<std::uint8_t>(1 + i / 256), static_cast<std::uint8_t>(i % 256)}] =
          last ? data_block(0, 255, 0x33)
               : data_block(static_cast<std::uint8_t>(1 + next / 256), static_cast<std::uint8_t>(next % 256), 0x33);
    }
    std::unique_ptr<CbmDosCatalog> catalog = open_ok(source);
    ASSERT_TRUE(catalog);
    Result<std::vector<std::uint8_t>> read = catalog->read_file("A");
    if (blocks == 735) {
      ASSERT_TRUE(read) << display_error(read.error());
      EXPECT_EQ(read->size(), 735u * 254u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().reason,
                "the chain runs past 735 blocks, which is the whole of the largest disk this seam claims");
    }
  }
}

// File A records 3 blocks, but its first block ends inside its own link, so read_file refuses it.
// stat still sizes it from the recorded blocks, 3 × 254 = 762, and reports the basis and the
// refusal as facts instead of a walked count.
TEST(Files, StatSizesAChainThatDoesNotWalkByItsRecordedBlocks) {
  auto source = disk({Slot{0x82, 17, 0, {0xC1}, 3}, Slot{0x82, 17, 1, {0xC2}, 1}, Slot{0x82, 17, 3, {0xC3}, 2}});
  source->blocks[{17, 0}] = data_block(0, 1, 0x11);  // fills up to byte 1: inside its link
  source->blocks[{17, 1}] = data_block(0, 2, 0x22);  // one byte
  source->blocks[{17, 3}] = data_block(17, 3, 0x44);  // links to itself
  std::unique_ptr<CbmDosCatalog> catalog = open_ok(source);
  ASSERT_TRUE(catalog);

  Result<std::vector<std::uint8_t>> bad = catalog->read_file("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason,
            "track 17 sector 0 states that it filled up to byte 1, which is inside its own chain link");
  Result<std::optional<Entry>> stated = catalog->stat("A");
  ASSERT_TRUE(stated && *stated);
  EXPECT_EQ((*stated)->size_bytes, 3u * 254u);
  EXPECT_EQ(fact(**stated, "size-basis"), "size-blocks-recorded");
  EXPECT_EQ(fact(**stated, "chain-refusal"),
            "invalid cbmdos disk image: track 17 sector 0 states that it filled up to byte 1, which is inside its "
            "own chain link");
  EXPECT_EQ(fact(**stated, "blocks-walked"), "<absent>");

  Result<std::vector<std::uint8_t>> one = catalog->read_file("B");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::uint8_t>{0x22});

  Result<std::vector<std::uint8_t>> looped = catalog->read_file("C");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().reason, "the chain returns to track 17 sector 3, so this file does not end");

  // A block shorter than a sector.
  source->blocks[{17, 1}] = Block(100, 0);
  Result<std::vector<std::uint8_t>> short_block = catalog->read_file("B");
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().reason, "track 17 sector 1 holds 100 bytes and CBM DOS records 256");
}

// Each type byte is read through the slot: 0x80 reads as an unlocked, closed del, and 0xC2 as a
// locked prg. 0x87 names no assigned type, so it reads as unassigned-7 with raw value 135. The
// name byte 0x7E becomes U+FFFD, and a name of padding alone reads as empty.
TEST(Files, StateTheirTypeByteAndName) {
  auto source = disk({Slot{0x80, 0, 0, {0xC1}},
                      Slot{0xC2, 0, 0, {0xC1, 0xC2, 0x7E, 0x31}},
                      Slot{0x87, 0, 0, {0xC3}},
                      Slot{0x84, 0, 0, {0xC4}, 5, 19, 7, 120},
                      Slot{0x01, 0, 0, std::vector<std::uint8_t>(16, 0xA0)}});
  std::unique_ptr<CbmDosCatalog> catalog = open_ok(source);
  ASSERT_TRUE(catalog);
  Result<std::vector<Entry>> entries = catalog->entries("/");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  const std::vector<Entry>& e = *entries;
  EXPECT_EQ(fact(e[0], "type"), "del");
  EXPECT_EQ(fact(e[0], "closed"), "true");
  EXPECT_EQ(fact(e[0], "locked"), "false");
  EXPECT_EQ(e[1].name, "ab\xEF\xBF\xBD" "1");
  EXPECT_EQ(fact(e[1], "type"), "prg");
  EXPECT_EQ(fact(e[1], "locked"), "true");
  EXPECT_EQ(fact(e[1], "name-petscii"), "c1 c2 7e 31 a0 a0 a0 a0 a0 a0 a0 a0 a0 a0 a0 a0");
  EXPECT_EQ(fact(e[1], "directory-slot"), "18/1#1");
  EXPECT_EQ(fact(e[2], "type"), "unassigned-7");
  EXPECT_EQ(fact(e[2], "type-raw"), "135");
  EXPECT_EQ(fact(e[3], "type"), "rel");
  EXPECT_EQ(fact(e[3], "record-length"), "120");
  EXPECT_EQ(fact(e[3], "side-sector"), "19/7");
  EXPECT_EQ(fact(e[3], "size-blocks"), "5");
  EXPECT_EQ(fact(e[1], "record-length"), "<absent>");
  EXPECT_EQ(e[4].name, "");
  EXPECT_EQ(e[0].size_bytes, 0u);
  // The order of the facts is the one the namespace states.
  std::vector<std::string> keys;
  for (const EntryFact& f : e[3].declared) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "type-raw", "locked", "closed", "size-blocks", "size-basis",
                                            "first-block", "name-petscii", "directory-slot", "blocks-walked",
                                            "record-length", "side-sector"}));

  // The empty name finds the slot whose name is all padding; the number after '#' is the slot's
  // index within its block.
  Result<std::optional<Entry>> unnamed = catalog->stat("");
  ASSERT_TRUE(unnamed && *unnamed);
  EXPECT_EQ(fact(**unnamed, "directory-slot"), "18/1#4");
  // Each of these spellings names the root.
  for (const char* root : {".", "", "\\", "/./"}) {
    Result<std::vector<Entry>> listed = catalog->entries(root);
    ASSERT_TRUE(listed) << root;
    EXPECT_EQ(listed->size(), 5u);
  }
  // Any path other than the root is NotDirectory, because the directory holds no subdirectories.
  Result<std::vector<Entry>> below = catalog->entries("ab");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().category, ErrorCategory::NotDirectory);
  EXPECT_EQ(below.error().reason, "'ab' holds no names; the CBM DOS directory is flat");

  // File A holds no bytes, since its chain starts at track 0, so even one byte at offset 0 runs
  // past its end.
  std::vector<std::uint8_t> buffer(1);
  Status past = catalog->read_file_at("A", 0, buffer);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(past.error().reason, "'A' holds 0 bytes; the requested span at 0 runs past it");
}

// 0x20–0x5F decode as the same ASCII characters and 0xC1–0xDA as lowercase a–z; 0x1F, 0x60, 0xC0
// and 0xDB each become U+FFFD. The first 0xA0 ends the name, so the final 0x41 is dropped.
TEST(Petscii, DecodesTheShiftedLettersAndStopsAtPadding) {
  const std::vector<std::uint8_t> bytes = {0x20, 0x41, 0x5A, 0x5F, 0x1F, 0x60, 0xC0, 0xC1, 0xDA, 0xDB, 0xA0, 0x41};
  EXPECT_EQ(petscii_name(bytes), " AZ_\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "az\xEF\xBF\xBD");
  // Each byte becomes two lowercase hex digits, joined by the separator given.
  EXPECT_EQ(hex_text(std::vector<std::uint8_t>{0x00, 0xAB, 0x0F}, " "), "00 ab 0f");
}

}  // namespace
