// FAT volumes made by mkfs.fat and mcopy, then patched at one field to sit on a boundary or to
// break one rule; each is accepted or refused exactly as the reader promises.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "filesystem/fat.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

// Builds small FAT12 and FAT16 images with mkfs.fat and mtools, then patches copies of their bytes
// at one or two fields and checks that the reader accepts or refuses each one with the expected
// numbers and text. Volume::make builds an image and parses its boot record once. Each case copies
// those bytes, patches them with put16, put32 or set_fat_entry, wraps the copy in a MemoryDevice
// and calls the reader afresh, so no case sees another case's patch. The covered areas are
// cluster-count thresholds, parameter-block checks, media-descriptor layouts, broken chains,
// recorded sizes, paths, listing markers, label sources and boot-record checks.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes v little-endian as two 16-bit halves, low half first, which is the byte order of every
// FAT field patched below.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// Writes one entry into the first FAT copy only. FAT16 entries are two bytes each. FAT12 entries
// are 12 bits packed so that two entries share three bytes.
void set_fat_entry(std::vector<std::uint8_t>& b, const FatVolume& v, std::uint64_t n, std::uint32_t value) {
  if (v.is_fat16) {
    put16(b, v.fat_start + 2 * n, value);
    return;
  }
  // Entry n starts at byte floor(1.5 n): entry 4 is at byte 6 and entry 5 at byte 7. The two
  // entries overlap in the middle nibble.
  const std::size_t at = v.fat_start + n + n / 2;
  // Reads the 16 bits around the entry so that the neighbour's nibble survives the write.
  std::uint16_t pair = static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  // An odd entry takes the high 12 bits and keeps the low nibble, which belongs to the even entry
  // before it. An even entry takes the low 12 bits and keeps the top nibble, which belongs to the
  // odd entry after it. For n = 5 with value 0xFFF, the pair becomes (pair & 0x000F) | 0xFFF0.
  pair = (n & 1) ? static_cast<std::uint16_t>((pair & 0x000F) | (value << 4))
                 : static_cast<std::uint16_t>((pair & 0xF000) | (value & 0x0FFF));
  put16(b, at, pair);
}

// Compares refusals by their displayed text, so each case checks the exact message, including the
// "invalid fat disk image:" prefix.
std::string text_of(const Error& e) { return display_error(e); }

// A small volume made by mkfs.fat with files from mcopy, kept as bytes to patch.
struct Volume {
  // The whole image exactly as mkfs.fat and mtools left it; every case starts from a copy of it.
  std::vector<std::uint8_t> bytes;
  // The boot record parsed from the unpatched bytes. Chain and size cases reuse it with patched
  // copies because their patches leave the layout fields alone.
  FatVolume v;

  // Lays out three files with known sizes: THREE.BIN at 1300 bytes spans three 512-byte clusters,
  // SMALL.TXT fits in one, and NOTE.TXT sits in SUB. Tests depend on these sizes, on this copy
  // order and on SUB being a directory.
  static Volume make(const std::string& mkfs_args, std::size_t kib) {
    kvtest::TempDir dir;
    const std::string img = shell_quote((dir / "v.img").string());
    run_ok("mkfs.fat " + mkfs_args + " -C " + img + " " + std::to_string(kib) + " >/dev/null");
    kvtest::write_file(dir / "THREE.BIN", kvtest::random_bytes(1300, 1));
    kvtest::write_file(dir / "SMALL.TXT", {'h', 'i'});
    kvtest::write_file(dir / "NOTE.TXT", kvtest::random_bytes(700, 2));
    // MTOOLS_NO_VFAT keeps mtools to short 8.3 slots with no long-name entries. This is why a root
    // listing shows exactly the three names, with no extra slots between them.
    const std::string env = "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 ";
    run_ok(env + "mcopy -i " + img + " " + shell_quote((dir / "THREE.BIN").string()) + " " +
           shell_quote((dir / "SMALL.TXT").string()) + " ::");
    run_ok(env + "mmd -i " + img + " ::SUB");
    run_ok(env + "mcopy -i " + img + " " + shell_quote((dir / "NOTE.TXT").string()) + " ::SUB");
    // The temporary directory goes away when make returns, so the image is kept only as bytes in
    // memory.
    Volume out;
    out.bytes = kvtest::read_file(dir / "v.img");
    kvtest::MemoryDevice d(out.bytes, false);
    out.v = *parse_fat_boot_record(d, 0);
    return out;
  }

