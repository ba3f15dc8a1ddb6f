// The refusals of FAT writing (space, slots, names, paths, spans) and the exact placement of what
// it writes: FAT entries, directory slots, zeroed bytes and timestamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "filesystem/dos_name.hpp"
#include "filesystem/fat.hpp"
#include "filesystem/fat_write.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "filesystem/fat_write_directory.hpp"
#include "filesystem/fat_write_timestamp.hpp"
#include "io/cache.hpp"
#include "io/cached_device_view.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run;
using kvtest::run_ok;
using kvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::vector<std::string> parts(const std::string& path) { return split_path_components(path); }

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes out(fs::file_size(path));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

template <class T>
Status as_status(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

std::uint16_t le16(const Bytes& b, std::uint64_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// A volume made by mkfs.fat or mformat, held in memory.
class Volume {
 public:
  // "{img}" in the command stands for the image path.
  explicit Volume(const std::string& make) {
    image_ = dir_ / "v.img";
    std::string command = make;
    command.replace(command.find("{img}"), 5, shell_quote(image_.string()));
    run_ok(command + " >/dev/null 2>&1");
    device = std::make_unique<kvtest::MemoryDevice>(slurp(image_));
    v = *parse_fat_boot_record(*device, 0);
  }
  Bytes& bytes() { return device->bytes(); }

  void ok(const Status& s) { ASSERT_TRUE(s) << display_error(s.error()); }
  void write(const std::string& path, const Bytes& contents) { ok(fat_write_file(v, *device, parts(path), contents)); }
  Bytes read(const std::string& path) {
    Result<Bytes> r = fat_read_file(v, *device, parts(path));
    EXPECT_TRUE(r) << path << ": " << display_error(r.error());
    return r ? *r : Bytes{};
  }
  FatLookup lookup(const std::string& path) { return *fat_lookup(v, *device, parts(path)); }
  std::uint64_t free_clusters() { return *fat_count_free(v, *device, v.usable_clusters); }

  // Hands the bytes to the tools: mdir's paths and fsck.fat's verdict.
  std::string mdir() {
    kvtest::write_file(image_, bytes());
    return run_ok("MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + shell_quote(image_.string()) + " ::");
  }
  bool fsck_clean() {
    kvtest::write_file(image_, bytes());
    return run("fsck.fat -n " + shell_quote(image_.string()) + " >/dev/null 2>&1").status == 0;
  }

  kvtest::TempDir dir_;
  fs::path image_;
  std::unique_ptr<kvtest::MemoryDevice> device;
  FatVolume v;
};

const char* kFloppy = "mformat -C -i {img} -f 1440 ::";
// 124 clusters of 512 bytes and a root of 16 slots.
const char* kTiny = "mkfs.fat -F 12 -s 1 -r 16 -C {img} 64";
const char* kFat16 = "mkfs.fat -F 16 -s 2 -C {img} 5000";
// FAT16 with 4348 clusters of 512 bytes and a root of 16 slots.
const char* kTiny16 = "mkfs.fat -F 16 -s 1 -r 16 -C {img} 2200";

class FatWriteRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mformat", "mkfs.fat", "fsck.fat", "mdir"})
      if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // The refusal leaves every byte as it was.
  static void expect_refused(Volume& vol, const std::function<Status()>& op, ErrorCategory category,
                             const std::string& text, const char* rule = nullptr) {
    const Bytes before = vol.bytes();
    const Status s = op();
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().category, category) << text;
    EXPECT_EQ(display_error(s.error()), text);
    if (rule) {
      ASSERT_NE(s.error().rule, nullptr) << text;
      EXPECT_STREQ(s.error().rule, rule);
    }
    EXPECT_TRUE(vol.bytes() == before) << "bytes changed by a refused call: " << text;
  }
};

// A full volume refuses every operation that needs clusters, naming both counts, and changes
// nothing; contents that fit in a file's own old chain still replace it.
class FatWriteFull : public FatWriteRules, public ::testing::WithParamInterface<const char*> {};

TEST_P(FatWriteFull, FullVolumeRefusesWithNoSpaceAndWritesNothing) {
  Volume vol(GetParam());
  EXPECT_EQ(vol.v.is_fat16, GetParam() == kTiny16);
  const std::uint64_t cb = vol.v.cluster_bytes;
  vol.ok(fat_make_directory(vol.v, *vol.device, parts("SUB")));
  vol.write("SMALL.TXT", text("x"));
  // Fill all but two clusters.
  const std::uint64_t left = vol.free_clusters();
  ASSERT_GT(left, 4u);
  vol.write("FILL.BIN", kvtest::random_bytes((left - 2) * cb, 1));
  ASSERT_EQ(vol.free_clusters(), 2u);
  // Fill the subdirectory's one cluster, so that a new entry there needs it to grow.
  for (std::uint64_t i = 0; i < cb / 32 - 2; ++i) vol.write("SUB/E" + std::to_string(i), {});

  auto& v = vol.v;
  auto& d = *vol.device;
  const Bytes three = kvtest::random_bytes(3 * cb, 2);
  const Bytes two = kvtest::random_bytes(2 * cb, 3);
  expect_refused(vol, [&] { return fat_write_file(v, d, parts("NEW.BIN"), three); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 available");
  // Growth of the parent counts one cluster.
  expect_refused(vol, [&] { return fat_write_file(v, d, parts("SUB/NEW.BIN"), two); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 available");
  // The old chain counts as available: SMALL.TXT's one cluster plus two free.
  expect_refused(vol, [&] { return fat_write_file(v, d, parts("SMALL.TXT"), Bytes(4 * cb, 7)); },
                 ErrorCategory::NoSpace, "invalid fat disk image: volume full: 4 clusters needed, 3 available");
  expect_refused(vol, [&] { return fat_resize_file(v, d, parts("SMALL.TXT"), 4 * cb); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 free");
  expect_refused(vol, [&] { return fat_make_directory(v, d, parts("X/Y/Z")); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 free");
  expect_refused(vol, [&] { return fat_make_directory(v, d, parts("SUB/X/Y")); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 free");
  expect_refused(vol, [&] { return as_status(fat_allocate(v, d, 3)); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 3 clusters needed, 2 free");

  // Nothing free at all: a new one-byte file is refused, a same-length replacement is not.
  vol.write("LAST.BIN", two);
  ASSERT_EQ(vol.free_clusters(), 0u);
  expect_refused(vol, [&] { return fat_write_file(v, d, parts("ONE.BIN"), text("1")); }, ErrorCategory::NoSpace,
                 "invalid fat disk image: volume full: 1 clusters needed, 0 available");
  const Bytes replacement = kvtest::random_bytes((left - 2) * cb - 5, 4);
  vol.write("FILL.BIN", replacement);
  EXPECT_EQ(vol.read("FILL.BIN"), replacement);
  EXPECT_EQ(vol.free_clusters(), 0u);
  EXPECT_TRUE(vol.fsck_clean());
}

// The root never grows: a full root refuses new entries even with clusters free, while a
// subdirectory grows.
TEST_P(FatWriteFull, FullRootRefusesNewEntries) {
  Volume vol(GetParam());
  for (int i = 0; i < 16; ++i) vol.write("R" + std::to_string(i), {});
  auto& v = vol.v;
  auto& d = *vol.device;
  EXPECT_FALSE(fat_place_in_directory(v, d, 0, "MORE.TXT")->free_slot);
  for (const auto& op : std::vector<std::function<Status()>>{
           [&] { return fat_write_file(v, d, parts("MORE.TXT"), text("x")); },
           [&] { return fat_resize_file(v, d, parts("MORE.TXT"), 10); },
           [&] { return fat_make_directory(v, d, parts("MORE/DEEP")); },
       })
    expect_refused(vol, op, ErrorCategory::NoSpace, "invalid fat disk image: root directory is full");
  // An existing entry is still replaced in its own slot.
  vol.write("R3", text("three"));
  EXPECT_EQ(vol.read("r3"), text("three"));
}

INSTANTIATE_TEST_SUITE_P(Fat12AndFat16, FatWriteFull, ::testing::Values(kTiny, kTiny16),
                         [](const auto& info) { return info.index == 0 ? "fat12" : "fat16"; });

// Every name a write would create is checked against the 8.3 rules before anything is written,
// an existing file's stored name included.
TEST_F(FatWriteRules, NameRulesRefuseBeforeWriting) {
  Volume vol(kFloppy);
  vol.write("KEEP.TXT", text("keep"));
  auto& v = vol.v;
  auto& d = *vol.device;
  struct Case {
    std::string name;
    const char* rule;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"A.B.C", "separator", "'A.B.C' has 2 separators; a DOS 8.3 name has at most one, between the base and the extension"},
      {".PROFILE", "empty-base", "'.PROFILE' has an empty base name; a DOS 8.3 name needs at least one character before the separator"},
      {"ABCDEFGHI.TXT", "base-too-long", "'ABCDEFGHI.TXT' has a 9-character base name; a DOS 8.3 name allows at most 8"},
      {"abc.text", "extension-too-long", "'abc.text' has a 4-character extension; a DOS 8.3 name allows at most 3"},
      {"MY FILE.TXT", "excluded-character", "'MY FILE.TXT' contains ' ', which the DOS 8.3 namespace excludes"},
      {"con.txt", "reserved-device-name", "'con.txt' names the reserved device 'CON', which DOS resolves ahead of any file on a volume, extension or not"},
  };
  for (const Case& c : cases) {
    expect_refused(vol, [&] { return fat_write_file(v, d, parts(c.name), text("x")); }, ErrorCategory::Io, c.reason, c.rule);
    expect_refused(vol, [&] { return fat_resize_file(v, d, parts(c.name), 1); },
                   ErrorCategory::Io, c.reason, c.rule);
    // A bad name deep in a new path: not even its valid parents are made.
    expect_refused(vol, [&] { return fat_make_directory(v, d, parts("NEWTOP/" + c.name + "/LEAF")); }, ErrorCategory::Io,
                   c.reason, c.rule);
  }
  // A stored name that breaks the rules (an inner space) is refused by them though the file exists.
  const FatLookup keep = vol.lookup("KEEP.TXT");
  const char stored[] = "MY FILE TXT";
  std::copy(stored, stored + 11, vol.bytes().begin() + static_cast<std::ptrdiff_t>(keep.slot_offset));
  ASSERT_EQ(vol.read("MY FILE.TXT"), text("keep"));
  expect_refused(vol, [&] { return fat_write_file(v, d, parts("my file.txt"), text("y")); }, ErrorCategory::Io,
                 "'my file.txt' contains ' ', which the DOS 8.3 namespace excludes", "excluded-character");
}

// Paths that do not lead to a file to write are refused as the reader refuses them, or as
// writing's own is-directory and not-directory refusals.
TEST_F(FatWriteRules, PathRefusals) {
  Volume vol(kFloppy);
  vol.ok(fat_make_directory(vol.v, *vol.device, parts("SUB/INNER")));
  vol.write("FILE.TXT", text("file"));
  auto& v = vol.v;
  auto& d = *vol.device;
  const Bytes one = text("1");
  struct Case {
    std::function<Status()> op;
    ErrorCategory category;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return fat_write_file(v, d, {}, one); }, ErrorCategory::Io, "invalid fat disk image: empty path"},
      {[&] { return fat_write_file(v, d, parts("NOPE/X.TXT"), one); }, ErrorCategory::NotFound,
       "invalid fat disk image: directory 'NOPE' not found"},
      {[&] { return fat_write_file(v, d, parts("FILE.TXT/X.TXT"), one); }, ErrorCategory::NotDirectory,
       "invalid fat disk image: 'FILE.TXT' is not a directory"},
      {[&] { return fat_write_file(v, d, parts("sub/inner"), one); }, ErrorCategory::IsDirectory,
       "invalid fat disk image: 'inner' is a directory"},
      {[&] { return fat_resize_file(v, d, parts("SUB"), 5); }, ErrorCategory::IsDirectory,
       "invalid fat disk image: 'SUB' is a directory"},
      {[&] { return fat_write_file_at(v, d, parts("SUB/INNER"), 0, one); }, ErrorCategory::IsDirectory,
       "invalid fat disk image: 'SUB/INNER' is a directory"},
      {[&] { return fat_write_file_at(v, d, parts("SUB/NONE.TXT"), 0, one); }, ErrorCategory::NotFound,
       "invalid fat disk image: 'NONE.TXT' not found"},
      {[&] { return fat_make_directory(v, d, parts("FILE.TXT/X")); }, ErrorCategory::NotDirectory,
       "invalid fat disk image: 'FILE.TXT' exists and is not a directory"},
      {[&] { return fat_make_directory(v, d, parts("file.txt")); },
       ErrorCategory::NotDirectory, "invalid fat disk image: 'file.txt' exists and is not a directory"},
      {[&] { return fat_resize_file(v, d, parts("BIG.BIN"), std::uint64_t{1} << 32); }, ErrorCategory::NoSpace,
       "invalid fat disk image: 'BIG.BIN' would hold 4294967296 bytes, and a FAT directory entry records at most "
       "4294967295"},
  };
  for (const Case& c : cases) expect_refused(vol, c.op, c.category, c.text);
  // Making what exists already does nothing at all.
  const Bytes before = vol.bytes();
  vol.ok(fat_make_directory(v, d, parts("sub/Inner")));
  vol.ok(fat_make_directory(v, d, {}));
  EXPECT_TRUE(vol.bytes() == before);
}

// write_file_at writes only inside the current size; empty data touches nothing, not even the
// entry's time.
TEST_F(FatWriteRules, WriteInsideAFile) {
  Volume vol(kFloppy);
  const std::uint64_t cb = vol.v.cluster_bytes;
  Bytes contents = kvtest::random_bytes(3 * cb, 5);
  vol.write("F.BIN", contents);
  auto& v = vol.v;
  auto& d = *vol.device;
  const FatLookup f = vol.lookup("F.BIN");
  // Backdate the entry so a rewrite of its time shows.
  vol.bytes()[f.slot_offset + 22] = vol.bytes()[f.slot_offset + 23] = 0;
  vol.bytes()[f.slot_offset + 24] = vol.bytes()[f.slot_offset + 25] = 0;

  const Bytes before = vol.bytes();
  vol.ok(fat_write_file_at(v, d, parts("F.BIN"), 3 * cb, {}));
  vol.ok(fat_write_file_at(v, d, parts("F.BIN"), 0, {}));
  EXPECT_TRUE(vol.bytes() == before);

  const Bytes one = text("!");
  expect_refused(vol, [&] { return fat_write_file_at(v, d, parts("F.BIN"), 3 * cb, one); }, ErrorCategory::Io,
                 "invalid fat disk image: write past end of 'F.BIN' (offset 1536, length 1, size 1536); resize the "
                 "file first");
  expect_refused(vol, [&] { return fat_write_file_at(v, d, parts("F.BIN"), 3 * cb + 1, {}); }, ErrorCategory::Io,
                 "invalid fat disk image: write past end of 'F.BIN' (offset 1537, length 0, size 1536); resize the "
                 "file first");
  expect_refused(vol, [&] { return fat_write_file_at(v, d, parts("F.BIN"), UINT64_MAX, one); }, ErrorCategory::Io,
                 "invalid fat disk image: write past end of 'F.BIN' (offset 18446744073709551615, length 1, size "
                 "1536); resize the file first");

  // A span over all three clusters, and the entry's time and date (only they) rewritten.
  const Bytes patch = kvtest::random_bytes(cb + 2, 6);
  const DosTimestamp earliest = dos_timestamp_now();
  vol.ok(fat_write_file_at(v, d, parts("f.bin"), cb - 1, patch));
  const DosTimestamp latest = dos_timestamp_now();
  std::copy(patch.begin(), patch.end(), contents.begin() + static_cast<std::ptrdiff_t>(cb - 1));
  EXPECT_EQ(vol.read("F.BIN"), contents);
  const DosTimestamp stamped{le16(vol.bytes(), f.slot_offset + 24), le16(vol.bytes(), f.slot_offset + 22)};
  EXPECT_TRUE(stamped == earliest || stamped == latest);
  for (std::uint64_t i = 0; i < 32; ++i)
    if (i < 22 || i > 25) EXPECT_EQ(vol.bytes()[f.slot_offset + i], before[f.slot_offset + i]) << i;

  // A recorded size longer than the chain.
  vol.bytes()[f.slot_offset + 29] = 0x10;
  expect_refused(vol, [&] { return fat_write_file_at(v, d, parts("F.BIN"), 5 * cb, one); }, ErrorCategory::InvalidImage,
                 "invalid fat disk image: FAT chain shorter than the recorded size of 'F.BIN'");
}

// A replaced file's clusters are all freed first and first fit takes the lowest again.
TEST_F(FatWriteRules, ReplacementReusesTheLowestFreedClusters) {
  Volume vol(kFloppy);
  const std::uint64_t cb = vol.v.cluster_bytes;
  vol.write("F.BIN", kvtest::random_bytes(3 * cb, 7));
  vol.write("G.BIN", kvtest::random_bytes(cb, 8));
  const std::uint64_t first = vol.lookup("F.BIN").first_cluster;
  const std::uint64_t free_before = vol.free_clusters();
  vol.write("F.BIN", text("short"));
  EXPECT_EQ(vol.lookup("F.BIN").first_cluster, first);
  EXPECT_EQ(*fat_chain(vol.v, *vol.device, first), std::vector<std::uint32_t>{static_cast<std::uint32_t>(first)});
  EXPECT_EQ(vol.free_clusters(), free_before + 2);
  const std::vector<std::uint32_t> next = *fat_allocate(vol.v, *vol.device, 2);
  EXPECT_EQ(next, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(first + 1), static_cast<std::uint32_t>(first + 2)}));
  // An empty file takes no cluster at all.
  vol.write("F.BIN", {});
  EXPECT_EQ(vol.lookup("F.BIN").first_cluster, 0u);
  EXPECT_EQ(vol.lookup("F.BIN").size, 0u);
  EXPECT_EQ(vol.free_clusters(), free_before + 3);
  // A one-byte file fills the rest of its cluster with zeros.
  vol.write("F.BIN", text("Z"));
  const std::uint64_t at = fat_cluster_offset(vol.v, vol.lookup("F.BIN").first_cluster);
  EXPECT_EQ(vol.bytes()[at], 'Z');
  EXPECT_TRUE(std::all_of(vol.bytes().begin() + static_cast<std::ptrdiff_t>(at + 1),
                          vol.bytes().begin() + static_cast<std::ptrdiff_t>(at + cb), [](auto b) { return b == 0; }));
  EXPECT_TRUE(vol.fsck_clean());
}

// One entry set lands in every FAT copy; FAT12 keeps the nibble the entry shares with its
// neighbour.
TEST_F(FatWriteRules, EntriesReachEveryCopy) {
  for (const char* make : {kFloppy, kFat16}) {
    Volume vol(make);
    const FatVolume& v = vol.v;
    ASSERT_EQ(v.fat_count, 2u);
    for (std::uint64_t copy = 0; copy < 2; ++copy)
      for (std::uint64_t i = 4; i < 12; ++i) vol.bytes()[v.fat_start + copy * v.fat_bytes + i] = 0xFF;
    // Cluster 5 first, then its neighbour 4, whose u16 shares a byte with it.
    vol.ok(fat_set_entry(v, *vol.device, 5, 0xABC));
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
      const std::uint64_t base = v.fat_start + copy * v.fat_bytes;
      EXPECT_EQ(le16(vol.bytes(), base + (v.is_fat16 ? 10 : 7)), v.is_fat16 ? 0x0ABC : 0xABCF);
    }
    vol.ok(fat_set_entry(v, *vol.device, 4, 0x123));
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
      const std::uint64_t base = v.fat_start + copy * v.fat_bytes;
      if (v.is_fat16) {
        EXPECT_EQ(le16(vol.bytes(), base + 8), 0x0123);
        EXPECT_EQ(le16(vol.bytes(), base + 10), 0x0ABC);
        EXPECT_EQ(le16(vol.bytes(), base + 6), 0xFFFF);
      } else {
        EXPECT_EQ(le16(vol.bytes(), base + 6), 0xC123);
        EXPECT_EQ(le16(vol.bytes(), base + 7) >> 4, 0xABC);
        EXPECT_EQ(vol.bytes()[base + 5], 0xFF);
      }
    }
    const Status outside = fat_set_entry(v, *vol.device, v.usable_clusters + 2, 0);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().category, ErrorCategory::InvalidImage);
  }
}

// Resizing keeps leading clusters in place, frees or appends, and every byte past the old size
// reads as zeros, even bytes the old chain held beyond what the old size needed.
TEST_F(FatWriteRules, ResizeZeroesWhatItExposes) {
  Volume vol(kFloppy);
  const std::uint64_t cb = vol.v.cluster_bytes;
  auto resize = [&](const std::string& path, std::uint64_t size) {
    vol.ok(fat_resize_file(vol.v, *vol.device, parts(path), size));
  };
  // Inside one cluster.
  vol.write("A.TXT", text("ABCDEFGHIJ"));
  resize("A.TXT", 4);
  resize("A.TXT", 10);
  EXPECT_EQ(vol.read("A.TXT"), (Bytes{'A', 'B', 'C', 'D', 0, 0, 0, 0, 0, 0}));

  // Across clusters, keeping the first in place.
  const Bytes random = kvtest::random_bytes(3 * cb, 9);
  vol.write("B.BIN", random);
  const std::vector<std::uint32_t> chain = *fat_chain(vol.v, *vol.device, vol.lookup("B.BIN").first_cluster);
  const std::uint64_t free_before = vol.free_clusters();
  resize("B.BIN", cb + 5);
  EXPECT_EQ(*fat_chain(vol.v, *vol.device, vol.lookup("B.BIN").first_cluster),
            (std::vector<std::uint32_t>{chain[0], chain[1]}));
  EXPECT_EQ(vol.free_clusters(), free_before + 1);
  resize("B.BIN", 4 * cb);
  Bytes expected(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(cb + 5));
  expected.resize(4 * cb, 0);
  EXPECT_EQ(vol.read("B.BIN"), expected);

  // The old chain longer than the old size: an entry whose size was cut to 100 bytes behind
  // the chain's back. Growing within that chain allocates nothing and zeroes its old bytes.
  vol.write("C.BIN", random);
  const FatLookup c = vol.lookup("C.BIN");
  vol.bytes()[c.slot_offset + 28] = 100;
  vol.bytes()[c.slot_offset + 29] = 0;
  const std::uint64_t free_c = vol.free_clusters();
  resize("C.BIN", 3 * cb);
  Bytes grown(random.begin(), random.begin() + 100);
  grown.resize(3 * cb, 0);
  EXPECT_EQ(vol.read("C.BIN"), grown);
  EXPECT_EQ(vol.free_clusters(), free_c);

  // To nothing: every cluster freed, first cluster 0.
  resize("C.BIN", 0);
  EXPECT_EQ(vol.lookup("C.BIN").first_cluster, 0u);
  EXPECT_EQ(vol.lookup("C.BIN").size, 0u);
  EXPECT_EQ(vol.free_clusters(), free_c + 3);

  // An absent file is made, all zeros.
  resize("NEW.DAT", cb + 1);
  EXPECT_EQ(vol.read("new.dat"), Bytes(cb + 1, 0));
  EXPECT_TRUE(vol.fsck_clean());
}

// A/B/C made at once: each new directory's entry sits in the third slot of the one before it,
// and each ".." names its parent (the root as cluster 0).
TEST_F(FatWriteRules, NestedDirectoriesAreChainedThroughTheirThirdSlots) {
  Volume vol(kFloppy);
  vol.ok(fat_make_directory(vol.v, *vol.device, parts("A/B/C")));
  const FatLookup a = vol.lookup("A"), b = vol.lookup("A/B"), c = vol.lookup("A/B/C");
  EXPECT_EQ(b.slot_offset, fat_cluster_offset(vol.v, a.first_cluster) + 64);
  EXPECT_EQ(c.slot_offset, fat_cluster_offset(vol.v, b.first_cluster) + 64);
  for (const auto& [dir, parent] : std::vector<std::pair<FatLookup, std::uint64_t>>{
           {a, 0}, {b, a.first_cluster}, {c, b.first_cluster}}) {
    const std::uint64_t at = fat_cluster_offset(vol.v, dir.first_cluster);
    const Bytes& bytes = vol.bytes();
    EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 11)),
              ".          ");
    EXPECT_EQ(le16(bytes, at + 26), dir.first_cluster);
    EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 32),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 43)),
              "..         ");
    EXPECT_EQ(le16(bytes, at + 32 + 26), parent);
    EXPECT_EQ(bytes[at + 11], 0x10);
    EXPECT_EQ(bytes[dir.slot_offset + 11], 0x10);
    EXPECT_EQ(*fat_chain(vol.v, *vol.device, dir.first_cluster), std::vector<std::uint32_t>{static_cast<std::uint32_t>(dir.first_cluster)});
  }
  EXPECT_TRUE(vol.fsck_clean());
}

