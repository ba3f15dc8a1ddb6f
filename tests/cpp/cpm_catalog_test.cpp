// CP/M volumes made by cpmtools under both Heath layouts, listed and read back against what
// cpmls and cpmcp say of the same image; the layout checks, the probe, sector de-skew, extent
// assembly and the refusals of short, gapped and misplaced files over directories built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/cpm.hpp"
#include "filesystem/cpm_adapter.hpp"
#include "filesystem/filesystem_recognition.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::MemoryDevice;
using kvtest::run;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

constexpr std::size_t kDiskBytes = 102400;
constexpr std::size_t kDirectory = 7680;  // three reserved tracks of 2560 bytes

// The two layouts as cpmtools knows them: 40 tracks of 10 sectors of 256 bytes, 1 KiB blocks,
// 64 directory entries behind 3 reserved tracks, and the layout's own sector translation.
const char* kDiskdefs = R"(diskdef heath-h17
  seclen 256
  tracks 40
  sectrk 10
  blocksize 1024
  maxdir 64
  skewtab 0,4,8,2,6,1,5,9,3,7
  boottrk 3
  os 2.2
end

diskdef heath-soft
  seclen 256
  tracks 40
  sectrk 10
  blocksize 1024
  maxdir 64
  skewtab 0,1,2,3,4,5,6,7,8,9
  boottrk 3
  os 2.2
end
)";

struct HostFile {
  int user;
  std::string name;
  std::size_t size;
  const char* attributes;  // for cpmchattr, or empty
};

// Users 0, 1, 5 and 15; two files of one name under two users; files of one, two and three
// extents (BIG.BIN and MID.COM over 16 KiB, EXACT.DAT exactly one full extent); one whose size
// is no whole number of records; one written over the blocks of a file deleted before it.
const std::vector<HostFile> kFiles = {
    {0, "BIG.BIN", 36864, ""},   {0, "SMALL.TXT", 384, "r"},   {0, "EXACT.DAT", 16384, ""},
    {0, "ODD.BIN", 1000, ""},    {1, "BIG.BIN", 2048, ""},     {1, "NOEXT", 256, "rsa"},
    {5, "MID.COM", 17024, "a"},  {15, "LAST.Z", 2048, "s"},
};

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// One file as a listing states it: user, name, records, attribute letters among R, S, A.
using Listed = std::tuple<int, std::string, std::uint64_t, std::string>;

// Reads `cpmls -F`: a header per user, then one line per file with name, type, kilobytes,
// records and the attribute letters.
std::set<Listed> parse_cpmls(const std::string& text) {
  std::set<Listed> out;
  std::istringstream in(text);
  int user = -1;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("User");
    if (line.starts_with("Directory For Drive")) {
      user = std::stoi(line.substr(at + 4));
      continue;
    }
    if (line.empty() || line[0] == ' ' || line[0] == '-' || line.starts_with("Total")) continue;
    const std::string name = trim(line.substr(0, 8));
    const std::string type = trim(line.substr(9, 3));
    std::istringstream rest(line.substr(12));
    std::string kilobytes, records, attributes;
    rest >> kilobytes >> records >> attributes;
    if (attributes == "None") attributes.clear();
    std::string letters;
    for (char c : std::string("RSA"))
      if (attributes.find(c) != std::string::npos) letters.push_back(c);
    out.emplace(user, type.empty() ? name : name + "." + type, std::stoull(records), letters);
  }
  return out;
}

std::string fact(const Entry& e, const std::string& key) {
  for (const EntryFact& f : e.declared)
    if (f.key == key) return f.value;
  ADD_FAILURE() << "no fact " << key << " on " << e.name;
  return {};
}

class CpmToolsVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(CpmToolsVolume, ListsAndReadsWhatCpmlsAndCpmcpGive) {
  if (!kvtest::have_tool("mkfs.cpm") || !kvtest::have_tool("cpmcp")) GTEST_SKIP() << "cpmtools is not installed";
  const std::string layout_id = GetParam();
  const CpmLayout* layout = cpm_layout_by_id(layout_id);
  ASSERT_TRUE(layout);
  const std::string def = layout_id == "cpm-heath-h17" ? "heath-h17" : "heath-soft";