  // Reads the unpatched bytes, so the slot offsets and first clusters it returns describe the
  // image as built. Callers use them to aim patches at copies.
  FatLookup lookup(const std::string& path) {
    kvtest::MemoryDevice d(bytes, false);
    return *fat_lookup(v, d, split_path_components(path));
  }
};

// Every test that builds a Volume checks this first and skips when either tool is absent.
bool have_tools() { return kvtest::have_tool("mkfs.fat") && kvtest::have_tool("mcopy"); }

}  // namespace

// Rewrites the layout fields so the cluster count lands exactly on each side of the FAT12/FAT16
// and FAT16/FAT32 thresholds, then checks the parsed type or the refusal.
TEST(FatBoundary, ClusterCountsDecideTheTypeOrRefuse) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  const Volume base = Volume::make("-s 1 -r 512", 1024);
  // 512 root entries of 32 bytes each, in 512-byte sectors, make 32 root sectors.
  const std::uint64_t root_sectors = 512 * 32 / 512;
  struct Case {
    std::uint64_t clusters;
    std::uint64_t sectors_per_fat;
    const char* outcome;  // "FAT12", "FAT16", or the refusal's text
    ErrorCategory category;
  };
  const std::vector<Case> cases = {
      {4084, 256, "FAT12", ErrorCategory::Io},
      {4085, 256, "FAT16", ErrorCategory::Io},
      {65524, 256, "FAT16", ErrorCategory::Io},
      {65525, 256,
       "invalid fat disk image: 65525 clusters means FAT32 or later, which is beyond this release's claim "
       "(FAT12/FAT16 only)",
       ErrorCategory::Unsupported},
      {4000, 0,
       "invalid fat disk image: 32-bit FAT size field in use: FAT32 or later, which is beyond this release's claim "
       "(FAT12/FAT16 only)",
       ErrorCategory::Unsupported},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = base.bytes;
    // One reserved sector, two FAT copies, then the root, then one sector per cluster. For 4084
    // clusters: 1 + 2·256 + 32 + 4084 = 4629 sectors, so the data area holds exactly 4084
    // clusters.
    const std::uint64_t total = 1 + 2 * c.sectors_per_fat + root_sectors + c.clusters;
    // Sets reserved sectors to 1, FAT count to 2, root entries to 512 and sectors per FAT to the
    // case's value. Each matches a term in the total above.
    put16(b, 14, 1);
    b[16] = 2;
    put16(b, 17, 512);
    put16(b, 22, static_cast<std::uint32_t>(c.sectors_per_fat));
    // Clears the 16-bit total and uses the 32-bit one instead, because 65525 clusters need more
    // than 65535 sectors. The image stays 1 MiB, yet the test expects the parse to take the
    // declared total.
    put16(b, 19, 0);
    put32(b, 32, static_cast<std::uint32_t>(total));
    kvtest::MemoryDevice d(b, false);
    const Result<FatVolume> v = parse_fat_boot_record(d, 0);
    const std::string outcome = c.outcome;
    // Sectors per FAT is 256, i.e. 131072 bytes. That is 65536 FAT16 entries, enough for clusters
    // 2 through 65525, so the usable count equals the cluster count in every accepted case.
    if (outcome == "FAT12" || outcome == "FAT16") {
      ASSERT_TRUE(v) << c.clusters << ": " << text_of(v.error());
      EXPECT_EQ(v->cluster_count, c.clusters);
      EXPECT_EQ(v->is_fat16, outcome == "FAT16") << c.clusters;
      EXPECT_EQ(v->usable_clusters, c.clusters);
    } else {
      // Only the two FAT32 cases are refused. Their category is Unsupported rather than
      // InvalidImage, because the layout is well-formed but beyond FAT12/FAT16.
      ASSERT_FALSE(v) << c.clusters;
      EXPECT_EQ(text_of(v.error()), outcome);
      EXPECT_EQ(v.error().category, c.category);
      EXPECT_EQ(v.error().name, "fat");
    }
  }
}