// A free slot that held the end-of-directory marker passes the marker on, so that stale slots
// behind it stay unlisted.
TEST_F(FatWriteRules, TakingTheEndMarkerSlotKeepsLaterSlotsHidden) {
  Volume vol(kFloppy);
  vol.write("X1.TXT", text("1"));
  vol.write("X2.TXT", text("2"));
  vol.write("X3.TXT", text("3"));
  const FatLookup x2 = vol.lookup("X2.TXT"), x3 = vol.lookup("X3.TXT");
  // End the directory at X2's slot: X2 and X3 are gone from every listing, X3's slot not wiped.
  vol.bytes()[x2.slot_offset] = 0x00;
  vol.write("NEW.TXT", text("new"));
  EXPECT_EQ(vol.lookup("NEW.TXT").slot_offset, x2.slot_offset);
  EXPECT_EQ(vol.bytes()[x3.slot_offset], 0x00);
  const Result<std::vector<FatStat>> listed = fat_entries(vol.v, *vol.device, {});
  ASSERT_TRUE(listed) << display_error(listed.error());
  std::vector<std::string> names;
  for (const FatStat& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X1.TXT", "NEW.TXT"}));
  EXPECT_EQ(vol.mdir(), "::/X1.TXT\n::/NEW.TXT\n");
}

// Every cluster an operation would write must lie on the device before the first write: a
// write-back cache takes writes past the end and would lose them at its commit.
TEST_F(FatWriteRules, ClustersPastTheDeviceEndAreRefusedFirst) {
  Volume vol(kFloppy);
  vol.write("LOW.BIN", text("low"));
  Bytes truncated = vol.bytes();
  truncated.resize(400 * 1024);
  kvtest::MemoryDevice inner(truncated);
  SessionCache cache(SessionCache::bound_for(4 * 1024 * 1024), false);
  CachedDeviceView view(inner, cache);
  // Small files still fit in the part of the volume the device holds.
  ASSERT_TRUE(fat_write_file(vol.v, view, parts("SMALL.TXT"), text("fits")));
  ASSERT_TRUE(fat_resize_file(vol.v, view, parts("LOW.BIN"), 3));
  ASSERT_TRUE(cache.commit(inner));
  EXPECT_EQ(*fat_read_file(vol.v, inner, parts("SMALL.TXT")), text("fits"));
  EXPECT_EQ(*fat_read_file(vol.v, inner, parts("LOW.BIN")), text("low"));
  const Bytes before = inner.bytes();
  const Bytes big(600 * 1024, 0x5A);
  for (const auto& op : std::vector<std::function<Status()>>{
           [&] { return fat_write_file(vol.v, view, parts("BIG.BIN"), big); },
           [&] { return fat_resize_file(vol.v, view, parts("LOW.BIN"), big.size()); },
       }) {
    const Status s = op();
    ASSERT_FALSE(s);
    EXPECT_EQ(display_error(s.error()).rfind("read past end of device", 0), 0u) << display_error(s.error());
    EXPECT_TRUE(cache.is_clean());
  }
  EXPECT_TRUE(inner.bytes() == before);
}

TEST(FatWriteTimestamp, CalendarAndFields) {
  struct Case {
    std::int64_t seconds;
    os::UtcDateTime when;
  };
  for (const Case& c : std::vector<Case>{{0, {1970, 1, 1, 0, 0, 0}},
                                         {-5, {1970, 1, 1, 0, 0, 0}},
                                         {951782400, {2000, 2, 29, 0, 0, 0}},
                                         {951868799, {2000, 2, 29, 23, 59, 59}},
                                         {4102444800, {2100, 1, 1, 0, 0, 0}},
                                         {4354819199, {2107, 12, 31, 23, 59, 59}},
                                         {5063385600, {2130, 6, 15, 0, 0, 0}}})
    EXPECT_EQ(os::utc_from_unix_seconds(c.seconds), c.when) << c.seconds;
  // Seconds truncate to even; the year field holds 0 to 127.
  EXPECT_EQ(dos_timestamp({2024, 3, 5, 13, 45, 59}), (DosTimestamp{44 * 512 + 3 * 32 + 5, 13 * 2048 + 45 * 32 + 29}));
  EXPECT_EQ(dos_timestamp({2130, 6, 15, 0, 0, 0}).date, 127 * 512 + 6 * 32 + 15);
  EXPECT_EQ(dos_timestamp({2107, 12, 31, 23, 59, 59}).date, 127 * 512 + 12 * 32 + 31);
  EXPECT_EQ(dos_timestamp({1975, 7, 4, 0, 0, 0}).date, 7 * 32 + 4);
  EXPECT_EQ(dos_timestamp({1970, 1, 1, 0, 0, 0}), (DosTimestamp{33, 0}));
  const os::UtcDateTime now = os::utc_now();
  EXPECT_GE(now.year, 2024);
}

}  // namespace