  kvtest::TempDir dir;
  kvtest::write_file(dir / "diskdefs", std::vector<std::uint8_t>(kDiskdefs, kDiskdefs + std::strlen(kDiskdefs)));
  // cpmtools takes the diskdefs of its working directory before the system's.
  const std::string in_dir = "cd " + shell_quote(dir.path().string()) + " && ";
  const std::string tool = " -f " + def + " disk.img ";
  run_ok(in_dir + "mkfs.cpm -f " + def + " disk.img >/dev/null && truncate -s " + std::to_string(kDiskBytes) + " disk.img");
  // A file written and deleted first, so that a later one is laid over freed blocks.
  kvtest::write_file(dir / "temp", kvtest::random_bytes(5000, 77));
  run_ok(in_dir + "cpmcp" + tool + "temp 0:TEMP.TMP");
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    const HostFile& f = kFiles[i];
    const std::string host = format_text("in{}", i);
    kvtest::write_file(dir / host, kvtest::random_bytes(f.size, 100 + i));
    run_ok(in_dir + "cpmcp" + tool + host + " " + std::to_string(f.user) + ":" + f.name);
    if (i == 1) run_ok(in_dir + "cpmrm" + tool + "0:TEMP.TMP");
    if (*f.attributes) run_ok(in_dir + "cpmchattr" + tool + f.attributes + " " + std::to_string(f.user) + ":" + f.name);
  }
  const std::set<Listed> expected = parse_cpmls(run_ok(in_dir + "cpmls -f " + def + " -F disk.img"));
  ASSERT_EQ(expected.size(), kFiles.size());

  MemoryDevice device(kvtest::read_file(dir / "disk.img"), false);
  const Result<std::unique_ptr<CpmCatalog>> opened = cpm_open_declared(*layout, device);
  ASSERT_TRUE(opened) << display_error(opened.error());
  CpmCatalog& catalog = **opened;
  const Result<std::vector<Entry>> listed = catalog.entries("");
  ASSERT_TRUE(listed);

  std::set<Listed> seen;
  for (const Entry& e : *listed) {
    const std::uint64_t records = std::stoull(fact(e, "size-records"));
    std::string letters;
    if (fact(e, "read-only") == "true") letters += "R";
    if (fact(e, "system") == "true") letters += "S";
    if (fact(e, "archived") == "true") letters += "A";
    seen.emplace(std::stoi(fact(e, "user")), e.name, records, letters);
    EXPECT_EQ(e.size_bytes, records * 128) << e.name;
    EXPECT_EQ(e.kind, EntryKind::File);
  }
  EXPECT_EQ(seen, expected);

  // A flat namespace answers a name with the first file of that name in catalog order; each
  // such file reads back as cpmcp copies it out of its own user's area.
  std::set<std::string> reached;
  for (const Entry& e : *listed) {
    if (!reached.insert(e.name).second) continue;
    const std::string user = fact(e, "user");
    const std::string out = "out-" + user + "-" + e.name;
    run_ok(in_dir + "cpmcp" + tool + user + ":" + e.name + " " + shell_quote(out));
    const std::vector<std::uint8_t> want = kvtest::read_file(dir / out);
    const Result<std::vector<std::uint8_t>> got = catalog.read_file(e.name);
    ASSERT_TRUE(got) << display_error(got.error());
    EXPECT_EQ(got->size(), e.size_bytes);
    if (want.size() % 128 == 0) {
      EXPECT_EQ(*got, want) << e.name;
    } else {
      // cpmtools ends such a file at a byte count it keeps beside the directory entry, which
      // CP/M 2.2 does not record: the catalog answers whole records, of which cpmcp's copy is the start.
      ASSERT_GT(got->size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got->begin())) << e.name;
      EXPECT_EQ(got->size(), (want.size() + 127) / 128 * 128);
    }
    const Result<std::optional<Entry>> st = catalog.stat(e.name);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ(**st, e);
  }
  EXPECT_EQ(reached.size(), kFiles.size() - 1);  // BIG.BIN is one name under two users

  const std::vector<std::string> evidence = *catalog.evidence();
  ASSERT_EQ(evidence.size(), 6u);
  EXPECT_EQ(evidence[0], format_text("read against the declared '{}' layout, which the volume itself does not record",
                                     layout_id));
  EXPECT_EQ(evidence[1], "3 reserved track(s) of 2560 bytes place the directory at offset 7680");
  EXPECT_EQ(evidence[2],
            "64 directory entries over an allocation block of 1024 bytes, addressed by 8-bit pointers across 92 blocks");
  EXPECT_EQ(evidence[3], layout_id == "cpm-heath-h17"
                             ? "the 10-sector track is skewed, so the artifact was put into CP/M's logical record "
                               "order before anything was read from it: [0, 4, 8, 2, 6, 1, 5, 9, 3, 7]"
                             : "the declared sector map is the identity, so the artifact is already in CP/M's logical "
                               "record order");
  // BIG.BIN under user 0 has three extents, MID.COM and EXACT.DAT... two and one.
  EXPECT_EQ(evidence[4], format_text("{} file(s) assembled from {} extent(s)", kFiles.size(), kFiles.size() + 3));
  EXPECT_EQ(evidence[5], format_text("{}: {}", layout->name, layout->declaration));

  // The other layout does not read this volume's files right, or at all.
  const CpmLayout& other = layout_id == "cpm-heath-h17" ? cpm_heath_soft_layout() : cpm_heath_h17_layout();
  const Result<std::unique_ptr<CpmCatalog>> misread = cpm_open_declared(other, device);
  if (misread) {
    const Result<std::vector<std::uint8_t>> big = (*misread)->read_file("BIG.BIN");
    EXPECT_TRUE(!big || *big != *catalog.read_file("BIG.BIN"));
  }

  // The "cpm" probe claims the soft-sectored directory, whose window holds every entry in use.
  const Result<FilesystemRecognition> recognized = recognize_filesystem(device);
  ASSERT_TRUE(recognized);
  if (layout_id == "cpm-heath-soft") {
    EXPECT_EQ(recognized->id, std::optional<std::string>("cpm"));
    EXPECT_EQ(recognized->confidence, 100);
    EXPECT_EQ(recognized->evidence,
              std::vector<std::string>{format_text("found {} plausible CP/M directory entries", kFiles.size() + 3)});
  }
}

