// The inspection report over media the outside tools made: a blank image, an mtools floppy, and
// MBR disks laid out by sfdisk with FAT16 volumes from mkfs.fat --offset. The facts of each
// volume are checked against fsck.fat's own reading of the same bytes.
#include <gtest/gtest.h>

#include <regex>

#include "common/format_text.hpp"
#include "session/inspection.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::have_tool;
using kvtest::run_ok;
using kvtest::shell_quote;
using kvtest::TempDir;

namespace {

// Ids carry their kind in the top byte (1 for regions, 2 for volumes, 3 for filesystems, shifted
// left by 56) and a declared partition number below it. Region 1 is kRegion + 1, and the volume of
// a whole device with no partition table is the bare base, kVolume, as the floppy test expects.
constexpr std::uint64_t kRegion = std::uint64_t{1} << 56;
constexpr std::uint64_t kVolume = std::uint64_t{2} << 56;
constexpr std::uint64_t kFilesystem = std::uint64_t{3} << 56;

// Discovers the media at `path`, then loads it into `pools` as the named device type. A failure is
// recorded as a non-fatal expectation carrying display_error's text, and nullptr is returned, so
// callers ASSERT_TRUE on the result. `device` has to be a spelling parse_device_type accepts,
// because its result is dereferenced directly.
PooledMedium* load_as(SessionPools& pools, const std::filesystem::path& path, std::string_view device,
                      bool writable = false) {
  Result<Discovery> found = discover_media(path.string(), writable);
  EXPECT_TRUE(found) << (found ? "" : display_error(found.error()));
  if (!found) return nullptr;
  Result<PooledMedium*> loaded = load_discovery_as(pools, std::move(*found), *parse_device_type(device));
  EXPECT_TRUE(loaded) << (loaded ? "" : display_error(loaded.error()));
  return loaded ? *loaded : nullptr;
}

// On failure the error is reported and an empty DiskReport is returned, so later expectations fail
// on its empty fields instead of the test stopping here.
DiskReport inspect_ok(PooledMedium& pooled) {
  Result<DiskReport> report = medium_inspect(pooled);
  EXPECT_TRUE(report) << (report ? "" : display_error(report.error()));
  return report ? std::move(*report) : DiskReport{};
}

// What fsck.fat reports of the FAT volume in `image`: cluster bytes, data clusters, sectors per
// track and heads.
struct FsckFacts {
  // Each fact stays zero when fsck.fat's output has no matching line.
  std::uint64_t cluster_bytes = 0, clusters = 0, sectors_per_track = 0, heads = 0;
};
FsckFacts fsck_facts(const std::filesystem::path& image) {
  // -n keeps fsck.fat from changing the image, -v prints the geometry and cluster lines, and 2>&1
  // puts everything into the one string the regexes search.
  const std::string out = kvtest::run("fsck.fat -n -v " + shell_quote(image.string()) + " 2>&1").out;
  FsckFacts f;
  std::smatch m;
  // Each regex_search takes the first match only; of the four facts, only cluster_bytes must be
  // found, or the expectation below fails with the whole output.
  if (std::regex_search(out, m, std::regex(R"((\d+) bytes per cluster)"))) f.cluster_bytes = std::stoull(m[1]);
  if (std::regex_search(out, m, std::regex(R"((\d+) data clusters)"))) f.clusters = std::stoull(m[1]);
  // Sectors per track and heads share one line, so one match fills both.
  if (std::regex_search(out, m, std::regex(R"((\d+) sectors/track, (\d+) heads)"))) {
    f.sectors_per_track = std::stoull(m[1]);
    f.heads = std::stoull(m[2]);
  }
  EXPECT_NE(f.cluster_bytes, 0u) << out;
  return f;
}

// truncate -s sets the file's length without writing data, so the image reads back as zeros.
void make_sparse(const std::filesystem::path& path, std::uint64_t bytes) {
  run_ok("truncate -s " + std::to_string(bytes) + " " + shell_quote(path.string()));
}

// An MBR disk of 32 MiB: a FAT16 primary labelled FIRST, a foreign (0x83) primary, and an
// extended partition holding one FAT16 logical labelled LOGICAL. Start and length of every
// sfdisk row, in sectors, in table order (primaries, then logicals).
struct MbrDisk {
  std::filesystem::path path;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
};

MbrDisk make_mbr_disk(const TempDir& dir, bool format_first = true) {
  // `rows` starts empty and is filled from sfdisk's dump below, not from the script.
  MbrDisk disk{dir / "hd.img", {}};
  // 32u << 20 is 33,554,432 bytes, 65,536 sectors of 512.
  make_sparse(disk.path, 32u << 20);
  // The script writes a DOS label with four entries, each leaving the start for sfdisk to choose:
  // 8 MiB of type 6, 4 MiB of type 0x83, an extended entry (type 5) taking the rest, and an 8 MiB
  // logical of type 6 inside it.
  run_ok("printf 'label: dos\\n,8M,6\\n,4M,83\\n,,5\\n,8M,6\\n' | sfdisk -q " + shell_quote(disk.path.string()));
  // The dump lists each partition with start= and size= in sectors, primaries first and the
  // logical last, which is the order `rows` keeps.
  const std::string dump = run_ok("sfdisk -d " + shell_quote(disk.path.string()));
  const std::regex row(R"(start=\s*(\d+), size=\s*(\d+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), row); it != std::sregex_iterator(); ++it)
    disk.rows.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
  EXPECT_EQ(disk.rows.size(), 4u) << dump;
  // mkfs.fat's --offset is in sectors and its trailing count in 1 KiB blocks, hence size / 2: an 8
  // MiB row of 16,384 sectors is formatted as 8,192 blocks. -F 16 forces FAT16 and -s 2 gives two
  // sectors per cluster.
  const auto format = [&](std::size_t i, const char* label) {
    run_ok(format_text("mkfs.fat -F 16 -s 2 -n {} --offset={} {} {} >/dev/null 2>&1", label, disk.rows[i].first,
                       shell_quote(disk.path.string()), disk.rows[i].second / 2));
  };
  // Rows 0 and 3 are the two type-6 partitions; row 2 is the extended container and is never
  // formatted. With format_first false, row 0 keeps its type but no boot record.
  if (format_first) format(0, "FIRST");
  format(3, "LOGICAL");
  return disk;
}

// The volume at a row, copied out on its own, for fsck.fat.
std::filesystem::path extract(const TempDir& dir, const MbrDisk& disk, std::size_t i) {
  // dd copies exactly the row's sectors into part<i>.img, so fsck.fat reads the volume as a
  // standalone image with no partition table in front of it.
  const std::filesystem::path out = dir / format_text("part{}.img", i);
  run_ok(format_text("dd if={} of={} bs=512 skip={} count={} status=none", shell_quote(disk.path.string()),
                     shell_quote(out.string()), disk.rows[i].first, disk.rows[i].second));
  return out;
}

// A 4 MiB image that is all zeros reads as Blank: no content evidence, no schema, and no regions,
// volumes or filesystems.
TEST(InspectionReport, BlankImageOfABlockDrive) {
  TempDir dir;
  make_sparse(dir / "blank.img", 4u << 20);
  SessionPools pools;
  PooledMedium* m = load_as(pools, dir / "blank.img", "mbr-block-hd");
  ASSERT_TRUE(m);
  const DiskReport r = inspect_ok(*m);
  EXPECT_EQ(r.device.id, 1u);
  EXPECT_EQ(r.device.image_format, "raw");
  EXPECT_EQ(r.device.article, "logical-block-512");
  EXPECT_EQ(r.device.device_type, std::optional<std::string>("mbr-block-hd"));
  EXPECT_EQ(r.device.length_bytes, 4u << 20);
  EXPECT_EQ(r.device.authoritative_layer, "block");
  EXPECT_EQ(r.device.active_layer, "block");
  EXPECT_EQ(r.content, ContentOutcome::Blank);
  EXPECT_FALSE(r.content_evidence);
  EXPECT_FALSE(r.partition_schema);
  EXPECT_TRUE(r.regions.empty());
  EXPECT_TRUE(r.volumes.empty());
  EXPECT_TRUE(r.filesystems.empty());
}

// mformat -C creates the image and -f 1440 sizes it at 1,440 KiB. The report's geometry and
// cluster facts are compared with fsck.fat's reading of the same file.
TEST(InspectionReport, MtoolsFloppyIsOneWholeDeviceFat12Volume) {
  if (!have_tool("mformat") || !have_tool("fsck.fat")) GTEST_SKIP() << "mtools or dosfstools missing";
  TempDir dir;
  const auto path = dir / "fd.img";
  run_ok("mformat -C -i " + shell_quote(path.string()) + " -f 1440 -v FLOPPY ::");
  const FsckFacts want = fsck_facts(path);
  SessionPools pools;
  PooledMedium* m = load_as(pools, path, "pc-3.5-hd");
  ASSERT_TRUE(m);
  const DiskReport r = inspect_ok(*m);
  EXPECT_EQ(r.device.article, "flexible-3.5-hd");
  EXPECT_EQ(r.device.device_type, std::optional<std::string>("pc-3.5-hd"));
  EXPECT_EQ(r.content, ContentOutcome::DirectVolume);
  EXPECT_FALSE(r.partition_schema);
  EXPECT_TRUE(r.regions.empty());
  ASSERT_EQ(r.volumes.size(), 1u);
  const VolumeInfo& v = r.volumes[0];
  // The whole device is the volume, so it takes the bare volume id, has no origin regions and
  // starts at byte 0.
  EXPECT_EQ(v.id, kVolume);
  EXPECT_FALSE(v.origin_regions);
  EXPECT_EQ(v.start_bytes, 0u);
  // 1,440 × 1,024 = 1,474,560 bytes.
  EXPECT_EQ(v.length_bytes, 1474560u);
  EXPECT_EQ(v.evidence, std::vector<std::string>{
                            "sector 0 is a filesystem boot record, so the whole device composes as one volume"});
  ASSERT_EQ(r.filesystems.size(), 1u);
  const FilesystemInfo& f = r.filesystems[0];
  EXPECT_EQ(f.id, kFilesystem);
  EXPECT_EQ(f.volume, kVolume);
  EXPECT_EQ(f.kind, std::optional<std::string>("FAT12"));
  ASSERT_TRUE(f.label);
  EXPECT_EQ(f.label->name, std::optional<std::string>("FLOPPY"));
  EXPECT_EQ(f.cluster_bytes, want.cluster_bytes);
  EXPECT_EQ(f.cluster_count, want.clusters);
  EXPECT_EQ(f.sectors_per_track, std::optional<std::uint16_t>(want.sectors_per_track));
  EXPECT_EQ(f.heads, std::optional<std::uint16_t>(want.heads));
  // 1,474,560 / 512 = 2,880 sectors, which is 80 cylinders × 2 heads × 18 sectors per track.
  EXPECT_EQ(f.cylinders, std::optional<std::uint64_t>(80));
  EXPECT_EQ(f.evidence, std::vector<std::string>{"a FAT boot record recognized at the volume's first sector"});
  EXPECT_TRUE(f.issues.empty());
  EXPECT_EQ(report_filesystem_on(r, kVolume), &r.filesystems[0]);
  EXPECT_EQ(readable_filesystem_volume_count(r), 1u);
}

// One disk holds every case: FAT16 primaries and logicals that compose into volumes, a foreign
// primary that stays a region only, and an extended entry that is structure.
TEST(InspectionReport, MbrDiskKeepsTheForeignRegionAndComposesTheFatOnes) {
  if (!have_tool("sfdisk") || !have_tool("mkfs.fat") || !have_tool("fsck.fat"))
    GTEST_SKIP() << "fdisk or dosfstools missing";
  TempDir dir;
  const MbrDisk disk = make_mbr_disk(dir);
  ASSERT_EQ(disk.rows.size(), 4u);
  SessionPools pools;
  PooledMedium* m = load_as(pools, disk.path, "mbr-block-hd");
  ASSERT_TRUE(m);
  const DiskReport r = inspect_ok(*m);
  EXPECT_EQ(r.content, ContentOutcome::Schema);
  ASSERT_TRUE(r.partition_schema);
  EXPECT_EQ(r.partition_schema->kind, "mbr");
  // The schema's evidence is the same text the pool recorded when it loaded the partitions.
  EXPECT_EQ(r.partition_schema->evidence, m->partitions.scheme_evidence);
  EXPECT_TRUE(r.partition_schema->issues.empty());

  // Every declared row keeps its place, the foreign and the structural ones included.
  struct Want {
    std::uint32_t number;
    const char* placement;
    PartitionRole role;
    std::uint8_t type;
    bool claimed;
    bool issue;
  };
  // One entry per sfdisk row in table order. Only the 0x83 primary is unclaimed and carries an
  // issue; the extended entry is claimed as Structure.
  const Want want[] = {{1, "primary", PartitionRole::Data, 0x06, true, false},
                       {2, "primary", PartitionRole::Data, 0x83, false, true},
                       {3, "primary", PartitionRole::Structure, 0x05, true, false},
                       {4, "logical", PartitionRole::Data, 0x06, true, false}};
  ASSERT_EQ(r.regions.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const RegionInfo& g = r.regions[i];
    EXPECT_EQ(g.id, kRegion + want[i].number);
    EXPECT_EQ(g.declared_number, want[i].number);
    EXPECT_EQ(g.declared_placement, want[i].placement);
    EXPECT_EQ(g.role, want[i].role);
    EXPECT_EQ(g.declared_type, want[i].type);
    EXPECT_FALSE(g.declared_type_reading.empty());
    EXPECT_EQ(g.claimed, want[i].claimed);
    EXPECT_EQ(g.issue.has_value(), want[i].issue);
    // sfdisk rows are in 512-byte sectors and the report is in bytes, hence × 512.
    EXPECT_EQ(g.start_bytes, disk.rows[i].first * 512);
    EXPECT_EQ(g.length_bytes, disk.rows[i].second * 512);
  }
  EXPECT_EQ(r.regions[1].issue->category, ErrorCategory::Unsupported);
  // The foreign region's issue, as displayed, names its declared type.
  EXPECT_NE(display_error(*r.regions[1].issue).find("0x83"), std::string::npos);

  // Volumes only over the FAT rows, each naming the one region it composes.
  ASSERT_EQ(r.volumes.size(), 2u);
  // The FAT volumes sit at rows 0 and 3, which are partitions 1 and 4, so their volumes are
  // kVolume + 1 and + 4 and their filesystems kFilesystem + 1 and + 4.
  const std::size_t fat_rows[] = {0, 3};
  const char* labels[] = {"FIRST", "LOGICAL"};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::size_t row = fat_rows[k];
    const std::uint32_t number = static_cast<std::uint32_t>(row + 1);
    const VolumeInfo& v = r.volumes[k];
    EXPECT_EQ(v.id, kVolume + number);
    EXPECT_EQ(v.origin_regions, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{kRegion + number}));
    EXPECT_EQ(v.start_bytes, disk.rows[row].first * 512);
    EXPECT_EQ(v.length_bytes, disk.rows[row].second * 512);
    EXPECT_EQ(v.evidence, std::vector<std::string>{format_text(
                              "direct composition of one data region declared at partition {}", number)});
    EXPECT_EQ(report_volume(r, v.id), &v);
    const FilesystemInfo& f = r.filesystems[k];
    EXPECT_EQ(f.id, kFilesystem + number);
    EXPECT_EQ(f.volume, v.id);
    EXPECT_EQ(f.kind, std::optional<std::string>("FAT16"));
    ASSERT_TRUE(f.label);
    EXPECT_EQ(f.label->name, std::optional<std::string>(labels[k]));
    // Each volume is cut out with dd so fsck.fat can read it on its own, without the rest of the
    // disk around it.
    const FsckFacts facts = fsck_facts(extract(dir, disk, row));
    EXPECT_EQ(f.cluster_bytes, facts.cluster_bytes);
    EXPECT_EQ(f.cluster_count, facts.clusters);
    EXPECT_EQ(f.sectors_per_track, std::optional<std::uint16_t>(facts.sectors_per_track));
    EXPECT_EQ(f.heads, std::optional<std::uint16_t>(facts.heads));
  }
  EXPECT_EQ(readable_filesystem_volume_count(r), 2u);
  // Partition 2 has a region but no volume and no filesystem, and no region is numbered 5.
  EXPECT_EQ(report_region(r, kRegion + 2), &r.regions[1]);
  EXPECT_EQ(report_region(r, kRegion + 5), nullptr);
  EXPECT_EQ(report_volume(r, kVolume + 2), nullptr);
  EXPECT_EQ(report_filesystem_on(r, kVolume + 2), nullptr);