namespace {

// The undecoded comparison a placement uses to skip slots never skips one whose decoded name
// matches, and on printable ASCII fields it answers exactly what decoding would.
TEST(FatWriteNameFilter, AgreesWithTheDecodedComparison) {
  const std::string alphabet = std::string("Ab. ~\x05\t\xC3\xA9\xFF") + '\0';
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::vector<std::string> components = {"A", "a", "AB", "A.B", "a.b", "A B", ".B", "A.", "AB.A", "~", "\xC3\xA9",
                                               "A.~", "BA", ""};
  std::size_t exact = 0;
  for (int round = 0; round < 20000; ++round) {
    std::array<std::uint8_t, 32> slot{};
    slot.fill(' ');
    // Mostly short names padded with spaces, so that matches actually occur.
    const std::size_t base = next() % 4, ext = next() % 3;
    for (std::size_t i = 0; i < base; ++i) slot[i] = static_cast<std::uint8_t>(alphabet[next() % (round % 3 ? 3 : alphabet.size())]);
    for (std::size_t i = 0; i < ext; ++i) slot[8 + i] = static_cast<std::uint8_t>(alphabet[next() % (round % 3 ? 3 : alphabet.size())]);
    const std::string name = dos_name_text(std::span<const std::uint8_t, 11>(slot.data(), 11));
    const bool printable = std::all_of(slot.begin(), slot.begin() + 11, [](auto b) { return b >= 0x20 && b <= 0x7E; });
    for (const std::string& component : components) {
      const bool matches = fat_name_matches(component, name);
      const bool may = fat_slot_may_match(component, std::span<const std::uint8_t, 32>(slot));
      if (matches) EXPECT_TRUE(may) << component << " / " << name;
      if (printable) {
        EXPECT_EQ(may, matches) << component << " / " << name;
        exact += matches;
      }
    }
  }
  EXPECT_GT(exact, 100u);
}

}  // namespace