INSTANTIATE_TEST_SUITE_P(HeathLayouts, CpmToolsVolume, ::testing::Values("cpm-heath-h17", "cpm-heath-soft"),
                         [](const auto& info) { return std::string(info.param == std::string("cpm-heath-h17") ? "H17" : "Soft"); });

// A soft-sectored volume whose directory entries are written here one by one.
class Directory {
 public:
  // The whole directory track is erased, so that either layout's map finds only erased entries
  // besides those written.
  Directory() : image_(kDiskBytes, 0) { std::fill(image_.begin() + kDirectory, image_.begin() + kDirectory + 2560, 0xE5); }

  std::uint8_t* put(int slot, std::uint8_t user, const char* name11, std::uint32_t extent, std::uint8_t records,
                    std::vector<std::uint8_t> blocks) {
    std::uint8_t* e = image_.data() + kDirectory + slot * 32;
    std::memset(e, 0, 32);
    e[0] = user;
    std::memcpy(e + 1, name11, 11);
    e[12] = static_cast<std::uint8_t>(extent & 31);
    e[14] = static_cast<std::uint8_t>(extent >> 5);
    e[15] = records;
    std::copy(blocks.begin(), blocks.end(), e + 16);
    return e;
  }

  // Fills a block with a byte pattern that names it.
  void fill_block(std::uint8_t block) {
    for (std::size_t i = 0; i < 1024; ++i)
      image_[kDirectory + block * 1024 + i] = static_cast<std::uint8_t>(block * 7 + i);
  }

  std::vector<std::uint8_t> block_bytes(std::uint8_t block, std::size_t records) const {
    const auto from = image_.begin() + static_cast<std::ptrdiff_t>(kDirectory + block * 1024);
    return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(records * 128));
  }

  std::vector<std::uint8_t>& image() { return image_; }

 private:
  std::vector<std::uint8_t> image_;
};

