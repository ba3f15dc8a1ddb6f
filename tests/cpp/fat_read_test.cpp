// FAT12 and FAT16 volumes made and populated by mtools and dosfstools, read back and compared
// with what mdir, mtype, mshowfat and mlabel say of the same image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "filesystem/fat.hpp"
#include "filesystem/fat_catalog.hpp"
#include "partition/mbr.hpp"
#include "partition/partition_pool.hpp"
#include "partition/partition_window.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

// One parameter of the suite. The label keys the shared image cache, becomes the test name, and
// decides the expected FAT kind in CatalogAnswersTheSame. The make command is a shell command
// containing {img}.
struct Layout {
  std::string label;
  // Makes the empty volume; {img} stands for the image path.
  std::string make;
  bool in_partition = false;  // the volume lies in partition 1 of an MBR disk
};

// Replaces every occurrence of from. The search resumes at at + to.size(), so text inside an
// inserted replacement is never scanned again. Each layout's command holds one {img}, which
// becomes the quoted image path.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Splits on '\n' and drops empty lines, so a trailing newline or blank separator lines in tool
// output yield no entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// "<4-9> <12>" into the cluster numbers they name.
std::vector<std::uint32_t> parse_showfat(const std::string& text) {
  std::vector<std::uint32_t> out;
  // Each "<a-b>" expands to a..b inclusive, and "<n>" to the single cluster n. The result keeps
  // mshowfat's order, so "<4-9> <12>" gives 4,5,6,7,8,9,12 and compares position by position
  // against fat_chain.
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    const std::size_t end = text.find('>', at);
    const std::string range = text.substr(at + 1, end - at - 1);
    const std::size_t dash = range.find('-');
    const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
    const std::uint32_t b = dash == std::string::npos ? a : static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
    for (std::uint32_t c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

// One populated image per layout, built once and shared by the tests of that layout.
struct Fixture {
  // Holds the image file and the populated source files. It lives in SetUp's static map, so it
  // outlasts every test of its layout.
  kvtest::TempDir dir_;
  std::filesystem::path image_;
  // The quoted image path given to mtools with -i. For the partition layout it gains "@@1048576",
  // the byte offset of partition 1 (2048 sectors × 512).
  std::string spec_;
  std::shared_ptr<kvtest::MemoryDevice> device_;
  // Kept here because volume_device_ shares this window, and the window must stay alive while
  // tests read through it.
  std::shared_ptr<PartitionWindow> window_;
  std::shared_ptr<Device> volume_device_;
  FatVolume volume_;

  // The order matters. The image is made and populated by the tools first, and only then read into
  // memory, so the in-memory device sees the finished volume. A failed ASSERT returns only from
  // build; SetUp checks HasFatalFailure.
  void build(const Layout& layout) {
    image_ = dir_ / "disk.img";
    spec_ = shell_quote(image_.string());
    if (layout.in_partition) {
      // The 12 MiB image has 24576 sectors. Partition 1 covers sectors 2048..18431 (16384 sectors,
      // 8 MiB), and partition 2 runs from 18432 to the end.
      run_ok("truncate -s 12M " + spec_ + " && printf 'label: dos\\nstart=2048, size=16384, type=6\\n"
             "start=18432, type=83\\n' | sfdisk -q " + spec_);
      run_ok(replace_all(layout.make, "{img}", spec_) + " >/dev/null 2>&1");
      // The partition that follows holds bytes a reader confined to partition 1 must never see.
      run_ok("printf 'OUTSIDE' | dd of=" + spec_ + " bs=512 seek=18432 conv=notrunc status=none");
      // Appended only after every command that needs the bare path. From here on, mtools sees just
      // the volume inside partition 1.
      spec_ += "@@1048576";
    } else {
      run_ok(replace_all(layout.make, "{img}", spec_) + " >/dev/null 2>&1");
    }
    populate();
    device_ = std::make_shared<kvtest::MemoryDevice>(kvtest::read_file(image_), false);
    if (layout.in_partition) {
      // The MBR is parsed from the whole image, and the window is bounded to partition 1's bytes.
      // A read past its length then fails instead of reaching partition 2.
      const Result<SectorZeroReading> reading = parse_mbr(*device_);
      ASSERT_TRUE(reading);
      const PartitionPool pool = pool_from_sector_zero(*reading, device_->len());
      ASSERT_EQ(pool.partitions.size(), 2u);
      const Partition& p = pool.partitions[0];
      window_ = std::make_shared<PartitionWindow>(*device_, *p.start_bytes, *p.length_bytes);
      volume_device_ = window_;
    } else {
      volume_device_ = device_;
    }
    // Offset 0 of the volume device is the image start for floppy layouts and the partition start
    // for the partition layout.
    Result<FatVolume> volume = parse_fat_boot_record(*volume_device_, 0);
    ASSERT_TRUE(volume) << display_error(volume.error());
    volume_ = *volume;
  }

  // The sizes cover distinct cases: an empty file, one byte, 2048 bytes, 70000 bytes spanning many
  // clusters, and 70 small files. The small files make SUB need more than one directory cluster.
  // Distinct seeds make each random file's content differ.
  void populate() {
    const auto& d = dir_;
    kvtest::write_file(d / "ZERO.DAT", {});
    kvtest::write_file(d / "ONE.DAT", {0x42});
    kvtest::write_file(d / "CLUSTER.DAT", kvtest::random_bytes(2048, 1));
    kvtest::write_file(d / "BIG.BIN", kvtest::random_bytes(70000, 2));
    kvtest::write_file(d / "DEEP.BIN", kvtest::random_bytes(3000, 3));
    kvtest::write_file(d / "HOLE.BIN", kvtest::random_bytes(5000, 4));
    kvtest::write_file(d / "KEEP.BIN", kvtest::random_bytes(3000, 5));
    kvtest::write_file(d / "FRAG.BIN", kvtest::random_bytes(20000, 6));
    kvtest::write_file(d / "Long File Name.txt", kvtest::random_bytes(1500, 7));
    std::string many;
    for (int i = 0; i < 70; ++i) {
      const std::string name = fmt_name(i);
      const std::string text = "file " + std::to_string(i) + "\n";
      kvtest::write_file(d / name, std::vector<std::uint8_t>(text.begin(), text.end()));
      many += " " + shell_quote((d / name).string());
    }
    // MTOOLS_NO_VFAT keeps mtools to short names. The final mcopy omits it, so "Long File
    // Name.txt" gets a long name and the alias LONGFI~1.TXT that the listing test expects.
    const std::string env = "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 ";
    const std::string i = " -i " + spec_ + " ";
    auto q = [&](const char* name) { return shell_quote((d / name).string()); };
    // One mmd call makes SUB before SUB/DEEP, since the parent is listed first.
    run_ok(env + "mmd" + i + "::SUB ::SUB/DEEP ::EMPTYDIR");
    run_ok(env + "mcopy" + i + q("ZERO.DAT") + " " + q("ONE.DAT") + " " + q("CLUSTER.DAT") + " " + q("BIG.BIN") + " " +
           q("HOLE.BIN") + " " + q("KEEP.BIN") + " ::");
    run_ok(env + "mcopy" + i + q("DEEP.BIN") + " ::SUB/DEEP");
    run_ok(env + "mcopy" + i + many + " ::SUB");
    // Leaves a deleted slot among SUB's live entries. The listing must skip it, and only 69 of the
    // 70 F files remain.
    run_ok(env + "mdel" + i + "::SUB/F33.TXT");
    // A freed hole that the next file fills and then leaves: a chain in two pieces.
    run_ok(env + "mdel" + i + "::HOLE.BIN");
    run_ok(env + "mcopy" + i + q("FRAG.BIN") + " ::");
    run_ok("MTOOLS_SKIP_CHECK=1 mcopy" + i + q("Long File Name.txt") + " ::");
  }

  // %02d gives F00..F69, which all fit the 16-byte buffer.
  static std::string fmt_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "F%02d.TXT", i);
    return buf;
  }

};

