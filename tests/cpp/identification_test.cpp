// The identification report: the layers and evidence lines for artifacts no adapter claims, for
// H8D images with and without an HDOS volume, a refused H8D, a source that fails partway, and
// the same reading through a discovery and a loaded medium, with `modified` following the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/checked.hpp"
#include "image/h8d.hpp"
#include "open/identification.hpp"
#include "image/raw_image.hpp"
#include "session/medium_verbs.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::TempDir;

namespace {

using Lines = std::vector<std::string>;

// A ProbeSource over bytes that can be told to fail every read from some offset on.
class BytesSource final : public ProbeSource {
 public:
  // With the default `fail_from` of all ones, no read ever fails on that account.
  explicit BytesSource(std::vector<std::uint8_t> bytes, std::uint64_t fail_from = ~std::uint64_t{0})
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // The bounds check comes first, so a read past the end reports that, even when it also crosses
    // `fail_from`.
    if (!span_within(offset, buffer.size(), bytes_.size()))
      return fail_io(ErrorCategory::Io, "read past end of image");
    // A read fails when it ends past `fail_from`. With 512, reading bytes 0–511 succeeds and
    // reading bytes 0–512 fails; with 0, every non-empty read fails.
    if (offset + buffer.size() > fail_from_) return fail_io(ErrorCategory::Io, "the drive stopped answering");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t fail_from_;
};

// A 102,400-byte image whose only content is the HDOS marker in its boot sector.
std::vector<std::uint8_t> hdos_image() {
  std::vector<std::uint8_t> bytes(H8D_IMAGE_BYTES, 0);
  const char boot[] = "HDOS 3.0";
  // Copies the eight marker characters to offset 16, without the terminating NUL.
  std::memcpy(bytes.data() + 16, boot, sizeof boot - 1);
  return bytes;
}

// A filesystem layer that no adapter recognized: id "unknown", confidence 0, an empty size and an
// empty filesystem layout.
void expect_unknown_filesystem(const Layer& layer) {
  EXPECT_EQ(layer.kind, LayerKind::Filesystem);
  EXPECT_EQ(layer.id, "unknown");
  EXPECT_EQ(layer.name, "Unknown filesystem");
  EXPECT_FALSE(layer.known);
  EXPECT_EQ(layer.confidence, 0);
  EXPECT_EQ(layer.size, SizeInformation{});
  EXPECT_EQ(layer.layout, LayerLayout(FilesystemLayout{}));
}

// The H8D physical-media layer: 40 cylinders, 1 side, 10 sectors of 256 bytes.
void expect_h8d_media(const Layer& layer, std::uint64_t current) {
  // `current` is the source's own length and sits beside the fixed total of 102400 (40 × 1 × 10
  // sectors of 256 bytes, 400 in all), so a cut image still reports the full media.
  EXPECT_EQ(layer.kind, LayerKind::PhysicalMedia);
  EXPECT_EQ(layer.id, "flexible-5.25-hard-10");
  EXPECT_TRUE(layer.known);
  EXPECT_EQ(layer.confidence, 100);
  EXPECT_EQ(layer.size, (SizeInformation{current, 102400}));
  const DiskLayout want{"flexible-5.25-hard-10", 256, 40, 1, FixedSectorLayout{10}, 400};
  EXPECT_EQ(layer.layout, LayerLayout(PhysicalMediaLayout{want}));
}

// 70000 random bytes under a .img name are claimed by no adapter, so only an unknown image layer
// and an unknown filesystem layer come back. The image is sized by the source and has no expected
// total.
TEST(IdentificationReport, AnArtifactNoAdapterClaims) {
  BytesSource source(kvtest::random_bytes(70000, 3));
  // In these tests the report's `modified` matches the last argument: false here, true in the HDOS
  // test.
  const Identification id = identify_report(source, std::string("/disks/thing.img"), {}, 1, false);
  EXPECT_EQ(id.evidence, Lines{"no image-format signatures found"});
  ASSERT_EQ(id.layers.size(), 2u);
  const Layer& image = id.layers[0];
  EXPECT_EQ(image.kind, LayerKind::Unknown);
  EXPECT_EQ(image.id, "unknown");
  EXPECT_EQ(image.name, "Unknown image format");
  EXPECT_FALSE(image.known);
  EXPECT_EQ(image.confidence, 0);
  EXPECT_EQ(image.size, (SizeInformation{70000, std::nullopt}));
  EXPECT_EQ(image.layout, LayerLayout{});
  expect_unknown_filesystem(id.layers[1]);
  EXPECT_FALSE(id.modified);
}

TEST(IdentificationReport, H8dHoldingHdosNamesThreeLayers) {
  // With the extension the image is claimed at 100, without it by size alone at 80.
  struct Case {
    std::optional<std::string> name;
    std::uint8_t confidence;
    Lines claim_lines;
  };
  // The uppercase .H8D path still matches the '.h8d' extension. Without a name only the size
  // claims the image, at confidence 80 instead of 100.
  const Case cases[] = {
      {std::string("/disks/sys.H8D"), 100, {"matched expected size of 102400 bytes", "matched file extension '.h8d'"}},
      {std::nullopt, 80, {"matched expected size of 102400 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("no name"));
    BytesSource source(hdos_image());
    const Identification id = identify_report(source, c.name, {}, 1, true);
    Lines want = c.claim_lines;
    // After the claim lines, the evidence follows the layers downward: image format, device,
    // marker, filesystem.
    for (const char* line : {"image format 'h8d' declares authoritative CHS layer", "device 1 has active CHS layer",
                             "found ASCII marker 'HDOS'", "filesystem 'hdos' is a decoded view of device 1"})
      want.push_back(line);
    EXPECT_EQ(id.evidence, want);
    EXPECT_TRUE(id.modified);
    ASSERT_EQ(id.layers.size(), 3u);
    const Layer& image = id.layers[0];
    EXPECT_EQ(image.kind, LayerKind::Image);
    EXPECT_EQ(image.id, "h8d");
    EXPECT_EQ(image.name, "Heathkit H8 H17 disk image");
    EXPECT_EQ(image.confidence, c.confidence);
    EXPECT_TRUE(image.known);
    EXPECT_EQ(image.size, (SizeInformation{102400, 102400}));
    EXPECT_EQ(image.layout, LayerLayout(ImageLayout{0, 102400}));
    expect_h8d_media(id.layers[1], 102400);
    const Layer& fs = id.layers[2];
    EXPECT_EQ(fs.kind, LayerKind::Filesystem);
    EXPECT_EQ(fs.id, "hdos");
    EXPECT_EQ(fs.name, "Heath Disk Operating System");
    EXPECT_TRUE(fs.known);
    EXPECT_EQ(fs.confidence, 80);
    EXPECT_EQ(fs.size, (SizeInformation{102400, 102400}));
    EXPECT_EQ(fs.layout, LayerLayout(FilesystemLayout{0, 102400}));
  }
}

TEST(IdentificationReport, H8dWithoutAFilesystemAndARefusedH8d) {
  // A full-size image of zeros has no HDOS marker. The media layer stands, but the filesystem is
  // unknown and the last evidence line says why.
  BytesSource blank(std::vector<std::uint8_t>(H8D_IMAGE_BYTES, 0));
  const Identification none = identify_report(blank, std::string("blank.h8d"), {}, 1, false);
  ASSERT_EQ(none.layers.size(), 3u);
  EXPECT_EQ(none.layers[0].id, "h8d");
  expect_unknown_filesystem(none.layers[2]);
  ASSERT_FALSE(none.evidence.empty());
  EXPECT_EQ(none.evidence.back(), "no filesystem signatures found");

  // Named h8d but of the wrong size: the refusal wins, and no identify runs.
  BytesSource cut(std::vector<std::uint8_t>(4096, 0));
  // At 4096 bytes but named .h8d, the extension match still builds all three layers. The image
  // gets confidence 20, with the source's 4096 bytes beside the expected 102400.
  const Identification refused = identify_report(cut, std::string("cut.h8d"), {}, 1, false);
  EXPECT_EQ(refused.evidence,
            (Lines{"matched file extension '.h8d'", "recognized 'h8d' but refused it: expected 102400 bytes, found 4096"}));
  ASSERT_EQ(refused.layers.size(), 3u);
  EXPECT_EQ(refused.layers[0].kind, LayerKind::Image);
  EXPECT_EQ(refused.layers[0].confidence, 20);
  EXPECT_EQ(refused.layers[0].size, (SizeInformation{4096, 102400}));
  expect_h8d_media(refused.layers[1], 4096);
  expect_unknown_filesystem(refused.layers[2]);
}

TEST(IdentificationReport, FailuresBecomeEvidenceLines) {
  // Reads past the head fail: the claim stands on size and name, and the walk's failure is a line.
  BytesSource failing(hdos_image(), 512);
  const Identification walked = identify_report(failing, std::string("d.h8d"), {}, 7, false);
  ASSERT_EQ(walked.layers.size(), 3u);
  expect_unknown_filesystem(walked.layers[2]);
  ASSERT_FALSE(walked.evidence.empty());
  EXPECT_EQ(walked.evidence.back(), "h8d contents not walked: the drive stopped answering");
  // The device index passed in, 7, appears in the evidence.
  EXPECT_NE(std::find(walked.evidence.begin(), walked.evidence.end(), "device 7 has active CHS layer"),
            walked.evidence.end());

  // Not even the head reads: it is judged empty, and the report still answers.
  BytesSource dead(kvtest::random_bytes(5000, 9), 0);
  // With fail_from 0 nothing reads and no name is given, yet the image layer still takes its
  // current size, 5000, from `len`.
  const Identification unread = identify_report(dead, std::nullopt, {}, 1, false);
  EXPECT_EQ(unread.evidence, Lines{"no image-format signatures found"});
  ASSERT_EQ(unread.layers.size(), 2u);
  EXPECT_EQ(unread.layers[0].size.current_bytes, std::optional<std::uint64_t>(5000));
}

TEST(IdentificationReport, OuterArchiveLayersComeFirst) {
  Layer zip;
  zip.kind = LayerKind::Archive;
  zip.id = "zip";
  zip.name = "ZIP archive";
  zip.known = true;
  zip.confidence = 100;
  zip.size = SizeInformation{30000, std::nullopt};
  // The archive layout records the member's offset and size, the member's path and the archive's
  // own path.
  zip.layout = ArchiveLayout{20000, 102400, "games/sys.h8d", std::string("/media/h8.zip")};
  Layer unnamed = zip;
  // A copy without the archive path, to check the wording used for a source with no name.
  std::get<ArchiveLayout>(unnamed.layout).path.reset();
  const Layer outer[] = {zip, unnamed};

  BytesSource source(hdos_image());
  const Identification id = identify_report(source, std::string("games/sys.h8d"), outer, 1, false);
  ASSERT_GE(id.evidence.size(), 2u);
  // Each outer layer adds one evidence line, in the order given, before the image's own lines; the
  // one without a path is called "this medium".
  EXPECT_EQ(id.evidence[0], "loaded 'games/sys.h8d' from zip archive '/media/h8.zip'");
  EXPECT_EQ(id.evidence[1],
            "loaded 'games/sys.h8d' from zip archive this medium (its source handle has no recoverable name)");
  EXPECT_EQ(id.evidence[2], "matched expected size of 102400 bytes");
  // The outer layers come back unchanged ahead of the image, media and filesystem layers, so hdos
  // moves from index 2 to index 4.
  ASSERT_EQ(id.layers.size(), 5u);
  EXPECT_EQ(id.layers[0], zip);
  EXPECT_EQ(id.layers[1], unnamed);
  EXPECT_EQ(id.layers[2].id, "h8d");
  EXPECT_EQ(id.layers[4].id, "hdos");
}

TEST(IdentificationReport, PhysicalMediaOfAFormatWithoutGeometry) {
  // The raw adapter declares no geometry. Only the 512-byte block size shows in the id and name,
  // every count is absent and the sector layout is unknown.
  const Layer layer = physical_media_layer(raw_adapter().descriptor(), 1474560);
  EXPECT_EQ(layer.id, "logical-block-512");
  EXPECT_EQ(layer.name, "512-byte logical-block medium");
  EXPECT_EQ(layer.size, (SizeInformation{1474560, std::nullopt}));
  const DiskLayout want{"logical-block-512", std::nullopt, std::nullopt, std::nullopt, UnknownSectorLayout{},
                        std::nullopt};
  EXPECT_EQ(layer.layout, LayerLayout(PhysicalMediaLayout{want}));
  EXPECT_STREQ(layer_layout_kind_spelling(layer.layout), "physical-media");
  EXPECT_STREQ(sector_layout_spelling(want.sector_layout), "unknown");
}

TEST(IdentificationReport, DiscoveryAndLoadedMediumAgreeAndModifiedFollowsTheCache) {
  TempDir dir;
  const auto path = dir / "sys.h8d";
  kvtest::write_file(path, hdos_image());

  // Discovers the file on disk and identifies it before any medium is loaded. The loaded medium
  // must then give the same layers and evidence.
  Result<Discovery> found = discover_media(path.string(), true);
  ASSERT_TRUE(found) << display_error(found.error());
  const Identification before = discovery_identify(*found);
  EXPECT_FALSE(before.modified);
  ASSERT_EQ(before.layers.size(), 3u);
  EXPECT_EQ(before.layers[2].id, "hdos");

  SessionPools pools;
  // `found` is moved into the pool, so `before` is the only report taken from the discovery
  // itself.
  Result<PooledMedium*> loaded = load_discovery(pools, std::move(*found));
  ASSERT_TRUE(loaded) << display_error(loaded.error());
  PooledMedium& m = **loaded;
  const Identification clean = medium_identify(m);
  EXPECT_EQ(clean.layers, before.layers);
  EXPECT_EQ(clean.evidence, before.evidence);
  EXPECT_FALSE(clean.modified);

  // An uncommitted write: the report reads the artifact's own bytes, and says the medium holds more.
  const std::vector<std::uint8_t> sector(256, 0x5A);
  // Writes 256 bytes to cylinder 3, head 0, sector 1 without committing. The layers stay those of
  // the file on disk, and only `modified` turns true.
  ASSERT_TRUE(medium_write_sector(m, 3, 0, 1, sector));
  const Identification dirty = medium_identify(m);
  EXPECT_TRUE(dirty.modified);
  EXPECT_EQ(dirty.layers, before.layers);
  // The rollback drops the pending write, so `modified` is false again.
  ASSERT_TRUE(medium_rollback(m.medium));
  EXPECT_FALSE(medium_identify(m).modified);
}

TEST(IdentificationReport, KindsThatAnswerFromTheirRecords) {
  // An index of three entries in a 4242-byte 7z archive.
  class Index final : public ArchiveReader {
   public:
    // A reader of a 4242-byte 7z archive with three default entries. Opening or gathering members
    // returns empty results, because only the index is read here.
    const ArchiveFormatInfo& info() const override { return sevenzip_format_info(); }
    std::uint64_t size() const override { return 4242; }
    std::span<const ArchiveEntry> entries() const override { return entries_; }
    Result<MemberSpan> open_member(std::size_t) const override { return MemberSpan{}; }
    Result<std::vector<MemberSpan>> gather_members(std::span<const std::size_t>) const override { return {}; }

   private:
    std::vector<ArchiveEntry> entries_{3};
  };
  ArchiveMedium archive;
  archive.opened.archive.reader = std::make_shared<Index>();
  const Identification a = archive_identification(archive);
  // The evidence takes the entry count from the reader.
  EXPECT_EQ(a.evidence, std::vector<std::string>{"read the 7z archive index: 3 entries"});
  ASSERT_EQ(a.layers.size(), 1u);
  EXPECT_EQ(a.layers[0].kind, LayerKind::Archive);
  EXPECT_EQ(a.layers[0].id, "7z");
  EXPECT_EQ(a.layers[0].name, "7z archive");
  EXPECT_EQ(a.layers[0].confidence, 100);
  EXPECT_TRUE(a.layers[0].known);
  EXPECT_EQ(a.layers[0].size, (SizeInformation{4242, std::nullopt}));
  EXPECT_EQ(a.layers[0].layout, LayerLayout{});
  EXPECT_FALSE(a.modified);

  PooledMedium flux;
  FluxMediumRecord f;
  f.format_spelling = "mfi";
  f.format_name = "MAME floppy image";
  f.source_size = 999;
  // Device index 5 selects the flexible-3.5-hd physical layer below the image layer.
  f.device_index = 5;  // pc-3.5-hd
  f.evidence = {"read 160 tracks"};
  flux.medium = std::move(f);
  const Identification fx = medium_identify(flux);
  ASSERT_EQ(fx.layers.size(), 2u);
  EXPECT_EQ(fx.layers[0].kind, LayerKind::Image);
  EXPECT_EQ(fx.layers[0].id, "mfi");
  EXPECT_EQ(fx.layers[0].name, "MAME floppy image");
  EXPECT_EQ(fx.layers[0].size, (SizeInformation{999, std::nullopt}));
  EXPECT_EQ(fx.layers[0].layout, LayerLayout{});
  EXPECT_EQ(fx.layers[1].kind, LayerKind::PhysicalMedia);
  EXPECT_EQ(fx.layers[1].id, "flexible-3.5-hd");
  // Only the image layer carries a size, the source's 999 bytes as its current size; the media
  // layer's size stays empty.
  EXPECT_EQ(fx.layers[1].size, SizeInformation{});
  EXPECT_EQ(fx.layers[1].layout, LayerLayout(PhysicalMediaLayout{}));
  // The record's evidence lines are passed through unchanged.
  EXPECT_EQ(fx.evidence, Lines{"read 160 tracks"});
  EXPECT_FALSE(fx.modified);

  // An authored medium without content gives one physical-media layer named by its article, with
  // no size, and the caller's assurance lines as its evidence.
  AuthoredMedium blank;
  blank.kind = &authored_kind_record(AuthoredKindCode::Flexible525Hd);
  blank.article = blank.kind->article;
  blank.assurance.evidence = {"authored whole by the caller"};
  const Identification au = authored_identification(blank);
  ASSERT_EQ(au.layers.size(), 1u);
  EXPECT_EQ(au.layers[0].kind, LayerKind::PhysicalMedia);
  EXPECT_EQ(au.layers[0].id, "flexible-5.25-hd");
  EXPECT_EQ(au.layers[0].name, blank.article->name);
  EXPECT_EQ(au.layers[0].size, SizeInformation{});
  EXPECT_EQ(au.layers[0].layout, LayerLayout(PhysicalMediaLayout{}));
  EXPECT_EQ(au.evidence, blank.assurance.evidence);
  EXPECT_FALSE(au.modified);

  // With content, its size is the current size and the cache decides `modified`.
  AuthoredMedium chs;
  chs.kind = &authored_kind_record(AuthoredKindCode::ChsDisk);
  chs.article = chs.kind->article;
  // With content, the layer's current size is `content_size`, 8192, with no expected total.
  chs.content_size = 8192;
  chs.storage = std::make_unique<kvtest::MemoryDevice>(std::vector<std::uint8_t>(8192, 0));
  chs.cache = std::make_unique<SessionCache>(1, false);
  EXPECT_EQ(authored_identification(chs).layers[0].size, (SizeInformation{8192, std::nullopt}));
  EXPECT_FALSE(authored_identification(chs).modified);
  const std::vector<std::uint8_t> data(16, 1);
  // A 16-byte write held in the session cache is enough to turn `modified` true.
  ASSERT_TRUE(chs.cache->write(*chs.storage, 0, data));
  EXPECT_TRUE(authored_identification(chs).modified);
}

}  // namespace