  // Another open of the unchanged layout answers the same identities.
  SessionPools again;
  PooledMedium* second = load_as(again, disk.path, "mbr-block-hd");
  ASSERT_TRUE(second);
  const DiskReport r2 = inspect_ok(*second);
  ASSERT_EQ(r2.regions.size(), r.regions.size());
  ASSERT_EQ(r2.volumes.size(), r.volumes.size());
  ASSERT_EQ(r2.filesystems.size(), r.filesystems.size());
  for (std::size_t i = 0; i < r.regions.size(); ++i) EXPECT_EQ(r2.regions[i].id, r.regions[i].id);
  for (std::size_t i = 0; i < r.volumes.size(); ++i) EXPECT_EQ(r2.volumes[i].id, r.volumes[i].id);
  for (std::size_t i = 0; i < r.filesystems.size(); ++i) EXPECT_EQ(r2.filesystems[i].id, r.filesystems[i].id);
}

// The first partition is left unformatted. Its type-6 row still composes a volume, but recognizing
// a filesystem on it fails with one InvalidImage issue named "fat", and every fact of that
// filesystem stays empty.
TEST(InspectionReport, UnformattedFatPartitionStandsWithARefusedRecognition) {
  if (!have_tool("sfdisk") || !have_tool("mkfs.fat")) GTEST_SKIP() << "fdisk or dosfstools missing";
  TempDir dir;
  const MbrDisk disk = make_mbr_disk(dir, /*format_first=*/false);
  ASSERT_EQ(disk.rows.size(), 4u);
  SessionPools pools;
  PooledMedium* m = load_as(pools, disk.path, "mbr-block-hd");
  ASSERT_TRUE(m);
  const DiskReport r = inspect_ok(*m);
  ASSERT_EQ(r.volumes.size(), 2u);
  ASSERT_EQ(r.filesystems.size(), 2u);
  const FilesystemInfo& refused = r.filesystems[0];
  EXPECT_EQ(refused.volume, kVolume + 1);
  EXPECT_EQ(refused.id, kFilesystem + 1);
  EXPECT_FALSE(refused.kind);
  EXPECT_FALSE(refused.label);
  EXPECT_FALSE(refused.cluster_bytes);
  EXPECT_FALSE(refused.cluster_count);
  EXPECT_FALSE(refused.sectors_per_track);
  EXPECT_FALSE(refused.heads);
  EXPECT_FALSE(refused.cylinders);
  EXPECT_TRUE(refused.evidence.empty());
  ASSERT_EQ(refused.issues.size(), 1u);
  EXPECT_EQ(refused.issues[0].variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(refused.issues[0].name, "fat");
  // The recognition after it is unaffected.
  EXPECT_EQ(r.filesystems[1].kind, std::optional<std::string>("FAT16"));
  EXPECT_EQ(r.volumes.size(), 2u);
  // Two volumes, but only the second holds a filesystem that was recognized and counts as
  // readable.
  EXPECT_EQ(readable_filesystem_volume_count(r), 1u);
}

// Sector 0 is filled with i * 7 + 1 modulo 256 and the rest of the image is zero. Sector 0 is
// therefore not blank, and its bytes 510 and 511 are 0xF3 and 0xFA, not a boot signature.
TEST(InspectionReport, ContentOutcomesOfSectorZero) {
  TempDir dir;
  // Data and no boot signature: no adapter claims it, and the report says so rather than refusing.
  std::vector<std::uint8_t> bytes(1u << 20, 0);
  for (std::size_t i = 0; i < 512; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  kvtest::write_file(dir / "data.img", bytes);
  SessionPools pools;
  PooledMedium* m = load_as(pools, dir / "data.img", "mbr-block-hd");
  ASSERT_TRUE(m);
  const DiskReport r = inspect_ok(*m);
  EXPECT_EQ(r.content, ContentOutcome::UnknownNonblank);
  ASSERT_TRUE(r.content_evidence);
  // The content evidence is the pool's own content_reason, passed through unchanged.
  EXPECT_EQ(*r.content_evidence, m->partitions.content_reason);
  EXPECT_FALSE(r.content_evidence->empty());
  EXPECT_FALSE(r.partition_schema);
  EXPECT_TRUE(r.regions.empty() && r.volumes.empty() && r.filesystems.empty());
}

// The floppy is loaded writable so a write can be buffered without reaching the file.
TEST(InspectionReport, ReadsThroughTheCacheAndRefusesAPoisonedMedium) {
  if (!have_tool("mformat")) GTEST_SKIP() << "mtools missing";
  TempDir dir;
  const auto path = dir / "fd.img";
  run_ok("mformat -C -i " + shell_quote(path.string()) + " -f 1440 -v FLOPPY ::");
  SessionPools pools;
  PooledMedium* m = load_as(pools, path, "pc-3.5-hd", /*writable=*/true);
  ASSERT_TRUE(m);
  // An uncommitted write that zeroes the boot sector: the volume the pool composed stands, and
  // its recognition now meets the buffered bytes, not the file's.
  const std::vector<std::uint8_t> zeros(512, 0);
  // The write zeroes sector 0 in the medium's buffer. Inspection reads the buffered bytes, so the
  // FAT boot record is gone while the composed volume stays.
  ASSERT_TRUE(content_write_at(m->medium, 0, zeros));
  DiskReport r = inspect_ok(*m);
  ASSERT_EQ(r.filesystems.size(), 1u);
  EXPECT_FALSE(r.filesystems[0].kind);
  EXPECT_EQ(r.filesystems[0].issues.size(), 1u);
  // Rollback drops the buffered write, and the next inspection reads the file's FAT12 boot record
  // again.
  ASSERT_TRUE(medium_rollback(m->medium));
  r = inspect_ok(*m);
  EXPECT_EQ(r.filesystems[0].kind, std::optional<std::string>("FAT12"));
  // Nothing the report did was a write.
  EXPECT_FALSE(medium_is_modified(m->medium));

  // Poisoning the DiskMedium makes medium_inspect refuse with an Io error whose reason is the
  // poison text, word for word.
  std::get<DiskMedium>(m->medium).poison = "a commit failed partway; the image's state is unknown";
  const Result<DiskReport> refused = medium_inspect(*m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Io);
  EXPECT_EQ(refused.error().reason, "a commit failed partway; the image's state is unknown");
}

// Archive, flux and authored media are each refused by inspect. rfind(text, 0) == 0 checks that
// the reason begins with the given text.
TEST(InspectionReport, OtherKindsAreRefusedNamingTheVerb) {
  PooledMedium archive;
  ArchiveMedium a;
  a.opened.archive.name = "/media/disks.zip";
  archive.medium = std::move(a);
  const Result<DiskReport> r1 = medium_inspect(archive);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(r1.error().reason.rfind("'inspect' addresses a space and '/media/disks.zip' holds an archive medium", 0), 0u);

  PooledMedium flux;
  FluxMediumRecord f;
  f.format_spelling = "p64";
  flux.medium = std::move(f);
  const Result<DiskReport> r2 = medium_inspect(flux);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(r2.error().name, "p64");
  EXPECT_EQ(r2.error().reason.rfind("'inspect' addresses a byte plane and this flux medium (loaded from a declared "
                                    "collection) holds a flux medium",
                                    0),
            0u);

  PooledMedium authored;
  AuthoredMedium am;
  // The article is copied from the kind record, so the medium matches its kind, and the expected
  // message names that kind.
  am.kind = &authored_kind_record(AuthoredKindCode::Flexible35Hd);
  am.article = am.kind->article;
  authored.medium = std::move(am);
  const Result<DiskReport> r3 = medium_inspect(authored);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(r3.error().reason.rfind(format_text("'inspect' reads a medium the way an image format presents it — the "
                                                "container it is, the layout recorded on it, the namespace above that "
                                                "— and this authored medium (a {}) has none of them",
                                                authored_kind_record(AuthoredKindCode::Flexible35Hd).name),
                                    0),
            0u);
}

}  // namespace