// Breaks one parameter-block field per case: sectors per cluster at byte 13, reserved sectors at
// byte 14, FAT count at byte 16. The last case breaks two fields to show which check runs first.
TEST(FatBoundary, ParameterBlockChecksRefuseInOrder) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  const Volume base = Volume::make("-s 1", 256);
  struct Case {
    std::function<void(std::vector<std::uint8_t>&)> patch;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[](auto& b) { b[13] = 3; }, "invalid fat disk image: implausible sectors-per-cluster"},
      {[](auto& b) { b[13] = 0; }, "invalid fat disk image: implausible sectors-per-cluster"},
      {[](auto& b) { put16(b, 14, 0); }, "invalid fat disk image: zero reserved sectors"},
      {[](auto& b) { b[16] = 3; }, "invalid fat disk image: implausible FAT count 3"},
      {[](auto& b) { b[16] = 0; }, "invalid fat disk image: implausible FAT count 0"},
      // The first failing check answers.
      {[](auto& b) { b[13] = 3, b[16] = 3; }, "invalid fat disk image: implausible sectors-per-cluster"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = base.bytes;
    c.patch(b);
    kvtest::MemoryDevice d(b, false);
    const Result<FatVolume> v = parse_fat_boot_record(d, 0);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(text_of(v.error()), c.text);
    EXPECT_EQ(v.error().category, ErrorCategory::InvalidImage);
  }
  // The bytes-per-sector check only answers through parse_bpb: an implausible value sends the
  // boot record down the media-descriptor road instead.
  std::vector<std::uint8_t> b = base.bytes;
  // Byte 11 holds bytes per sector. Through parse_boot_record this value would be taken as "no
  // parameter block" (see the next test), so it is checked on parse_bpb directly.
  put16(b, 11, 256);
  EXPECT_EQ(text_of(parse_bpb(b).error()), "invalid fat disk image: implausible bytes-per-sector 256");
  // 0x1100 appears in the refusal as 4352, so the message shows the field in decimal.
  put16(b, 11, 0x1100);
  EXPECT_EQ(text_of(parse_bpb(b).error()), "invalid fat disk image: implausible bytes-per-sector 4352");
}

