/*
 * Checks how geometry readings are settled into coordinates, conflicts and unsettled parts, then
 * how a medium's evidence is turned into those readings. The first tests build GeometryReading
 * values by hand and pass them, with a content byte count, to establish_geometry. They check its
 * state, its coordinates, its conflict sentences, its unsettled parts and the extent reading it
 * appends. geometry_rule_refusal and display_geometry are then checked over those results. The
 * later tests drive medium_geometry_from_adapter through a DiskGeometryEvidence built by
 * evidence_over over an in-memory image. That evidence logs every sector offset it is asked for,
 * so each test can assert which boot records were read. Real images come from mtools, sfdisk and
 * mkfs.fat, and a test skips when its tools are absent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "common/format_text.hpp"
#include "open/geometry.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// Appended to every conflict sentence. The expectations compare whole strings, so the em dash and
// the spacing must match the reader's wording exactly.
const std::string kStand = " \u2014 both readings stand and neither settles it";
// The unsettled list when no reading states anything, in the order establish_geometry reports
// parts: cylinders, heads, sectors per track, sector size.
const std::vector<std::string_view> kAllFour = {"the cylinder count", "the head count", "the sectors per track",
                                                "the sector size"};

// A boot-record reading labelled with its partition ordinal. A zero sectors-per-track or head
// count leaves that field empty instead of stating 0. Cylinders are never set, so a boot record
// alone needs the content's extent to yield a cylinder count.
GeometryReading boot(std::uint32_t ordinal, std::uint64_t bps, std::uint32_t spt, std::uint32_t heads) {
  GeometryReading r;
  r.source = GeometrySource::BootRecord;
  r.at = format_text("the boot record at partition {}", ordinal);
  r.detail = "as recorded";
  r.sector_bytes = bps;
  if (spt != 0) r.sectors_per_track = spt;
  if (heads != 0) r.heads = heads;
  return r;
}

// States the sector size only, as 512 bytes, which is the unit the partition table numbers its
// extents in. It gives no heads or sectors per track, so on its own it cannot yield cylinders.
GeometryReading unit512() {
  GeometryReading r;
  r.source = GeometrySource::PartitionTable;
  r.at = "the partition table's own addressing unit";
  r.sector_bytes = 512;
  return r;
}

// States all four parts: 40 cylinders × 1 head × 10 sectors × 256 bytes = 102400 bytes, the size
// the "h8d declaration" case feeds it.
GeometryReading h8d_declaration() {
  GeometryReading r;
  r.source = GeometrySource::FormatDeclaration;
  r.at = "the h8d format's own declaration";
  r.cylinders = 40;
  r.heads = 1;
  r.sectors_per_track = 10;
  r.sector_bytes = 256;
  return r;
}

// A Recording reading whose optionals are copied as given. An empty optional states nothing, while
// a present 0 is passed through for establish_geometry to judge.
GeometryReading stating(std::string at, std::optional<std::uint64_t> bytes, std::optional<std::uint32_t> heads = {},
                        std::optional<std::uint32_t> spt = {}) {
  GeometryReading r;
  r.source = GeometrySource::Recording;
  r.at = std::move(at);
  r.sector_bytes = bytes;
  r.heads = heads;
  r.sectors_per_track = spt;
  return r;
}

// Little-endian 16-bit value at byte offset `at`: the low byte comes first, so bytes 0x00 0x02
// read as 512.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
// True for nonzero powers of two. v & (v - 1) clears the lowest set bit, so 512 & 511 is 0, while
// 768 & 767 is 512.
bool pow2(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The FAT reader's own plausible-boot-record geometry.
std::optional<BootRecordGeometry> fat_geometry(std::span<const std::uint8_t, 512> s) { return boot_record_geometry(s); }

// The evidence of a disk image held in `bytes`, whose sector reads are logged in `reads`.
DiskGeometryEvidence evidence_over(const std::vector<std::uint8_t>& bytes, std::vector<std::uint64_t>& reads) {
  // A whole-image raw evidence with one addressable partition, ordinal 0 at offset 0. This is why
  // a floppy's boot record reads as "the boot record at partition 0".
  DiskGeometryEvidence e;
  e.format = "raw";
  e.content_bytes = bytes.size();
  // Captures `bytes` and `reads` by reference, so the returned evidence must not be used after
  // either goes out of scope. The offset is logged before the bounds check, so failing reads are
  // logged too.
  e.read_sector = [&bytes, &reads](std::uint64_t offset, std::span<std::uint8_t, 512> buf) -> Status {
    reads.push_back(offset);
    // Comparing offset against the size first keeps `bytes.size() - offset` from wrapping.
    // Example: with a 1474560-byte image and offset 1474400, only 160 bytes remain, which is under
    // 512, so the read fails.
    if (offset > bytes.size() || bytes.size() - offset < 512) return fail_io(ErrorCategory::Io, "read past end");
    std::memcpy(buf.data(), bytes.data() + offset, 512);
    return {};
  };
  // Plausibility of a boot record is decided by the FAT reader's own boot_record_geometry, through
  // the wrapper above.
  e.boot_record_geometry = fat_geometry;
  e.addressable = {{0, 0}};
  return e;
}

// The `at` label of each reading in order. Tests compare this list to pin down both which readings
// exist and their order.
std::vector<std::string> ats(const Geometry& g) {
  std::vector<std::string> out;
  for (const auto& r : g.readings) out.push_back(r.at);
  return out;
}

// The key is put into the regex as is and must follow a newline, which is why callers prefix the
// minfo output with "\n" so its first line can match too. A missing key records a failure and
// returns 0, so the comparison that follows fails as well.
std::uint32_t minfo_value(const std::string& minfo, const std::string& key) {
  std::smatch m;
  const std::regex re("\n" + key + ": ([0-9]+)");
  if (!std::regex_search(minfo, m, re)) {
    ADD_FAILURE() << "minfo shows no " << key;
    return 0;
  }
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

}  // namespace

TEST(Geometry, SettlingRule) {
  // One row per settling scenario. An empty `coordinates` means the geometry must not be
  // determined, and `derived` says whether an extent reading must be appended last.
  struct Case {
    const char* name;
    std::vector<GeometryReading> readings;
    std::uint64_t content;
    const char* state;
    std::optional<GeometryCoordinates> coordinates;
    std::vector<std::string> conflicts;
    std::vector<std::string_view> unsettled;
    const char* derived;  // the detail of the derived reading, or null when none is added
  };
  // Worked rows. Whole floppy: 1474560 / 512 = 2880 sectors, and 18 × 2 = 36 sectors per cylinder,
  // so exactly 80 cylinders. One sector short: 2879 = 79 × 36 + 35, which still spans 80. Half an
  // h8d image: 51200 / 256 = 200 sectors / 10 = 20 cylinders, contradicting the declared 40. 511
  // bytes holds no whole sector, so nothing is derived. 4294967295 one-byte sectors fit a 32-bit
  // cylinder count, but one more does not, so that count stays unstated.
  const Case cases[] = {
      {"whole floppy", {boot(0, 512, 18, 2)}, 1474560, "determined", GeometryCoordinates{80, 2, 18, 512}, {}, {},
       "1474560 bytes hold 2880 sectors of 512 bytes, which is exactly 80 cylinders of 36 sectors"},
      {"floppy one sector short", {boot(0, 512, 18, 2)}, 1474048, "determined", GeometryCoordinates{80, 2, 18, 512},
       {}, {},
       "1474048 bytes hold 2879 sectors of 512 bytes, which is 79 whole cylinders of 36 sectors and 35 sectors into "
       "cylinder 79: the recording spans 80 cylinders and the content does not hold all of the last one"},
      {"table unit against a 1024-byte boot record", {unit512(), boot(1, 1024, 63, 16)}, 8388608, "undetermined",
       std::nullopt,
       {"the sector size: the partition table's own addressing unit states 512 and the boot record at partition 1 "
        "states 1024" + kStand},
       {"the cylinder count", "the sector size"}, nullptr},
      {"zero sectors per track", {boot(0, 512, 0, 2)}, 1474560, "unstated", std::nullopt, {},
       {"the cylinder count", "the sectors per track"}, nullptr},
      {"no readings", {}, 0, "unstated", std::nullopt, {}, kAllFour, nullptr},
      {"h8d declaration", {h8d_declaration()}, 102400, "determined", GeometryCoordinates{40, 1, 10, 256}, {}, {},
       "102400 bytes hold 400 sectors of 256 bytes, which is exactly 40 cylinders of 10 sectors"},
      {"h8d declaration over half an image", {h8d_declaration()}, 51200, "undetermined", std::nullopt,
       {"the cylinder count: the h8d format's own declaration states 40 and the content's own extent states 20" +
        kStand},
       {"the cylinder count"}, "51200 bytes hold 200 sectors of 256 bytes, which is exactly 20 cylinders of 10 sectors"},
      {"content short of one sector", {boot(0, 512, 18, 2)}, 511, "unstated", std::nullopt, {},
       {"the cylinder count"}, nullptr},
      {"largest 32-bit cylinder count", {stating("one", 1, 1, 1)}, 4294967295u, "determined",
       GeometryCoordinates{4294967295u, 1, 1, 1}, {}, {},
       "4294967295 bytes hold 4294967295 sectors of 1 bytes, which is exactly 4294967295 cylinders of 1 sectors"},
      {"cylinder count past 32 bits", {stating("one", 1, 1, 1)}, 4294967296u, "unstated", std::nullopt, {},
       {"the cylinder count"}, nullptr},
      // Zero states nothing; only the first difference from the first statement is told.
      {"first difference only",
       {stating("A", 0), stating("B", 512), stating("C", 512), stating("D", 1024), stating("E", 2048)}, 0,
       "undetermined", std::nullopt, {"the sector size: B states 512 and D states 1024" + kStand},
       kAllFour, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row goes through the same settling call. The cases differ only in their readings and
    // content size.
    const Geometry g = establish_geometry(c.readings, c.content);
    EXPECT_EQ(geometry_state(g), c.state);
    // `determined` must agree with whether the row expects coordinates. Coordinates are compared
    // only when it does.
    EXPECT_EQ(g.determined, c.coordinates.has_value());
    if (c.coordinates) {
      EXPECT_EQ((GeometryCoordinates{g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes}), *c.coordinates);
    }
    EXPECT_EQ(g.conflicts, c.conflicts);
    EXPECT_EQ(g.unsettled, c.unsettled);
    // The given readings come first and unchanged; a derived one is last.
    ASSERT_EQ(g.readings.size(), c.readings.size() + (c.derived ? 1 : 0));
    // Needs GeometryReading equality. It proves establish_geometry keeps the caller's readings in
    // place and unaltered before any derived one.
    EXPECT_TRUE(std::equal(c.readings.begin(), c.readings.end(), g.readings.begin()));
    if (c.derived) {
      const GeometryReading& d = g.readings.back();
      // The derived reading states only the cylinder count. Heads, sectors per track and sector
      // size stay with the readings that stated them.
      EXPECT_EQ(d.source, GeometrySource::ExtentArithmetic);
      EXPECT_EQ(d.at, "the content's own extent");
      EXPECT_EQ(d.detail, c.derived);
      EXPECT_TRUE(d.cylinders.has_value());
      EXPECT_FALSE(d.heads || d.sectors_per_track || d.sector_bytes);
    }
  }
}

TEST(Geometry, RuleRefusalsAndDisplay) {
  // 1474560 bytes over 2 heads × 18 sectors × 512 bytes settle to 80 cylinders, as the display
  // string shows.
  const Geometry floppy = establish_geometry({boot(0, 512, 18, 2)}, 1474560);
  EXPECT_EQ(display_geometry(floppy), "80 cylinders of 2 heads at 18 sectors of 512 bytes");
  // A determined geometry yields its coordinates. The quoted name is used only in refusal
  // messages.
  const auto coords = geometry_rule_refusal(floppy, "'fd.img'");
  ASSERT_TRUE(coords.has_value());
  EXPECT_EQ(*coords, (GeometryCoordinates{80, 2, 18, 512}));

  // Two contradicted parts: both sentences, in settling order, joined with "; ".
  const Geometry contradicted = establish_geometry({stating("A", 512, 2), stating("B", 1024, 4)}, 0);
  // The sources disagree on sector size and on heads, so the refusal carries both conflicts. The
  // cylinder count is also left unsettled, but that part is absent from the message.
  const auto undetermined = geometry_rule_refusal(contradicted, "'hd.img'");
  ASSERT_FALSE(undetermined.has_value());
  // Undetermined geometry is refused as Unsupported with the rule tag "geometry-undetermined". The
  // reason is the fixed lead-in followed by the conflict sentences.
  EXPECT_EQ(undetermined.error(),
            Error::io(ErrorCategory::Unsupported,
                      "the sources beneath 'hd.img' disagree about its geometry and nothing here settles it, so there "
                      "are no coordinates to address in: the sector size: A states 512 and B states 1024" +
                          kStand + "; the head count: A states 2 and B states 4" + kStand,
                      "geometry-undetermined"));

  // An archive or flux medium: nothing read, nothing stated.
  const auto unstated = geometry_rule_refusal(establish_geometry({}, 0), "this medium (its source handle has no "
                                                                         "recoverable name)");
  ASSERT_FALSE(unstated.has_value());
  // With nothing stated, the message lists every unsettled part, joined with ", ", under the rule
  // tag "geometry-unstated".
  EXPECT_EQ(unstated.error(),
            Error::io(ErrorCategory::Unsupported,
                      "nothing beneath this medium (its source handle has no recoverable name) states the cylinder "
                      "count, the head count, the sectors per track, the sector size, so it has no coordinates to "
                      "address in; every reading taken is on the medium's geometry",
                      "geometry-unstated"));

  // A default Geometry, built without establish_geometry, is refused with the generic wording "a
  // geometry" rather than a list of parts.
  const auto nameless = geometry_rule_refusal(Geometry{}, "'x.img'");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().reason,
            "nothing beneath 'x.img' states a geometry, so it has no coordinates to address in; every reading taken "
            "is on the medium's geometry");
}

TEST(Geometry, SourceSpellings) {
  const char* spellings[] = {"format-declaration", "boot-record", "partition-table",
                             "extent-arithmetic",  "authorship",  "recording"};
  // kGeometrySources must list the enum values in their numeric order, 0 to 5. The spellings array
  // here follows that same order.
  for (std::size_t i = 0; i < kGeometrySources.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kGeometrySources[i]), i);
    EXPECT_EQ(geometry_source_spelling(kGeometrySources[i]), spellings[i]);
  }
}

TEST(GeometryFromAdapter, FloppiesAgreeWithMinfo) {
  // mformat builds each image and minfo reports the geometry that mtools wrote. Both are needed,
  // or the comparison has no reference.
  if (!kvtest::have_tool("mformat") || !kvtest::have_tool("minfo")) GTEST_SKIP() << "mtools is not installed";
  kvtest::TempDir dir;
  // Each size is a floppy format in kilobytes for mformat's -f option, from 360 KB up to 2.88 MB.
  for (const char* size : {"1440", "720", "1200", "360", "2880"}) {
    SCOPED_TRACE(size);
    const std::string path = kvtest::shell_quote((dir / (std::string(size) + ".img")).string());
    kvtest::run_ok(format_text("mformat -C -i {} -f {} ::", path, size));
    // The leading newline lets minfo_value's newline-anchored pattern match a key on minfo's first
    // line.
    const std::string info = "\n" + kvtest::run_ok("minfo -i " + path + " ::");
    const std::uint32_t spt = minfo_value(info, "sectors per track"), heads = minfo_value(info, "heads");
    const std::uint32_t cylinders = minfo_value(info, "cylinders");

    const std::vector<std::uint8_t> bytes = kvtest::read_file(dir / (std::string(size) + ".img"));
    std::vector<std::uint64_t> reads;
    const Geometry g = medium_geometry_from_adapter(evidence_over(bytes, reads));
    ASSERT_TRUE(g.determined) << geometry_state(g);
    EXPECT_EQ((GeometryCoordinates{g.cylinders, g.heads, g.sectors_per_track, g.sector_bytes}),
              (GeometryCoordinates{cylinders, heads, spt, 512}));
    // Exactly two readings: the boot record, which states heads, sectors and sector size, and the
    // extent reading, which derives the cylinders from the image length.
    ASSERT_EQ(g.readings.size(), 2u);
    const GeometryReading& record = g.readings[0];
    EXPECT_EQ(record.source, GeometrySource::BootRecord);
    EXPECT_EQ(record.at, "the boot record at partition 0");
    EXPECT_EQ(record.detail,
              format_text("the boot record records 512 bytes per sector, {} sectors per track, and {} heads", spt, heads));
    EXPECT_FALSE(record.cylinders.has_value());
    EXPECT_EQ(g.readings[1].source, GeometrySource::ExtentArithmetic);
    // Only the boot record at offset 0 is read. Nothing else in the image is consulted.
    EXPECT_EQ(reads, (std::vector<std::uint64_t>{0}));
  }
}

// A disk image with the partitions sfdisk placed on it. `start` is in bytes, already multiplied by
// 512.
struct MbrDisk {
  std::vector<std::uint8_t> bytes;
  std::vector<AddressablePartition> partitions;  // as sfdisk reports them
};

// An 8 MiB disk with two FAT12 partitions made at 16 heads of 63 sectors; the first takes
// `first_sector_size`-byte logical sectors.
MbrDisk make_disk(const kvtest::TempDir& dir, int first_sector_size) {
  MbrDisk disk;
  const std::string img = kvtest::shell_quote((dir / format_text("hd{}.img", first_sector_size)).string());
  // 8M is 8388608 bytes, or 16384 sectors of 512 bytes.
  kvtest::run_ok("truncate -s 8M " + img);
  // A DOS label with partition 1 at sector 2048 for 4096 sectors and partition 2 filling the rest
  // from the next free sector. Both partitions are of type 6.
  kvtest::run_ok("printf 'label: dos\\n2048,4096,6\\n,,6\\n' | sfdisk -q " + img);
  const std::string json = kvtest::run_ok("sfdisk -J " + img);
  // Each "start" in sfdisk's JSON becomes one partition, numbered from 1 in the order found, with
  // its sector start converted to bytes.
  const std::regex start_re("\"start\": *([0-9]+)");
  std::uint32_t ordinal = 1;
  for (std::sregex_iterator it(json.begin(), json.end(), start_re), end; it != end; ++it) {
    disk.partitions.push_back({ordinal++, std::stoull((*it)[1]) * 512});
  }
  // mkfs.fat counts its offset in its own logical sectors.
  kvtest::run_ok(format_text("mkfs.fat -F 12 -S {} -g 16/63 --offset={} {} 2048 >/dev/null 2>&1", first_sector_size,
                             2048 * 512 / first_sector_size, img));
  // Partition 2 starts at 2048 + 4096 = 6144 sectors and runs to sector 16383, which is 10240
  // sectors or 5120 KiB.
  kvtest::run_ok("mkfs.fat -F 12 -g 16/63 --offset=6144 " + img + " 5120 >/dev/null 2>&1");
  disk.bytes = kvtest::read_file(dir / format_text("hd{}.img", first_sector_size));
  return disk;
}

class GeometryMbrDisk : public ::testing::Test {
 protected:
  // Both disks are built once for the whole suite. If a tool is missing, the pointers stay null
  // and SetUp turns every test into a skip. The temporary directory can go when setup ends because
  // each MbrDisk keeps its bytes in memory.
  static void SetUpTestSuite() {
    if (!kvtest::have_tool("sfdisk") || !kvtest::have_tool("mkfs.fat")) return;
    kvtest::TempDir dir;
    disk512_ = new MbrDisk(make_disk(dir, 512));
    disk1024_ = new MbrDisk(make_disk(dir, 1024));
  }
  static void TearDownTestSuite() {
    delete disk512_;
    delete disk1024_;
    disk512_ = disk1024_ = nullptr;
  }
  void SetUp() override {
    // Both images must hold exactly two partitions before any test indexes partitions[1].
    if (disk512_ == nullptr) GTEST_SKIP() << "sfdisk or mkfs.fat is not installed";
    ASSERT_EQ(disk512_->partitions.size(), 2u);
    ASSERT_EQ(disk1024_->partitions.size(), 2u);
  }
  // An end-tuple inference for partition 1 stating 16 heads and 63 sectors per track. The tests
  // compare its sentence with the reading's detail.
  static EndTupleInference end_tuple() { return {1, 16, 63, "the entry's end tuple as the table reader words it"}; }
  static MbrDisk* disk512_;
  static MbrDisk* disk1024_;
};
MbrDisk* GeometryMbrDisk::disk512_ = nullptr;
MbrDisk* GeometryMbrDisk::disk1024_ = nullptr;

TEST_F(GeometryMbrDisk, ReadingsInSourceOrderSettleTheDisk) {
  const auto& [bytes, partitions] = *disk512_;
  std::vector<std::uint64_t> reads;
  DiskGeometryEvidence e = evidence_over(bytes, reads);
  // Marking the pool as coming from an MBR adds the partition table's 512-byte addressing-unit
  // reading ahead of the others.
  e.pool_from_mbr = true;
  e.end_tuples = {end_tuple()};
  e.addressable = partitions;
  const Geometry g = medium_geometry_from_adapter(e);

  // The reading order is: table unit, end tuple, boot records by partition ordinal, and the
  // derived extent reading last.
  EXPECT_EQ(ats(g), (std::vector<std::string>{"the partition table's own addressing unit", "the end tuple of partition 1",
                                              "the boot record at partition 1", "the boot record at partition 2",
                                              "the content's own extent"}));
  EXPECT_EQ(g.readings[0].source, GeometrySource::PartitionTable);
  EXPECT_EQ(g.readings[0].detail,
            "the table's extents are numbered in 512-byte blocks, which is what this release's reading of the scheme "
            "is written against");
  EXPECT_EQ(g.readings[0].sector_bytes, 512u);
  EXPECT_FALSE(g.readings[0].heads.has_value());
  EXPECT_EQ(g.readings[1].source, GeometrySource::PartitionTable);
  EXPECT_EQ(g.readings[1].detail, end_tuple().sentence);
  EXPECT_EQ(g.readings[1].heads, 16u);
  EXPECT_EQ(g.readings[1].sectors_per_track, 63u);
  EXPECT_FALSE(g.readings[1].sector_bytes.has_value());
  EXPECT_EQ(g.readings[2].detail, "the boot record records 512 bytes per sector, 63 sectors per track, and 16 heads");
  ASSERT_TRUE(g.determined) << format_text("{}", fmt::join(g.conflicts, " | "));
  // 8388608 / 512 = 16384 sectors. 16 × 63 = 1008 sectors per cylinder, and 16384 = 16 × 1008 +
  // 256, so the recording spans 17 cylinders.
  EXPECT_EQ(display_geometry(g), "17 cylinders of 16 heads at 63 sectors of 512 bytes");
  EXPECT_EQ(g.readings.back().detail,
            "8388608 bytes hold 16384 sectors of 512 bytes, which is 16 whole cylinders of 1008 sectors and 256 "
            "sectors into cylinder 16: the recording spans 17 cylinders and the content does not hold all of the last "
            "one");
  // One read at each partition start, in order. The table sector itself is never read through
  // read_sector.
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{partitions[0].start, partitions[1].start}));
}

TEST_F(GeometryMbrDisk, BootRecordOfLargerSectorsLeavesItUndetermined) {
  const auto& [bytes, partitions] = *disk1024_;
  std::vector<std::uint64_t> reads;
  DiskGeometryEvidence e = evidence_over(bytes, reads);
  e.pool_from_mbr = true;
  e.addressable = partitions;
  const Geometry g = medium_geometry_from_adapter(e);
  // The 1024-byte boot record contradicts the table's 512-byte unit. With the sector size in
  // dispute, no cylinder count can be derived either.
  EXPECT_EQ(geometry_state(g), "undetermined");
  EXPECT_EQ(g.conflicts, (std::vector<std::string>{
                             "the sector size: the partition table's own addressing unit states 512 and the boot "
                             "record at partition 1 states 1024" + kStand}));
  EXPECT_EQ(g.unsettled, (std::vector<std::string_view>{"the cylinder count", "the sector size"}));
  const auto refusal = geometry_rule_refusal(g, "'hd.img'");
  ASSERT_FALSE(refusal.has_value());
  EXPECT_STREQ(refusal.error().rule, "geometry-undetermined");
}

TEST_F(GeometryMbrDisk, UnreadableAndUnheldBootRecordsAreSkipped) {
  const auto& [bytes, partitions] = *disk512_;
  std::vector<std::uint64_t> reads;
  DiskGeometryEvidence e = evidence_over(bytes, reads);
  e.pool_from_mbr = true;
  e.addressable = partitions;
  // Opened degraded, holding everything before partition 2: its boot record is never read.
  e.narrowing = {partitions[1].start, bytes.size(), AssuranceCondition::SourceTruncated};
  Geometry g = medium_geometry_from_adapter(e);
  // Partition 2 lies outside the narrowed span, so only partition 1's boot record is read.
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{partitions[0].start}));
  EXPECT_EQ(ats(g), (std::vector<std::string>{"the partition table's own addressing unit",
                                              "the boot record at partition 1", "the content's own extent"}));

  // A read that fails states nothing either.
  e.narrowing = {};
  // Every read now fails. A failed read yields no boot-record reading rather than an error from
  // medium_geometry_from_adapter.
  e.read_sector = [](std::uint64_t, std::span<std::uint8_t, 512>) -> Status {
    return fail_io(ErrorCategory::Io, "failed to read");
  };
  g = medium_geometry_from_adapter(e);
  // Only the table's unit survives. The sector size is stated, but heads and sectors per track are
  // not, so there is no extent reading either.
  EXPECT_EQ(ats(g), (std::vector<std::string>{"the partition table's own addressing unit"}));
  EXPECT_EQ(g.unsettled, (std::vector<std::string_view>{"the cylinder count", "the head count",
                                                        "the sectors per track"}));
}

TEST(GeometryFromAdapter, FormatDeclarations) {
  std::vector<std::uint64_t> reads;
  // An h8d image: no boot record, so its format's declaration alone settles it.
  const auto h8d = kvtest::random_bytes(102400, 3);
  DiskGeometryEvidence e = evidence_over(h8d, reads);
  e.format = "h8d";
  // Field order as the detail sentence confirms: 256-byte sectors, 40 cylinders, 1 head, 10
  // sectors per track.
  e.fixed = FixedRecordingGeometry{256, 40, 1, 10};
  Geometry g = medium_geometry_from_adapter(e);
  ASSERT_EQ(g.readings.size(), 2u);
  EXPECT_EQ(g.readings[0].source, GeometrySource::FormatDeclaration);
  EXPECT_EQ(g.readings[0].at, "the h8d format's own declaration");
  EXPECT_EQ(g.readings[0].detail,
            "the h8d adapter records 40 cylinders of 1 side(s) at 10 sectors of 256 bytes for every image it claims");
  // 102400 / 256 = 400 sectors, and 400 / (1 × 10) = 40 cylinders exactly, agreeing with the
  // declaration.
  EXPECT_EQ(g.readings[1].detail, "102400 bytes hold 400 sectors of 256 bytes, which is exactly 40 cylinders of 10 sectors");
  EXPECT_EQ(display_geometry(g), "40 cylinders of 1 heads at 10 sectors of 256 bytes");

  // At most one declaration: a fixed geometry outranks a declared block size.
  e.declared_block_size = 4096;
  g = medium_geometry_from_adapter(e);
  EXPECT_EQ(ats(g), (std::vector<std::string>{"the h8d format's own declaration", "the content's own extent"}));

  // A raw load's declared block size states the sector size alone.
  e.fixed.reset();
  e.format = "raw";
  g = medium_geometry_from_adapter(e);
  // The random image yields no boot-record reading, and the declared block size gives only a
  // sector size, so no extent reading follows.
  ASSERT_EQ(g.readings.size(), 1u);
  EXPECT_EQ(g.readings[0].at, "the load's own declaration of the block size");
  EXPECT_EQ(g.readings[0].detail, "the raw reading records no addressable unit, so the load declared 4096-byte blocks");
  EXPECT_EQ(g.readings[0].sector_bytes, 4096u);
  EXPECT_FALSE(g.readings[0].heads || g.readings[0].sectors_per_track || g.readings[0].cylinders);
  EXPECT_EQ(g.unsettled, (std::vector<std::string_view>{"the cylinder count", "the head count",
                                                        "the sectors per track"}));
}

TEST(GeometryFromAdapter, BootRecordZeroFieldsStateNothing) {
  if (!kvtest::have_tool("mformat")) GTEST_SKIP() << "mtools is not installed";
  kvtest::TempDir dir;
  kvtest::run_ok("mformat -C -i " + kvtest::shell_quote((dir / "fd.img").string()) + " -f 1440 ::");
  const std::vector<std::uint8_t> floppy = kvtest::read_file(dir / "fd.img");
  struct Case {
    // The field's two bytes are zeroed together, so the little-endian value is 0 regardless of its
    // former high byte.
    std::size_t field;  // zeroed: 24 sectors per track, 26 heads
    const char* detail;
    std::vector<std::string_view> unsettled;
  };
  const Case cases[] = {
      {24, "the boot record records 512 bytes per sector, no sectors-per-track, and 2 heads",
       {"the cylinder count", "the sectors per track"}},
      {26, "the boot record records 512 bytes per sector, 18 sectors per track, and no head count",
       {"the cylinder count", "the head count"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<std::uint8_t> bytes = floppy;
    bytes[c.field] = bytes[c.field + 1] = 0;
    std::vector<std::uint64_t> reads;
    const Geometry g = medium_geometry_from_adapter(evidence_over(bytes, reads));
    ASSERT_EQ(g.readings.size(), 1u);
    EXPECT_EQ(g.readings[0].detail, c.detail);
    // Zeroing a field empties only that field of the reading. The other field is still stated.
    EXPECT_EQ(g.readings[0].sectors_per_track.has_value(), c.field != 24);
    EXPECT_EQ(g.readings[0].heads.has_value(), c.field != 26);
    // The state is "unstated", not "undetermined": the part is missing, and nothing contradicts
    // anything.
    EXPECT_EQ(geometry_state(g), "unstated");
    EXPECT_EQ(g.unsettled, c.unsettled);
  }

  // A declared block size that the boot record contradicts.
  std::vector<std::uint64_t> reads;
  DiskGeometryEvidence e = evidence_over(floppy, reads);
  // The 4096-byte declaration is read before the boot record, so it leads the conflict sentence
  // and the boot record's 512 follows.
  e.declared_block_size = 4096;
  const Geometry g = medium_geometry_from_adapter(e);
  EXPECT_EQ(g.conflicts, (std::vector<std::string>{"the sector size: the load's own declaration of the block size "
                                                   "states 4096 and the boot record at partition 0 states 512" +
                                                   kStand}));
}