Result<std::unique_ptr<CpmCatalog>> open_soft(std::vector<std::uint8_t> image) {
  MemoryDevice device(std::move(image), false);
  return cpm_open_declared(cpm_heath_soft_layout(), device);
}

TEST(CpmCatalog, ExtentsAssembleInExtentOrderAndSizeFromTheLastOne) {
  Directory d;
  for (std::uint8_t b = 2; b < 40; ++b) d.fill_block(b);
  std::vector<std::uint8_t> first(16), second = {30};
  for (int i = 0; i < 16; ++i) first[i] = static_cast<std::uint8_t>(2 + i);
  // Extent 1 stands before extent 0 in the directory.
  d.put(0, 3, "TWO     COM", 1, 5, second);
  d.put(1, 3, "TWO     COM", 0, 128, first);
  // The same name under another user is a file of its own; it stands later in catalog order.
  d.put(2, 4, "TWO     COM", 0, 1, {31});
  std::uint8_t* attrs = d.put(3, 0, "FLAGS   TXT", 0, 2, {32});
  attrs[9] |= 0x80;
  attrs[10] |= 0x80;
  attrs[11] |= 0x80;
  attrs[1] |= 0x80;  // a name byte's high bit is an attribute, not part of the name
  d.put(4, 0, "PLAIN      ", 0, 1, {33});
  const Result<std::unique_ptr<CpmCatalog>> c = open_soft(d.image());
  ASSERT_TRUE(c) << display_error(c.error());

  const std::vector<Entry> listed = *(*c)->entries(".");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, "TWO.COM");
  EXPECT_EQ(listed[0].size_bytes, (128u + 5u) * 128u);
  const std::vector<EntryFact> two = {{"user", "3"},        {"size-records", "133"}, {"extents", "2"},
                                      {"attributes", "DIR R/W"}, {"read-only", "false"},  {"system", "false"},
                                      {"archived", "false"}};
  EXPECT_EQ(listed[0].declared, two);
  EXPECT_EQ(fact(listed[1], "user"), "4");
  EXPECT_EQ(listed[2].name, "FLAGS.TXT");
  EXPECT_EQ(fact(listed[2], "attributes"), "R/O SYS ARC");
  EXPECT_EQ(listed[3].name, "PLAIN");

  std::vector<std::uint8_t> want;
  for (std::uint8_t b : first) {
    const std::vector<std::uint8_t> part = d.block_bytes(b, 8);
    want.insert(want.end(), part.begin(), part.end());
  }
  const std::vector<std::uint8_t> tail = d.block_bytes(30, 5);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*(*c)->read_file("two.com"), want);
  EXPECT_EQ(*(*c)->read_file("Flags.Txt"), d.block_bytes(32, 2));

  EXPECT_FALSE(*(*c)->stat(""));
  EXPECT_FALSE(*(*c)->stat("/TWO.COM"));
  EXPECT_FALSE(*(*c)->label());
  for (const char* root : {"", "/", ".", "\\.\\"}) EXPECT_EQ((*c)->entries(root)->size(), 4u) << root;
  for (const char* named : {"A", "A/", "./B"}) {
    const Result<std::vector<Entry>> r = (*c)->entries(named);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, ErrorCategory::NotDirectory);
    EXPECT_EQ(r.error().reason, format_text("'{}' holds no names; the CP/M directory is flat", named));
  }
  const Result<std::vector<std::uint8_t>> missing = (*c)->read_file("NONE.COM");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(missing.error().reason, "'NONE.COM' is not in the directory this layout reads");

  std::vector<std::uint8_t> span(128);
  EXPECT_TRUE((*c)->read_file_at("TWO.COM", 133 * 128 - 128, span));
  EXPECT_TRUE(std::equal(span.begin(), span.end(), want.end() - 128));
  const Status past = (*c)->read_file_at("TWO.COM", 133 * 128 - 127, span);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().variant, ErrorVariant::Io);
  EXPECT_EQ(past.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(past.error().reason, "'TWO.COM' holds 17024 bytes; the requested span at 16897 runs past it");
}