// Builds images with no plausible parameter block, so the layout must come from the media
// descriptor byte alone, and checks the cluster count or the refusal for each size.
TEST(FatBoundary, MediaDescriptorLayoutsWithoutAParameterBlock) {
  struct Case {
    std::size_t size;
    std::uint8_t descriptor;
    std::string outcome;  // clusters, or the refusal's text
  };
  const std::vector<Case> cases = {
      {163840, 0xFE, "313"},
      {327680, 0xFF, "315"},
      {163840, 0xFD,
       "invalid fat disk image: this boot record states no parameter block, so the layout would have to come from "
       "the media descriptor 0xfd — and this release declares layouts for 0xfe, 0xff only"},
      {100000, 0xFE,
       "invalid fat disk image: the media descriptor 0xfe declares PC-DOS 1.0, single-sided 8-sector 5.25-inch (160 "
       "KB) — 163840 bytes — and the artifact holds 100000: the descriptor and the extent do not describe the same "
       "disk"},
      {1000, 0xFE, "read past the end of the memory device"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b(c.size, 0);
    // A bytes-per-sector value of 256 makes the parameter block implausible, which sends the
    // reader to the media descriptor.
    put16(b, 11, 256);  // no plausible parameter block
    // Byte 512 is the first byte of the first FAT, where the descriptor sits when the boot sector
    // is 512 bytes long.
    if (c.size > 512) b[512] = c.descriptor;
    kvtest::MemoryDevice d(b, false);
    const Result<FatVolume> v = parse_fat_boot_record(d, 0);
    // Both accepted layouts are FAT12, carry no label and have 8 sectors per track and 40
    // cylinders. Only their cluster counts, 313 and 315, differ.
    if (v) {
      EXPECT_EQ(std::to_string(v->cluster_count), c.outcome);
      EXPECT_FALSE(v->is_fat16);
      EXPECT_FALSE(v->label);
      EXPECT_EQ(v->sectors_per_track, 8u);
      const FatFacts facts = *read_fat_label(*v, d);
      EXPECT_EQ(facts.cylinders, 40u);
    } else {
      // In the 1000-byte case the descriptor is written, but a read runs past the image, so the
      // device's error answers rather than the extent mismatch.
      EXPECT_EQ(text_of(v.error()), c.outcome);
    }
  }
}

// Points one FAT entry of THREE.BIN, or of SUB, at a value that breaks chain rules, then checks
// that whole reads, offset reads and listings all refuse.
TEST(FatBoundary, ChainsThatBreakTheirRulesAreRefused) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  for (const char* args : {"-F 12 -s 1", "-F 16 -s 1"}) {
    // At one sector per cluster, 4096 KiB gives more than 4084 clusters, the least FAT16 allows,
    // while 512 KiB stays under that and makes FAT12.
    Volume base = Volume::make(args, std::string(args).find("16") != std::string::npos ? 4096 : 512);
    const FatLookup three = base.lookup("THREE.BIN");
    const std::uint64_t first = three.first_cluster;
    // The bad-cluster marker for each FAT width. A chain that reaches it is refused as corrupt.
    const std::uint32_t bad = base.v.is_fat16 ? 0xFFF7 : 0xFF7;
    struct Case {
      std::uint64_t entry;
      std::uint32_t value;
      std::string text;
    };
    // Entry values 0 (free) and 1 (reserved) are refused. So is cluster_count + 2, which is one
    // past the last cluster, because clusters are numbered from 2. An entry pointing at itself, or
    // the third cluster (first + 2) pointing back at the first, makes a loop.
    const std::vector<Case> cases = {
        {first, 0, "invalid fat disk image: corrupt FAT chain at cluster 0"},
        {first, 1, "invalid fat disk image: corrupt FAT chain at cluster 1"},
        {first, bad, "invalid fat disk image: corrupt FAT chain at cluster " + std::to_string(bad)},
        {first, static_cast<std::uint32_t>(base.v.cluster_count + 2),
         "invalid fat disk image: corrupt FAT chain at cluster " + std::to_string(base.v.cluster_count + 2)},
        {first, static_cast<std::uint32_t>(first), "invalid fat disk image: FAT chain does not terminate"},
        {first + 2, static_cast<std::uint32_t>(first), "invalid fat disk image: FAT chain does not terminate"},
    };
    for (const Case& c : cases) {
      std::vector<std::uint8_t> b = base.bytes;
      set_fat_entry(b, base.v, c.entry, c.value);
      kvtest::MemoryDevice d(b, false);
      const Result<std::vector<std::uint8_t>> read = fat_read_file(base.v, d, split_path_components("THREE.BIN"));
      ASSERT_FALSE(read) << args << " " << c.text;
      EXPECT_EQ(text_of(read.error()), c.text) << args;
      EXPECT_EQ(read.error().category, ErrorCategory::InvalidImage);
      // An offset read of one byte walks the same chain and must refuse too.
      std::vector<std::uint8_t> one(1);
      EXPECT_FALSE(fat_read_file_at(base.v, d, split_path_components("THREE.BIN"), 0, one));
    }
    // A directory whose chain loops is refused, not listed for ever.
    std::vector<std::uint8_t> b = base.bytes;
    const FatLookup sub = base.lookup("SUB");
    // Points SUB's first cluster at itself. Both the listing of SUB and any path through it must
    // refuse rather than loop.
    set_fat_entry(b, base.v, sub.first_cluster, static_cast<std::uint32_t>(sub.first_cluster));
    kvtest::MemoryDevice d(b, false);
    const std::vector<std::string> path = {"SUB"};
    EXPECT_EQ(text_of(fat_entries(base.v, d, path).error()), "invalid fat disk image: FAT chain does not terminate");
    EXPECT_EQ(text_of(fat_read_file(base.v, d, split_path_components("SUB/NOTE.TXT")).error()),
              "invalid fat disk image: FAT chain does not terminate");
  }
}