// Every test of one layout runs against the same populated image, built on first use. SetUp skips
// the test when any needed tool is missing, before anything is built.
class FatAgainstMtools : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mformat", "mcopy", "mdir", "mtype", "mshowfat", "mlabel", "minfo", "mkfs.fat", "sfdisk"})
      if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Function-static, so built images persist across tests for the whole run, one per layout
    // label.
    static std::map<std::string, std::unique_ptr<Fixture>> built;
    std::unique_ptr<Fixture>& f = built[GetParam().label];
    if (!f) {
      f = std::make_unique<Fixture>();
      f->build(GetParam());
      // Keeps SetUp from copying state out of a fixture whose build stopped at a failed assertion.
      if (HasFatalFailure()) return;
    }
    fixture_ = f.get();
    spec_ = f->spec_;
    volume_device_ = f->volume_device_;
    volume_ = f->volume_;
  }

  // The environment prefix, -i and the "::path" argument are added to every command, and stderr is
  // dropped. An empty path gives "::", the root.
  std::string mtools(const std::string& command, const std::string& path = "") {
    return run_ok("MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 " + command + " -i " + spec_ + " " + shell_quote("::" + path) +
                  " 2>/dev/null");
  }

  // Every path mdir lists, directories with a trailing "/", except the long-named file.
  std::vector<std::string> oracle_paths() {
    std::vector<std::string> out;
    for (std::string line : lines_of(mtools("mdir -/ -b"))) {
      // Prefix test. Only lines that are "::/" paths count; anything else mdir prints is ignored.
      if (line.rfind("::/", 0) != 0) continue;
      // Strips "::/" so the paths match walk's root-relative form, such as "SUB/DEEP/".
      line = line.substr(3);
      if (line == "Long File Name.txt") continue;
      out.push_back(line);
    }
    return out;
  }

  // Depth-first: each directory's entries are listed, then each subdirectory is recursed into. A
  // failed ASSERT ends only the current recursion level.
  void walk(const std::vector<std::string>& parent, std::vector<std::string>& out) {
    const Result<std::vector<FatStat>> listed = fat_entries(volume_, *volume_device_, parent);
    ASSERT_TRUE(listed) << display_error(listed.error());
    for (const FatStat& e : *listed) {
      std::vector<std::string> child = parent;
      child.push_back(e.name);
      std::string path;
      // Joins components with '/', so {"SUB","DEEP"} becomes "SUB/DEEP".
      for (const std::string& c : child) path += (path.empty() ? "" : "/") + c;
      out.push_back(e.is_directory ? path + "/" : path);
      if (e.is_directory) walk(child, out);
    }
  }

  Fixture* fixture_ = nullptr;
  std::string spec_;
  std::shared_ptr<Device> volume_device_;
  FatVolume volume_;
};