// Files that cannot be read whole are refused alone, and nothing is filled in for them.
TEST(CpmCatalog, ShortGappedAndMisplacedFilesRefuseTheirReadsOnly) {
  Directory d;
  std::vector<std::uint8_t> full(16);
  for (int i = 0; i < 16; ++i) full[i] = static_cast<std::uint8_t>(10 + i);
  // Extents 0 and 2 with extent 1 missing.
  d.put(0, 0, "GAP     BIN", 0, 128, full);
  d.put(1, 0, "GAP     BIN", 2, 3, {40});
  // Extent 0 missing altogether.
  d.put(2, 0, "LATE    BIN", 1, 3, {41});
  // Eight records stated, one block of eight... and one more record with no block for it.
  d.put(3, 0, "SHORT   BIN", 0, 9, {42});
  d.put(4, 0, "GOOD    BIN", 0, 4, {43});
  d.put(5, 0, "FAR     BIN", 0, 8, {91});
  // A block of zero is no block: the pointer is skipped.
  d.put(6, 0, "HOLE    BIN", 0, 16, {0, 44, 0, 45});
  for (std::uint8_t b : {43, 44, 45}) d.fill_block(b);
  d.image().resize(kDiskBytes - 1024);  // the artifact ends before block 91 does
  const Result<std::unique_ptr<CpmCatalog>> c = open_soft(d.image());
  ASSERT_TRUE(c) << display_error(c.error());

  struct Row {
    const char* path;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"GAP.BIN", "'GAP.BIN' has no directory entry for its extent 1, so every byte after it would be read at a wrong "
                  "position: the directory is short of its own file, and nothing is filled in"},
      {"late.bin", "'late.bin' has no directory entry for its extent 0, so every byte after it would be read at a "
                   "wrong position: the directory is short of its own file, and nothing is filled in"},
      {"SHORT.BIN", "'SHORT.BIN' states 9 records and its extents claim blocks for only 8: the directory is short of "
                    "its own file, and nothing is filled in"},
      {"FAR.BIN", "'FAR.BIN' reaches allocation block 91, which the declared 'cpm-heath-soft' layout places at "
                  "100864..101888 and the artifact ends at 101376: the file runs past what this volume holds"},
  };
  for (const Row& r : rows) {
    const Result<std::vector<std::uint8_t>> read = (*c)->read_file(r.path);
    ASSERT_FALSE(read) << r.path;
    EXPECT_EQ(read.error().category, ErrorCategory::Unavailable) << r.path;
    EXPECT_EQ(read.error().reason, r.reason);
    std::vector<std::uint8_t> one(1);
    EXPECT_EQ((*c)->read_file_at(r.path, 0, one).error().reason, r.reason);
  }
  // Still listed with what their entries state.
  EXPECT_EQ((*(*c)->stat("GAP.BIN"))->size_bytes, (128u + 3u) * 128u);
  EXPECT_EQ((*c)->read_file("GOOD.BIN")->size(), 4u * 128u);
  const Result<std::vector<std::uint8_t>> hole = (*c)->read_file("HOLE.BIN");
  ASSERT_TRUE(hole);
  std::vector<std::uint8_t> want = d.block_bytes(44, 8);
  const std::vector<std::uint8_t> next = d.block_bytes(45, 8);
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(*hole, want);
}

TEST(CpmCatalog, EntriesThatNoLayoutReadRightRefuseTheOpen) {
  {
    Directory d;
    d.put(0, 0, "OK      TXT", 0, 1, {2});
    d.put(1, 2, "WIDE    TXT", 0, 8, {5, 92});
    const Result<std::unique_ptr<CpmCatalog>> c = open_soft(d.image());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().variant, ErrorVariant::InvalidImage);
    EXPECT_EQ(c.error().name, "cpm");
    EXPECT_EQ(c.error().category, ErrorCategory::InvalidImage);
    EXPECT_EQ(c.error().reason, "'WIDE.TXT' claims allocation block 92 and the declared layout states 92 of them: the "
                                "layout and the artifact do not describe the same volume");
  }
  {
    Directory d;
    d.put(0, 0, "           ", 0, 1, {2});
    const Result<std::unique_ptr<CpmCatalog>> c = open_soft(d.image());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().reason,
              "a directory entry in use states no name at all, which the declared layout cannot have read correctly");
  }
  {
    // Users above 15 (0xE5 among them) are no file entries: nothing is assembled from them.
    Directory d;
    d.put(0, 16, "           ", 0, 1, {200});
    d.put(1, 0xE5, "GONE    TXT", 0, 1, {250});
    const Result<std::unique_ptr<CpmCatalog>> c = open_soft(d.image());
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->files().empty());
  }
}