// Declares 4000 clusters while the FAT keeps its original size, so only clusters with a FAT entry
// inside the FAT are usable. The type is still chosen from the 4000.
TEST(FatBoundary, FatTooSmallForItsClustersLimitsTheUsableOnes) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  Volume base = Volume::make("-F 12 -s 1", 512);
  std::vector<std::uint8_t> b = base.bytes;
  // More sectors than the FAT has entries for; the type is still decided by the count.
  const std::uint64_t fat_bytes = base.v.sectors_per_fat * 512;
  std::uint64_t highest = 0;
  while ((highest + 1) + (highest + 1) / 2 + 2 <= fat_bytes) ++highest;
  // At one sector per cluster, 4000 sectors past the first data sector make exactly 4000 clusters,
  // which is still below the FAT12 limit of 4085.
  const std::uint64_t total = base.v.first_data_sector + 4000;
  put16(b, 19, 0);
  put32(b, 32, static_cast<std::uint32_t>(total));
  kvtest::MemoryDevice d(b, false);
  const FatVolume v = *parse_fat_boot_record(d, 0);
  EXPECT_EQ(v.cluster_count, 4000u);
  EXPECT_FALSE(v.is_fat16);
  ASSERT_LT(highest - 1, 4000u);
  // Clusters 2 through highest are usable, which is highest - 1 of them; with highest = 681 that
  // is 680.
  EXPECT_EQ(v.usable_clusters, highest - 1);
  const std::uint64_t first = base.lookup("SMALL.TXT").first_cluster;
  // The last cluster whose entry the FAT holds may end a chain; the next one is beyond the FAT.
  set_fat_entry(b, v, first, static_cast<std::uint32_t>(highest));
  set_fat_entry(b, v, highest, 0xFFF);
  kvtest::MemoryDevice ok(b, false);
  EXPECT_EQ(*fat_chain(v, ok, first), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(first),
                                                                  static_cast<std::uint32_t>(highest)}));
  set_fat_entry(b, v, first, static_cast<std::uint32_t>(highest + 1));
  kvtest::MemoryDevice beyond(b, false);
  EXPECT_EQ(text_of(fat_chain(v, beyond, first).error()),
            "invalid fat disk image: corrupt FAT chain at cluster " + std::to_string(highest + 1));
}

// Rewrites SMALL.TXT's recorded size and first cluster, then checks how many bytes a read returns
// or which refusal comes back. Also covers offset reads and how far a read reaches.
TEST(FatBoundary, RecordedSizesAgainstChains) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  Volume base = Volume::make("-F 12 -s 1", 512);
  const FatLookup small = base.lookup("SMALL.TXT");
  struct Case {
    std::uint32_t size;
    std::uint16_t first_cluster;
    std::string outcome;  // the bytes' length, or the refusal
  };
  const std::vector<Case> cases = {
      {0, 0x1234, "0"},  // an empty file reads nothing, whatever its cluster says
      {2, static_cast<std::uint16_t>(small.first_cluster), "2"},
      {512, static_cast<std::uint16_t>(small.first_cluster), "512"},
      {10, 0, "invalid fat disk image: FAT chain shorter than the recorded size of 'small.txt'"},
      {513, static_cast<std::uint16_t>(small.first_cluster),
       "invalid fat disk image: FAT chain shorter than the recorded size of 'small.txt'"},
      {0xFFFFFFFF, static_cast<std::uint16_t>(small.first_cluster),
       "invalid fat disk image: FAT chain shorter than the recorded size of 'small.txt'"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = base.bytes;
    // Within a 32-byte directory slot, the size is at byte 28 and the first cluster at byte 26.
    put32(b, small.slot_offset + 28, c.size);
    put16(b, small.slot_offset + 26, c.first_cluster);
    kvtest::MemoryDevice d(b, false);
    // The path is lower-case here, and the refusal quotes 'small.txt'. The message echoes the
    // caller's spelling, not the stored name.
    const Result<std::vector<std::uint8_t>> read = fat_read_file(base.v, d, split_path_components("small.txt"));
    if (read)
      EXPECT_EQ(std::to_string(read->size()), c.outcome);
    else
      EXPECT_EQ(text_of(read.error()), c.outcome);
  }
  kvtest::MemoryDevice d(base.bytes, false);
  std::vector<std::uint8_t> none;
  // An empty read at offset 2 equals the file size and succeeds. Offset 3 lies past the end, even
  // with length 0.
  EXPECT_TRUE(fat_read_file_at(base.v, d, split_path_components("SMALL.TXT"), 2, none));
  const Status past = fat_read_file_at(base.v, d, split_path_components("SMALL.TXT"), 3, none);
  EXPECT_EQ(text_of(past.error()), "invalid fat disk image: read past end of 'SMALL.TXT' (offset 3, length 0, size 2)");
  EXPECT_EQ(past.error().category, ErrorCategory::Io);
  std::vector<std::uint8_t> two(2);
  // The largest 64-bit offset with length 2 is still refused as past the end. The message shows
  // the offset in full.
  EXPECT_EQ(text_of(fat_read_file_at(base.v, d, split_path_components("SMALL.TXT"), ~std::uint64_t{0}, two).error()),
            "invalid fat disk image: read past end of 'SMALL.TXT' (offset 18446744073709551615, length 2, size 2)");
  // The reach of a read is the end of the last byte it takes from the last cluster.
  const FatLookup three = base.lookup("THREE.BIN");
  const std::vector<std::uint32_t> chain = *fat_chain(base.v, d, three.first_cluster);
  ASSERT_EQ(chain.size(), 3u);
  // The resolved reach is the later of two ends: the end of the 32-byte slot, or the last byte
  // taken from the last cluster. For THREE.BIN, 1300 - 1024 = 276 bytes into chain[2].
  EXPECT_EQ(*fat_resolve_file(base.v, d, split_path_components("THREE.BIN")),
            std::max(three.slot_offset + 32, fat_cluster_offset(base.v, chain[2]) + (1300 - 1024)));
  // A directory adds no file bytes, so its reach is only the end of its slot.
  EXPECT_EQ(*fat_resolve_file(base.v, d, split_path_components("SUB")),
            std::max<std::uint64_t>(base.lookup("SUB").slot_offset + 32, 0));
}