TEST_P(FatAgainstMtools, ListingMatchesMdir) {
  std::vector<std::string> ours;
  walk({}, ours);
  // The long-named file appears under its short alias, as mdir's own column shows it.
  const auto alias = std::find(ours.begin(), ours.end(), "LONGFI~1.TXT");
  ASSERT_NE(alias, ours.end());
  ours.erase(alias);
  // Without -b, mdir prints base and extension in separate columns, hence the space instead of a
  // dot.
  EXPECT_NE(mtools("mdir").find("LONGFI~1 TXT"), std::string::npos);
  std::vector<std::string> expected = oracle_paths();
  // Both lists are sorted because the walk order and mdir's order need not agree.
  std::sort(ours.begin(), ours.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ours, expected);
  // Deleted slots and the ".", ".." entries never appear.
  EXPECT_EQ(std::count(ours.begin(), ours.end(), "SUB/F33.TXT"), 0);
  EXPECT_EQ(std::count(ours.begin(), ours.end(), "HOLE.BIN"), 0);
  // F69.TXT, the last file of the batch copy, appears exactly once.
  EXPECT_EQ(std::count(ours.begin(), ours.end(), "SUB/F69.TXT"), 1);
}

TEST_P(FatAgainstMtools, FilesStatAndReadAsMtype) {
  // The many small files of SUB are copied out by one mcopy call rather than typed one by one.
  kvtest::TempDir out;
  // The glob is quoted, so mcopy expands it inside the image, not the shell.
  run_ok("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + spec_ + " '::SUB/F*.TXT' " + shell_quote(out.path().string()));
  std::size_t batched = 0;
  for (const std::string& path : oracle_paths()) {
    const std::vector<std::string> components = split_path_components(path);
    const Result<std::optional<FatStat>> st = fat_stat(volume_, *volume_device_, components);
    ASSERT_TRUE(st && *st) << path;
    // Directories are checked only for their kind; they have no file bytes to compare.
    if (path.back() == '/') {
      EXPECT_TRUE((*st)->is_directory) << path;
      continue;
    }
    EXPECT_FALSE((*st)->is_directory) << path;
    const Result<std::vector<std::uint8_t>> bytes = fat_read_file(volume_, *volume_device_, components);
    ASSERT_TRUE(bytes) << path << ": " << display_error(bytes.error());
    EXPECT_EQ((*st)->size, bytes->size()) << path;
    if (path.rfind("SUB/F", 0) == 0) {
      // substr(4) drops "SUB/", leaving the file's name inside the copy-out directory.
      EXPECT_EQ(*bytes, kvtest::read_file(out / path.substr(4))) << path;
      ++batched;
      continue;
    }
    const std::string expected = run_ok("MTOOLS_SKIP_CHECK=1 mtype -i " + spec_ + " " + shell_quote("::" + path));
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << path;
    // Spans crossing cluster boundaries read the same bytes as the whole file.
    if (expected.size() > 3) {
      // For BIG.BIN (70000 bytes), the offset is 23333 and the span is 46666 bytes, ending one
      // byte before the file's end. Both ends fall inside the file.
      const std::uint64_t offset = expected.size() / 3;
      std::vector<std::uint8_t> span(expected.size() - offset - 1);
      ASSERT_TRUE(fat_read_file_at(volume_, *volume_device_, components, offset, span)) << path;
      EXPECT_EQ(std::string(span.begin(), span.end()), expected.substr(offset, span.size())) << path;
    }
  }
  // 69 is the 70 F files less the deleted F33.TXT.
  EXPECT_EQ(batched, 69u);
}

TEST_P(FatAgainstMtools, ChainsAgreeWithMshowfat) {
  for (const char* path : {"BIG.BIN", "FRAG.BIN", "CLUSTER.DAT", "ONE.DAT", "SUB", "SUB/DEEP/DEEP.BIN"}) {
    const Result<FatLookup> found = fat_lookup(volume_, *volume_device_, split_path_components(path));
    ASSERT_TRUE(found) << path;
    const Result<std::vector<std::uint32_t>> chain = fat_chain(volume_, *volume_device_, found->first_cluster);
    ASSERT_TRUE(chain) << path;
    // Compared in order, so the chain's sequence must match, not just its set of clusters.
    EXPECT_EQ(*chain, parse_showfat(mtools("mshowfat", path))) << path;
  }
  // The fragmented file really is in two pieces, and the directory of 70 entries spans clusters.
  const Result<FatLookup> frag = fat_lookup(volume_, *volume_device_, split_path_components("FRAG.BIN"));
  const std::vector<std::uint32_t> chain = *fat_chain(volume_, *volume_device_, frag->first_cluster);
  // The predicate finds the first pair that is not consecutive. A match means the chain has a gap,
  // that is, at least two pieces.
  EXPECT_NE(std::adjacent_find(chain.begin(), chain.end(), [](auto a, auto b) { return b != a + 1; }), chain.end());
  const Result<FatLookup> sub = fat_lookup(volume_, *volume_device_, split_path_components("SUB"));
  EXPECT_GT(fat_chain(volume_, *volume_device_, sub->first_cluster)->size(), 1u);
}

TEST_P(FatAgainstMtools, CatalogAnswersTheSame) {
  Result<std::unique_ptr<FatCatalog>> opened = fat_recognize_volume(volume_device_, 0);
  ASSERT_TRUE(opened) << display_error(opened.error());
  FatCatalog& catalog = **opened;
  // Both fat16 labels must report FAT16; the three floppy layouts must report FAT12.
  EXPECT_EQ(catalog.kind(), GetParam().label == "fat16" || GetParam().label == "fat16-partition" ? "FAT16" : "FAT12");
  EXPECT_EQ(catalog.debug_form(), "FatCatalog { kind: \"" + catalog.kind() + "\", offset: 0 }");
  // Backslash, doubled slash, "." and a trailing slash all resolve to SUB/DEEP.
  const Result<std::vector<Entry>> sub = catalog.entries("\\SUB//./DEEP/");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0], (Entry{"DEEP.BIN", EntryKind::File, 3000, {}}));
  const std::string expected = run_ok("MTOOLS_SKIP_CHECK=1 mtype -i " + spec_ + " ::BIG.BIN");
  // A lowercase name still finds BIG.BIN.
  const Result<std::vector<std::uint8_t>> big = catalog.read_file("big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big->begin(), big->end()), expected);
  std::vector<std::uint8_t> span(100);
  // 69900 + 100 = 70000, so this span ends exactly at the file's end and is accepted.
  ASSERT_TRUE(catalog.read_file_at("BIG.BIN", 69900, span));
  EXPECT_EQ(std::string(span.begin(), span.end()), expected.substr(69900));
  // 69901 + 100 = 70001 runs one byte past the end and is refused as NotFound.
  const Status past = catalog.read_file_at("BIG.BIN", 69901, span);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(display_error(past.error()), "'BIG.BIN' holds 70000 bytes; the requested span at 69901 runs past it");
  EXPECT_EQ(*catalog.evidence(), std::vector<std::string>{"a " + catalog.kind() + " boot record recognized at the "
                                                          "extent's first sector, read through the layer that "
                                                          "composed the extent rather than through a medium"});
  // A missing entry is a success holding an empty optional, not an error.
  const Result<std::optional<Entry>> missing = catalog.stat("SUB/NOPE");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  const Result<std::optional<Entry>> root = catalog.stat("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().variant, ErrorVariant::Io);
  EXPECT_EQ(display_error(root.error()), "a path is required");
  const Result<std::vector<std::uint8_t>> empty = catalog.read_file("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display_error(empty.error()), "invalid fat disk image: empty path");
  // ".." is refused rather than resolved.
  const Result<std::vector<Entry>> dotdot = catalog.entries("SUB/../SUB");
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(display_error(dotdot.error()), "path 'SUB/../SUB' may not contain '..'");
}

TEST_P(FatAgainstMtools, LabelAndFactsMatchMlabelAndMinfo) {
  const Result<FatFacts> facts = read_fat_label(volume_, *volume_device_);
  ASSERT_TRUE(facts);
  const std::string said = mtools("mlabel -s");
  const std::string prefix = " Volume label is ";
  ASSERT_NE(said.find(prefix), std::string::npos) << said;
  std::string expected = said.substr(said.find(prefix) + prefix.size());
  // Trims trailing spaces and newlines, so "TESTVOL \n" becomes "TESTVOL".
  expected = expected.substr(0, expected.find_last_not_of(" \n") + 1);
  EXPECT_EQ(facts->label.name, expected);
  EXPECT_EQ(facts->label.answered_by, "root-directory-entry");
  // The root entry reading comes first and answers. The boot record field's value is not compared.
  ASSERT_EQ(facts->label.readings.size(), 2u);
  EXPECT_EQ(facts->label.readings[0], (LabelReading{"root-directory-entry", expected}));
  EXPECT_EQ(facts->label.readings[1].source, "boot-record-field");
  const std::string info = mtools("minfo");
  // Finds "name: " in minfo's output and parses the number after it.
  auto field = [&](const std::string& name) {
    const std::size_t at = info.find(name + ": ");
    return std::stoull(info.substr(at + name.size() + 2));
  };
  EXPECT_EQ(facts->sectors_per_track, field("sectors per track"));
  EXPECT_EQ(facts->heads, field("heads"));
  // minfo gives the cluster size in sectors. For fat16-partition, -s 2 × 512 gives 1024 bytes.
  EXPECT_EQ(facts->cluster_bytes, field("cluster size") * field("sector size"));
  if (!GetParam().in_partition) EXPECT_EQ(facts->cylinders, field("cylinders"));
}

// The name generator maps '-' to '_', since gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatAgainstMtools,
    ::testing::Values(Layout{"fd1440", "mformat -C -i {img} -f 1440 -v TESTVOL ::"},
                      Layout{"fd720", "mformat -C -i {img} -f 720 -v SMALL ::"},
                      Layout{"fd1200", "mformat -C -i {img} -f 1200 -v FIVE25 ::"},
                      Layout{"fat16", "mkfs.fat -F 16 -s 1 -n VOL16 -C {img} 4096"},
                      Layout{"fat16-partition", "mkfs.fat -F 16 -s 2 -n INPART --offset=2048 {img} 8192", true}),
    [](const auto& info) { return replace_all(info.param.label, "-", "_"); });

// A volume built over a window bounded by its partition reads nothing past the partition, even
// when its boot record claims more sectors than the partition holds.
TEST(FatPartitionBound, VolumeClaimingMoreThanItsPartitionReadsNothingBeyond) {
  for (const char* tool : {"mkfs.fat", "sfdisk", "mcopy"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  kvtest::TempDir dir;
  const std::string img = shell_quote((dir / "hd.img").string());
  // 10 MiB is 20480 sectors. Partition 1 spans sectors 2048..18431, and partition 2 starts at
  // 18432.
  run_ok("truncate -s 10M " + img + " && printf 'label: dos\\nstart=2048, size=16384, type=6\\n"
         "start=18432, type=6\\n' | sfdisk -q " + img);
  // mkfs.fat counts 1 KiB blocks, so 8192 blocks fill partition 1's 16384 sectors.
  run_ok("mkfs.fat -F 16 -s 1 --offset=2048 " + img + " 8192 >/dev/null 2>&1");
  kvtest::write_file(dir / "A.BIN", kvtest::random_bytes(500, 9));
  run_ok("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + "@@1048576 " + shell_quote((dir / "A.BIN").string()) + " ::");
  std::vector<std::uint8_t> bytes = kvtest::read_file(dir / "hd.img");
  kvtest::MemoryDevice whole(bytes, false);
  const PartitionPool pool = pool_from_sector_zero(*parse_mbr(whole), whole.len());
  const Partition& p = pool.partitions.at(0);
  // Claim twice the partition's sectors in the boot record.
  const std::uint64_t boot = *p.start_bytes;
  // 8388608 bytes / 512 × 2 = 32768 sectors.
  const std::uint32_t claimed = static_cast<std::uint32_t>(*p.length_bytes / 512 * 2);
  // Bytes 19–20 hold the 16-bit total sector count. Zeroing them makes the 32-bit count at bytes
  // 32–35 apply, written little-endian.
  bytes[boot + 19] = 0;
  bytes[boot + 20] = 0;
  for (int i = 0; i < 4; ++i) bytes[boot + 32 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
  kvtest::MemoryDevice device(bytes, false);
  PartitionWindow window(device, *p.start_bytes, *p.length_bytes);
  const Result<FatVolume> v = parse_fat_boot_record(window, 0);
  ASSERT_TRUE(v) << display_error(v.error());
  // The parse accepts the inflated count, so the last clusters lie beyond the partition.
  EXPECT_GT(fat_cluster_offset(*v, v->usable_clusters + 1), *p.length_bytes);
  // The file inside still reads; point its entry at a cluster beyond the partition's end and
  // mark that cluster's FAT entry as the chain's end.
  ASSERT_TRUE(fat_read_file(*v, window, split_path_components("A.BIN")));
  const FatLookup a = *fat_lookup(*v, window, split_path_components("A.BIN"));
  // Cluster 2 is the first data cluster. The loop stops at the first cluster that starts at or
  // past the partition's end.
  std::uint64_t beyond = 2;
  while (fat_cluster_offset(*v, beyond) < *p.length_bytes) ++beyond;
  // Beyond must be a valid cluster number for the claimed volume. The refusal then comes from the
  // window, not from a cluster range check.
  ASSERT_LE(beyond, v->usable_clusters + 1);
  // slot_offset is relative to the volume. Bytes 26–27 of the entry are its 16-bit first cluster.
  const std::uint64_t slot = *p.start_bytes + a.slot_offset;
  bytes[slot + 26] = static_cast<std::uint8_t>(beyond);
  bytes[slot + 27] = static_cast<std::uint8_t>(beyond >> 8);
  // FAT16 entries take 2 bytes each, and 0xFFFF ends the chain after this one cluster. Only the
  // first FAT copy is patched.
  const std::uint64_t entry = *p.start_bytes + (v->fat_start + 2 * beyond);
  bytes[entry] = 0xFF;
  bytes[entry + 1] = 0xFF;
  kvtest::MemoryDevice patched(bytes, false);
  PartitionWindow bounded(patched, *p.start_bytes, *p.length_bytes);
  // v was parsed before the patch and is reused; the boot record bytes did not change.
  const Result<std::vector<std::uint8_t>> read = fat_read_file(*v, bounded, split_path_components("A.BIN"));
  ASSERT_FALSE(read);
  EXPECT_EQ(display_error(read.error()),
            "this partition runs " + std::to_string(*p.length_bytes) + " bytes and the read at " +
                std::to_string(fat_cluster_offset(*v, beyond)) + " reaches past it");
  // Parsed over the whole disk instead, the same volume reads into the next partition.
  const Result<FatVolume> unbounded = parse_fat_boot_record(patched, *p.start_bytes);
  ASSERT_TRUE(unbounded);
  EXPECT_TRUE(fat_read_file(*unbounded, patched, split_path_components("A.BIN")));
}

}  // namespace