// A layout's sector map puts logical sector j at physical position map[j] of every track.
TEST(CpmCatalog, SkewedTracksAreDeskewedTrackByTrack) {
  const Dpb& h17 = cpm_heath_h17_layout().dpb;
  // Each physical sector holds its track and position; the last track is cut short mid-sector.
  std::vector<std::uint8_t> raw(3 * 2560 + 1000);
  for (std::size_t at = 0; at < raw.size(); ++at)
    raw[at] = static_cast<std::uint8_t>((at / 2560) * 16 + (at % 2560) / 256);
  const std::vector<std::uint8_t> out = cpm_deskew(raw, h17);
  ASSERT_EQ(out.size(), raw.size());
  for (std::size_t track = 0; track < 3; ++track)
    for (std::size_t j = 0; j < 10; ++j)
      for (std::size_t b : {std::size_t{0}, std::size_t{255}})
        EXPECT_EQ(out[track * 2560 + j * 256 + b], track * 16 + h17.skew[j]) << track << " " << j;
  // Of the short track's three whole sectors (0, 1, 2) only logical 0 (from 0) lands; logical 1 and
  // 2 come from positions 4 and 8, which it does not hold, and are left zero.
  EXPECT_EQ(out[3 * 2560], 3 * 16);
  EXPECT_TRUE(std::all_of(out.begin() + 3 * 2560 + 256, out.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(CpmCatalog, LayoutChecks) {
  struct Row {
    const char* what;
    std::function<void(Dpb&)> change;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"a 512-byte block", [](Dpb& d) { d.block_bytes = 512; },
       "the declared layout states an allocation block of 512 bytes; CP/M 2.2 admits 1024, 2048, 4096, 8192 and 16384 "
       "and nothing between them"},
      {"a 3072-byte block", [](Dpb& d) { d.block_bytes = 3072; },
       "the declared layout states an allocation block of 3072 bytes; CP/M 2.2 admits 1024, 2048, 4096, 8192 and "
       "16384 and nothing between them"},
      {"a 32768-byte block", [](Dpb& d) { d.block_bytes = 32768; },
       "the declared layout states an allocation block of 32768 bytes; CP/M 2.2 admits 1024, 2048, 4096, 8192 and "
       "16384 and nothing between them"},
      {"no directory entries", [](Dpb& d) { d.directory_entries = 0; },
       "the declared layout states a directory of no entries, which no CP/M volume has"},
      {"no blocks", [](Dpb& d) { d.blocks = 0; }, "the declared layout states a volume of no allocation blocks"},
      {"no track bytes", [](Dpb& d) { d.track_bytes = 0; },
       "the declared layout states a track of no length, so the reserved tracks reach no offset"},
      {"no records per track", [](Dpb& d) { d.records_per_track = 0; },
       "the declared layout states a track of no length, so the reserved tracks reach no offset"},
      {"no sector map", [](Dpb& d) { d.skew.clear(); },
       "the declared layout states no sector map; a track of no sectors cannot be walked, and an unskewed family "
       "declares the identity map rather than nothing"},
      {"sectors that do not divide the track", [](Dpb& d) { d.skew = {0, 1, 2}; },
       "the declared layout puts 3 sectors in a track of 2560 bytes, which do not divide"},
      {"a repeated sector", [](Dpb& d) { d.skew = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8}; },
       "the declared sector map is not a permutation of the track's sectors: it either repeats one or reaches past "
       "the track, and either way some sector would be read twice and another never"},
      {"a sector past the track", [](Dpb& d) { d.skew = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}; },
       "the declared sector map is not a permutation of the track's sectors: it either repeats one or reaches past "
       "the track, and either way some sector would be read twice and another never"},
      {"a directory past the extent", [](Dpb& d) { d.reserved_tracks = 40; },
       "the declared layout puts 64 directory entries at offset 102400, ending at 104448, and the extent holds 102400 "
       "bytes: the layout and the artifact do not describe the same volume"},
      {"a directory ending one byte past the extent", [](Dpb& d) { d.directory_entries = 64 + (102400 - 9728) / 32 + 1; },
       "the declared layout puts 2961 directory entries at offset 7680, ending at 102432, and the extent holds 102400 "
       "bytes: the layout and the artifact do not describe the same volume"},
  };
  Directory d;
  for (const Row& r : rows) {
    CpmLayout layout = cpm_heath_soft_layout();
    r.change(layout.dpb);
    MemoryDevice device(d.image(), false);
    const Result<std::unique_ptr<CpmCatalog>> c = cpm_open_declared(layout, device);
    ASSERT_FALSE(c) << r.what;
    EXPECT_EQ(c.error().variant, ErrorVariant::InvalidImage) << r.what;
    EXPECT_EQ(c.error().name, "cpm");
    EXPECT_EQ(c.error().category, ErrorCategory::InvalidImage) << r.what;
    EXPECT_EQ(c.error().reason, r.reason) << r.what;
  }
  // The checks pass for both declared layouts and for every admitted block size.
  for (const CpmLayout& layout : cpm_layouts()) EXPECT_TRUE(cpm_check_layout(layout.dpb)) << layout.id;
  for (std::uint32_t b : {1024u, 2048u, 4096u, 8192u, 16384u}) {
    Dpb dpb = cpm_heath_soft_layout().dpb;
    dpb.block_bytes = b;
    EXPECT_TRUE(cpm_check_layout(dpb)) << b;
  }
  // A directory that ends exactly at the extent's end opens.
  CpmLayout exact = cpm_heath_soft_layout();
  exact.dpb.directory_entries = 64 + (102400 - 9728) / 32;
  std::vector<std::uint8_t> erased(kDiskBytes, 0xE5);
  MemoryDevice device(erased, false);
  EXPECT_TRUE(cpm_open_declared(exact, device));
}