// Checks how path components resolve: refusals while descending, stats of missing paths, spelling
// variants that name the same file, and the rules of split_catalog_path.
TEST(FatBoundary, PathsAndTheirRefusals) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  Volume base = Volume::make("-F 12 -s 1", 512);
  kvtest::MemoryDevice d(base.bytes, false);
  auto entries = [&](const std::string& p) { return fat_entries(base.v, d, split_path_components(p)); };
  auto stat = [&](const std::string& p) { return fat_stat(base.v, d, split_path_components(p)); };
  struct Case {
    std::string path;
    std::string text;
    ErrorCategory category;
  };
  const std::vector<Case> refused = {
      {"SMALL.TXT/X", "invalid fat disk image: 'SMALL.TXT' is not a directory", ErrorCategory::NotDirectory},
      {"SUB/NOTE.TXT", "invalid fat disk image: 'SUB/NOTE.TXT' is not a directory", ErrorCategory::NotDirectory},
      {"NOPE/X", "invalid fat disk image: directory 'NOPE' not found", ErrorCategory::NotFound},
      {"SUB/NOPE", "invalid fat disk image: 'NOPE' not found", ErrorCategory::NotFound},
  };
  for (const Case& c : refused) {
    const auto r = entries(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_EQ(r.error().category, c.category);
  }
  // A stat through a file or a missing directory returns an empty optional rather than an error.
  // An empty path, by contrast, is an Io refusal.
  EXPECT_FALSE(*stat("SMALL.TXT/X"));
  EXPECT_FALSE(*stat("NOPE/X"));
  EXPECT_EQ(text_of(stat("").error()), "invalid fat disk image: a path is required");
  EXPECT_EQ(stat("").error().category, ErrorCategory::Io);
  // Backslashes, repeated, leading or trailing slashes, "." components and any mix of case all
  // reach the same NOTE.TXT slot.
  for (const char* same : {"sub\\note.txt", "/SUB//NOTE.TXT/", "./Sub/./note.TXT"}) {
    const auto found = stat(same);
    ASSERT_TRUE(found && *found) << same;
    EXPECT_EQ((*found)->name, "NOTE.TXT");
    EXPECT_EQ((*found)->size, 700u);
  }
  const auto dir = fat_read_file(base.v, d, split_path_components("SUB"));
  EXPECT_EQ(text_of(dir.error()), "invalid fat disk image: 'SUB' is a directory");
  EXPECT_EQ(dir.error().category, ErrorCategory::IsDirectory);
  EXPECT_EQ(text_of(fat_read_file(base.v, d, {}).error()), "invalid fat disk image: empty path");
  // '..' is refused outright rather than resolved, while "/" splits to no components at all.
  EXPECT_EQ(split_catalog_path("A/../B").error(), Error::io(ErrorCategory::Io, "path 'A/../B' may not contain '..'"));
  EXPECT_EQ(*split_catalog_path("/"), std::vector<std::string>{});
}