// A device that answers its length and counts the reads it is asked for.
class CountingDevice final : public Device {
 public:
  explicit CountingDevice(std::uint64_t length) : length_(length) {}
  std::uint64_t len() const override { return length_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    if (!span_within(offset, buffer.size(), length_)) return fail_io(ErrorCategory::Io, "past end");
    std::fill(buffer.begin(), buffer.end(), 0xE5);
    return {};
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return fail_io(ErrorCategory::ReadOnly, "no"); }
  Status flush() override { return {}; }
  int reads = 0;

 private:
  std::uint64_t length_;
};

TEST(CpmCatalog, WholeVolumeReadIsBoundedBeforeAnythingIsRead) {
  CountingDevice over(CPM_EXTENT_LIMIT + 1);
  const Result<std::unique_ptr<CpmCatalog>> refused = cpm_open_declared(cpm_heath_h17_layout(), over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(display_error(refused.error()),
            "invalid cpm disk image: this extent is 8388609 bytes and the CP/M reader is bounded to 8388608");
  EXPECT_EQ(over.reads, 0);

  CountingDevice exact(CPM_EXTENT_LIMIT);
  const Result<std::unique_ptr<CpmCatalog>> opened = cpm_open_declared(cpm_heath_h17_layout(), exact);
  ASSERT_TRUE(opened) << display_error(opened.error());
  EXPECT_TRUE((*opened)->files().empty());
  EXPECT_EQ((*opened)->image().size(), CPM_EXTENT_LIMIT);
}

TEST(CpmProbe, PlausibleEntriesDecideTheClaim) {
  struct Row {
    const char* what;
    std::size_t length;
    std::uint64_t window;  // where the entries are written
    std::vector<std::string> names;  // 11 bytes each; a leading '#' writes user 16 instead of 0
    int confidence;                  // 0: no claim
  };
  auto many = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(format_text("FILE{:<4}COM", i));
    return out;
  };
  const std::vector<Row> rows = {
      {"no entries", kDiskBytes, 7680, {}, 0},
      {"one plausible entry", kDiskBytes, 7680, {"ONLY    COM"}, 0},
      {"two plausible entries", kDiskBytes, 7680, {"ONE     COM", "TWO     COM"}, 70},
      {"eight", kDiskBytes, 0, many(8), 100},
      {"nine and more", kDiskBytes, 2560, many(20), 100},
      {"five in the window at 5120", kDiskBytes, 5120, many(5), 85},
      {"the symbols CP/M admits", kDiskBytes, 7680, {"A!#$%&'-@^_", "`{}~ 0    9"}, 70},
      {"a lowercase letter", kDiskBytes, 7680, {"ONE     COM", "Two     COM"}, 0},
      {"a dot in the name", kDiskBytes, 7680, {"ONE     COM", "TWO.    COM"}, 0},
      {"an all-space name", kDiskBytes, 7680, {"ONE     COM", "        COM"}, 0},
      {"a user above 15", kDiskBytes, 7680, {"ONE     COM", "#TWO     COM"}, 0},
      {"attribute bits on the type", kDiskBytes, 7680, {"ONE     COM", "TWO     \xC3OM"}, 70},
      {"a window the device does not wholly hold", 12287, 10240, many(9), 0},
      {"the last window wholly held", 12288, 10240, many(9), 100},
  };
  for (const Row& r : rows) {
    std::vector<std::uint8_t> bytes(r.length, 0xE5);
    for (std::size_t i = 0; i < r.names.size(); ++i) {
      std::uint8_t* e = bytes.data() + r.window + i * 32;
      std::string name = r.names[i];
      e[0] = 0;
      if (name[0] == '#') {
        e[0] = 16;
        name = name.substr(1);
      }
      std::memcpy(e + 1, name.data(), 11);
      std::memset(e + 12, 0, 20);
    }
    MemoryDevice device(bytes, false);
    const Result<std::optional<NamespaceClaim>> claim = cpm_probe(device);
    ASSERT_TRUE(claim) << r.what;
    ASSERT_EQ(claim->has_value(), r.confidence != 0) << r.what;
    if (!*claim) continue;
    EXPECT_EQ((*claim)->confidence, r.confidence) << r.what;
    EXPECT_EQ((*claim)->evidence,
              std::vector<std::string>{format_text("found {} plausible CP/M directory entries",
                                                   std::min<std::size_t>(r.names.size(), 64))})
        << r.what;
  }
}

TEST(CpmAdapters, TheGenericReaderRecognizesAndRefusesAndTheLayoutsNeverClaim) {
  Directory d;
  d.put(0, 0, "ONE     COM", 0, 1, {2});
  d.put(1, 0, "TWO     COM", 0, 1, {3});
  MemoryDevice device(d.image(), false);

  EXPECT_EQ((*cpm_namespace_adapter().probe(device))->confidence, 70);
  const Result<std::unique_ptr<NamespaceCatalog>> refused = cpm_namespace_adapter().open(device);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(refused.error().name, "cpm");
  ASSERT_TRUE(refused.error().rule);
  EXPECT_STREQ(refused.error().rule, "recognized-not-read");
  EXPECT_EQ(refused.error().reason,
            "a CP/M volume does not record how to read it \u2014 the disk parameter block lived in the BIOS \u2014 so "
            "'cpm' names a directory this release recognizes and cannot address. Declare the layout instead: "
            "cpm-heath-h17, cpm-heath-soft");

  for (const CpmDeclaredAdapter* a : {&cpm_heath_h17_adapter(), &cpm_heath_soft_adapter()}) {
    EXPECT_FALSE(*a->probe(device)) << a->id();
    EXPECT_EQ(a->name(), a->layout().name);
    const Result<std::unique_ptr<NamespaceCatalog>> opened = a->open(device);
    ASSERT_TRUE(opened) << a->id();
    EXPECT_TRUE((*opened)->debug_form().starts_with("CpmCatalog { image: <102400 bytes>, dpb: Dpb {"));
    // Logical sector 0 is physical sector 0 under both maps: the two entries are read by both.
    EXPECT_EQ((*opened)->entries("")->size(), 2u);
  }
  EXPECT_EQ(cpm_layout_by_id("cpm"), nullptr);
  EXPECT_EQ(cpm_layout_by_id("cpm-heath-soft"), &cpm_heath_soft_layout());
}

}  // namespace