// Checks that a root listing skips the volume-label slot, stops at a 0x00 first byte, and skips
// erased slots and long-name slots.
TEST(FatBoundary, ListingStopsAtTheEndMarkerAndSkipsWhatIsNoFile) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  Volume base = Volume::make("-F 12 -s 1 -n LABELLED", 512);
  kvtest::MemoryDevice plain(base.bytes, false);
  const std::vector<FatDirRecord> root = *fat_list_directory(base.v, plain, 0);
  std::vector<std::string> names;
  for (const auto& r : root) names.push_back(r.name);
  // The label entry mkfs.fat writes is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"THREE.BIN", "SMALL.TXT", "SUB"}));
  std::vector<std::uint8_t> b = base.bytes;
  // A first byte of 0x00 marks the end of the directory, so the listing stops after THREE.BIN and
  // never reaches SUB.
  b[base.lookup("SMALL.TXT").slot_offset] = 0x00;
  kvtest::MemoryDevice ended(b, false);
  EXPECT_EQ(fat_list_directory(base.v, ended, 0)->size(), 1u);
  b = base.bytes;
  // 0xE5 marks an erased slot, and attribute 0x0F at byte 11 makes a long-name slot. Neither is
  // listed, so only SUB remains.
  b[base.lookup("SMALL.TXT").slot_offset] = 0xE5;
  b[base.lookup("THREE.BIN").slot_offset + 11] = 0x0F;  // now a long-name slot
  kvtest::MemoryDevice skipped(b, false);
  const auto listed = *fat_list_directory(base.v, skipped, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "SUB");
  EXPECT_TRUE(listed[0].is_directory);
}

// Writes the label into the root's label slot, the boot record's label field, both or neither, and
// checks the chosen label, its source, and both raw readings.
TEST(FatBoundary, LabelSourcesDecideAsSpecified) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  Volume labelled = Volume::make("-F 12 -s 1 -n DIRLABEL", 512);
  Volume unlabelled = Volume::make("-F 12 -s 1", 512);
  // The label slot mkfs.fat writes is the first slot of the root.
  const std::uint64_t slot = labelled.v.root_start;
  // Attribute 0x08 at byte 11 marks the slot as the volume label, which confirms the slot
  // patch_slot overwrites.
  ASSERT_EQ(labelled.bytes[slot + 11], 0x08);
  auto label_of = [](std::vector<std::uint8_t> b) {
    kvtest::MemoryDevice d(b, false);
    const FatVolume v = *parse_fat_boot_record(d, 0);
    return read_fat_label(v, d)->label;
  };
  auto patch_boot = [](std::vector<std::uint8_t> b, const char* text) {
    // Byte 43 is the 11-byte label field of the boot record. Texts are padded with spaces to 11,
    // and the readings show them trimmed.
    std::memcpy(b.data() + 43, text, 11);
    return b;
  };
  auto patch_slot = [&](std::vector<std::uint8_t> b, const char* text) {
    std::memcpy(b.data() + slot, text, 11);
    return b;
  };
  using R = LabelReading;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    VolumeLabel expected;
  };
  std::vector<std::uint8_t> no_signature = unlabelled.bytes;
  // Clearing byte 38 removes the boot record's extended signature. With it gone, the boot-record
  // field gives no reading at all.
  no_signature[38] = 0;
  // The root slot decides whenever it exists, even when it says NO NAME or is blank; in those
  // cases there is no label, but the source stays the root entry. The boot field decides only when
  // there is no slot.
  const std::vector<Case> cases = {
      {"both agree", labelled.bytes,
       {"DIRLABEL", "root-directory-entry", {R{"root-directory-entry", "DIRLABEL"}, R{"boot-record-field", "DIRLABEL"}}}},
      {"the directory decides", patch_boot(labelled.bytes, "BOOTSIDE   "),
       {"DIRLABEL", "root-directory-entry", {R{"root-directory-entry", "DIRLABEL"}, R{"boot-record-field", "BOOTSIDE"}}}},
      {"directory says NO NAME", patch_slot(labelled.bytes, "NO NAME    "),
       {std::nullopt, "root-directory-entry", {R{"root-directory-entry", "NO NAME"}, R{"boot-record-field", "DIRLABEL"}}}},
      {"directory blank", patch_slot(labelled.bytes, "           "),
       {std::nullopt, "root-directory-entry", {R{"root-directory-entry", ""}, R{"boot-record-field", "DIRLABEL"}}}},
      {"boot record alone, NO NAME", unlabelled.bytes,
       {std::nullopt, "boot-record-field", {R{"root-directory-entry", std::nullopt}, R{"boot-record-field", "NO NAME"}}}},
      {"boot record alone, named", patch_boot(unlabelled.bytes, "BOOTONLY   "),
       {"BOOTONLY", "boot-record-field", {R{"root-directory-entry", std::nullopt}, R{"boot-record-field", "BOOTONLY"}}}},
      {"neither", no_signature,
       {std::nullopt, std::nullopt, {R{"root-directory-entry", std::nullopt}, R{"boot-record-field", std::nullopt}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(label_of(c.bytes), c.expected) << c.what;
}

// Checks the boot record's declared size and layout against each other on a 720 KiB FAT12 image,
// and shows which damage makes each check answer nothing.
TEST(FatBoundary, BootRecordChecksForAssuranceAndGeometry) {
  if (!have_tools()) GTEST_SKIP() << "dosfstools or mtools missing";
  const Volume base = Volume::make("-F 12 -s 1", 720);
  const std::span<const std::uint8_t> sector(base.bytes.data(), 512);
  const auto declares = std::get<BootRecordDeclares>(*check_fat_total_sectors(sector));
  // 720 KiB is 1440 sectors of 512 bytes, i.e. 737280 bytes. area_end counts one reserved sector,
  // the root sectors and two FAT copies.
  EXPECT_EQ(declares.text, "the boot record declares 1440 sectors of 512 bytes: 737280 bytes");
  EXPECT_EQ(declares.volume_bytes, 737280u);
  EXPECT_EQ(declares.area_end, 512 * (1 + base.v.root_dir_sectors + 2 * base.v.sectors_per_fat));
  const BootRecordGeometry g = *boot_record_geometry(sector);
  EXPECT_EQ(g.bytes_per_sector, 512u);
  EXPECT_TRUE(g.sectors_per_track && g.heads);

  std::vector<std::uint8_t> b(base.bytes.begin(), base.bytes.begin() + 512);
  // With both total-sector fields non-zero, the result is a conflict. Its byte length comes from
  // the 32-bit field: 2000 · 512.
  put32(b, 32, 2000);
  const auto both = std::get<BootRecordConflict>(*check_fat_total_sectors(b));
  EXPECT_EQ(both.text, "the boot record's two total-sector fields disagree: 1440 in the 16-bit field and 2000 in the "
                       "32-bit one, where the format requires exactly one of them to be zero");
  EXPECT_EQ(both.byte_length, 2000u * 512);
  b.assign(base.bytes.begin(), base.bytes.begin() + 512);
  // Only the 32-bit field is zero now, and 3 sectors give 1536 bytes, which ends before the
  // reserved, FAT and root areas do.
  put16(b, 19, 3);
  const auto short_volume = std::get<BootRecordConflict>(*check_fat_total_sectors(b));
  EXPECT_EQ(short_volume.text, "the boot record's own reserved, FAT and root-directory areas end at byte " +
                                   std::to_string(declares.area_end) + " of a volume it declares to be 1536 bytes long");
  // Zero sectors-per-track and heads fields read as absent rather than as zero.
  put16(b, 24, 0);
  put16(b, 26, 0);
  EXPECT_FALSE(boot_record_geometry(b)->sectors_per_track);
  EXPECT_FALSE(boot_record_geometry(b)->heads);
  // Without the boot-sector signature at byte 510, neither check gives an answer.
  b[510] = 0;
  EXPECT_FALSE(check_fat_total_sectors(b));
  EXPECT_FALSE(boot_record_geometry(b));
  b.assign(base.bytes.begin(), base.bytes.begin() + 512);
  put16(b, 22, 0);  // parse_bpb refuses, so neither check answers
  EXPECT_FALSE(check_fat_total_sectors(b));
  // A span one byte short of a sector gives no answer either.
  EXPECT_FALSE(check_fat_total_sectors(std::span<const std::uint8_t>(base.bytes.data(), 511)));
}
