// ImageDisk artifacts built from the published layout decode to the sectors they were built
// from, in cylinder, head and sector-id order, with their holes, evidence and geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "catalog/format_registry.hpp"
#include "common/format_text.hpp"
#include "image/imd_adapter.hpp"
#include "image/imd_image.hpp"
#include "image/imd_parse.hpp"
#include "image/recognition.hpp"
#include "imd_test_image.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::ImdSectorSpec;
using kvtest::ImdTrackSpec;

// Tracks store their sectors in this id order, so decoding must sort them by id.
constexpr std::array<std::uint8_t, 9> kInterleave = {1, 6, 2, 7, 3, 8, 4, 9, 5};

// The content is what decoding must produce, and the artifact is its ImageDisk encoding.
struct Disk {
  std::vector<std::uint8_t> content;  // cylinder-major, head-minor, sectors by id
  std::vector<std::uint8_t> artifact;
};

// A 360 KB disk, its tracks stored out of order and its sectors interleaved, a third of its
// tracks with cylinder and head maps, some sectors uniform (so stored compressed), and the
// literal and compressed record types of every mark spread over it.
Disk disk_360k(std::uint64_t seed) {
  Disk d;
  d.content = kvtest::random_bytes(368640, seed);
  // Every fifth sector is filled with its own number truncated to a byte, so sector 260 becomes
  // all 0x04. These sectors are the uniform ones counted in the first test.
  for (std::size_t s = 0; s < 720; s += 5) std::fill_n(d.content.begin() + s * 512, 512, static_cast<std::uint8_t>(s));
  std::vector<ImdTrackSpec> tracks;
  for (int c = 0; c < 40; ++c)
    for (int h = 0; h < 2; ++h) {
      ImdTrackSpec t;
      t.cylinder = static_cast<std::uint8_t>(c);
      t.head = static_cast<std::uint8_t>(h);
      // Both maps are present on cylinders divisible by 3: 14 of 40 cylinders, so 28 of the 80
      // tracks.
      t.cylinder_map = t.head_map = c % 3 == 0;
      for (std::uint8_t id : kInterleave) {
        const std::size_t lba = (c * 2 + h) * 9 + id - 1;
        std::vector<std::uint8_t> bytes(d.content.begin() + lba * 512, d.content.begin() + (lba + 1) * 512);
        // The remainder of the sector number modulo 4 picks the record variant. The counts in the
        // first test treat remainders 1 and 3 as deleted-data, and 2 and 3 as data errors.
        t.sectors.push_back(kvtest::stored_sector(id, bytes, static_cast<int>(lba % 4)));
      }
      tracks.push_back(std::move(t));
    }
  std::mt19937_64 rng(seed);
  std::shuffle(tracks.begin(), tracks.end(), rng);
  // Both header lines must reappear, one per line, as evidence.
  d.artifact = kvtest::build_imd("IMD 1.18: 11/06/2024 10:00:00\r\nbuilt for a test\r\n", tracks);
  return d;
}

// On failure this records a non-fatal failure and returns an empty ImdDecoded, so later
// comparisons fail instead of dereferencing an error.
ImdDecoded decode(const std::vector<std::uint8_t>& artifact) {
  Result<ImdDecoded> decoded = parse_imd(artifact);
  EXPECT_TRUE(decoded) << display_error(decoded.error());
  return decoded ? std::move(*decoded) : ImdDecoded{};
}

TEST(ImdParse, AnInterleavedShuffledDiskDecodesToItsSectorsInOrder) {
  const Disk d = disk_360k(3);
  const ImdDecoded decoded = decode(d.artifact);
  EXPECT_EQ(decoded.extent.data, d.content);
  EXPECT_TRUE(decoded.extent.holes.empty());
  ASSERT_TRUE(decoded.geometry);
  EXPECT_EQ(*decoded.geometry, (DiskDescriptor{512, 40, 2, 9}));
  // These counts redo disk_360k's choices: 144 uniform sectors (every fifth of 720), 360 deleted
  // and 360 with errors.
  std::size_t uniform = 0, deleted = 0, errors = 0;
  for (std::size_t lba = 0; lba < 720; ++lba) {
    if (lba % 5 == 0) ++uniform;
    if (lba % 4 == 1 || lba % 4 == 3) ++deleted;
    if (lba % 4 >= 2) ++errors;
  }
  // The evidence order is: a summary, each header line, the recording modes, the geometry, then
  // the compressed, deleted and error counts.
  EXPECT_EQ(decoded.evidence,
            (std::vector<std::string>{
                "ImageDisk: 80 track(s), laid out in the sector order the recording states rather than the order the "
                "artifact stores them (D60)",
                "the artifact's own header states: IMD 1.18: 11/06/2024 10:00:00",
                "the artifact's own header states: built for a test",
                "recorded MFM, 250 kbps",
                "every track holds 9 sectors of 512 bytes, so the recording establishes 40 cylinder(s) of 2 head(s)",
                format_text("{} sector(s) were stored as one repeated byte rather than literally, which is an encoding "
                            "of the artifact and not of the recording",
                            uniform),
                format_text("{} sector(s) were recorded behind a deleted-data address mark; their bytes are served as "
                            "the artifact holds them",
                            deleted),
                format_text("{} sector(s) were recovered with a reported data error; their bytes are served as the "
                            "artifact holds them",
                            errors),
            }));
}

TEST(ImdParse, EveryRecordTypeDecodesAndIsCounted) {
  ImdTrackSpec t;
  t.size_code = 0;  // 128-byte sectors
  for (std::uint8_t type = 0; type <= 8; ++type) {
    // Ids run opposite to types: type 0 gets id 9 and type 8 gets id 1. Odd types carry 128 random
    // bytes seeded by their type, and even types carry only the fill 0xE5. Type 0 is never
    // recovered.
    ImdSectorSpec s{static_cast<std::uint8_t>(9 - type), type, {}, 0xE5};
    if (type % 2 == 1) s.data = kvtest::random_bytes(128, type);
    t.sectors.push_back(s);
  }
  const ImdDecoded decoded = decode(kvtest::build_imd("IMD 1.17", {t}));
  // Laid out by id: id 1 is type 8 ... id 9 is type 0, the never-recovered one.
  std::vector<std::uint8_t> expected;
  for (int id = 1; id <= 9; ++id) {
    const std::uint8_t type = static_cast<std::uint8_t>(9 - id);
    // The expected bytes are built in id order. The type-0 slot holds zeros, and every other even
    // type holds the fill.
    std::vector<std::uint8_t> bytes(128, type == 0 ? 0 : 0xE5);
    if (type % 2 == 1) bytes = kvtest::random_bytes(128, type);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(decoded.extent.data, expected);
  // The only hole is id 9's slot, 8 × 128 to 9 × 128, which is bytes 1024 to 1152.
  EXPECT_EQ(decoded.extent.holes, (std::vector<ImdHole>{{8 * 128, 9 * 128}}));
  const std::vector<std::string>& ev = decoded.evidence;
  // The eight lines are: summary, header, recording modes, geometry, then the compressed, deleted,
  // error and never-recovered counts.
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[1], "the artifact's own header states: IMD 1.17");
  EXPECT_EQ(ev[4].substr(0, 14), "4 sector(s) we");  // types 2, 4, 6, 8 compressed
  EXPECT_EQ(ev[5].substr(0, 14), "4 sector(s) we");  // 3, 4, 7, 8 deleted
  EXPECT_EQ(ev[6].substr(0, 14), "4 sector(s) we");  // 5 to 8 in error
  EXPECT_EQ(ev[7],
            "1 sector(s) were never recovered and the artifact says so; their extents hold nothing, and a read "
            "touching one is refused rather than answered with zeroes");
}

// A geometry is declared only when every cylinder-and-head pair of a full grid appears exactly
// once with equal sector counts and sizes. The last case shows that a mix of recording modes does
// not prevent it.
TEST(ImdParse, GeometryOnlyWhereTheTracksFillAGridOfEqualTracks) {
  // Defaults are size code 1 (128 << 1 = 256-byte sectors) and mode 5. Each sector is compressed
  // with fill 1.
  auto track = [](int c, int h, int count, std::uint8_t code = 1, std::uint8_t mode = 5) {
    ImdTrackSpec t;
    t.cylinder = static_cast<std::uint8_t>(c);
    t.head = static_cast<std::uint8_t>(h);
    t.size_code = code;
    t.mode = mode;
    for (int i = 1; i <= count; ++i) t.sectors.push_back(ImdSectorSpec{static_cast<std::uint8_t>(i), 2, {}, 1});
    return t;
  };
  const std::string none =
      "the tracks do not all hold the same sectors of the same size, so this recording has no single set of "
      "coordinates and declares none; its bytes and the filesystems above them read, and the sector verbs refuse "
      "rather than addressing it by a geometry it does not have";
  struct Case {
    const char* name;
    std::vector<ImdTrackSpec> tracks;
    std::optional<DiskDescriptor> geometry;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"one side", {track(0, 0, 5), track(1, 0, 5), track(2, 0, 5)}, DiskDescriptor{256, 3, 1, 5}, "recorded MFM, 250 kbps"},
      {"a count differs", {track(0, 0, 5), track(0, 1, 4)}, std::nullopt, "recorded MFM, 250 kbps"},
      {"a size differs", {track(0, 0, 5), track(0, 1, 5, 2)}, std::nullopt, "recorded MFM, 250 kbps"},
      {"a track missing", {track(0, 0, 5), track(0, 1, 5), track(1, 0, 5)}, std::nullopt, "recorded MFM, 250 kbps"},
      {"a track twice", {track(0, 0, 5), track(0, 0, 5)}, std::nullopt, "recorded MFM, 250 kbps"},
      {"FM track 0", {track(0, 0, 5, 1, 0), track(0, 1, 5, 1, 3), track(1, 0, 5, 1, 3), track(1, 1, 5, 1, 0)},
       DiskDescriptor{256, 2, 2, 5}, "recorded FM, 500 kbps and MFM, 500 kbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header "IMD " is trimmed to "IMD" in the evidence.
    const ImdDecoded decoded = decode(kvtest::build_imd("IMD ", c.tracks));
    EXPECT_EQ(decoded.geometry, c.geometry);
    ASSERT_GE(decoded.evidence.size(), 4u);
    EXPECT_EQ(decoded.evidence[1], "the artifact's own header states: IMD");
    EXPECT_EQ(decoded.evidence[2], c.recorded);
    if (!c.geometry) EXPECT_EQ(decoded.evidence[3], none);
    std::uint64_t sectors = 0;
    // Content length is the sum of sector count × (128 << size code) over every record. Duplicated
    // or incomplete grids still contribute all their bytes; for example, three tracks of 5 × 256
    // give 3840.
    for (const ImdTrackSpec& t : c.tracks) sectors += t.sectors.size() * (128u << t.size_code);
    EXPECT_EQ(decoded.extent.data.size(), sectors);
  }

  // Two records of the same track keep their storage order.
  ImdTrackSpec first = track(0, 0, 1), second = track(0, 0, 1);
  first.sectors[0].fill = 0x11;
  second.sectors[0].fill = 0x22;
  // The cylinder-1 record is stored first but lands last. The two cylinder-0 records take bytes 0
  // and 256 in storage order.
  const ImdDecoded twice = decode(kvtest::build_imd("IMD ", {track(1, 0, 1), first, second}));
  EXPECT_EQ(twice.extent.data[0], 0x11);
  EXPECT_EQ(twice.extent.data[256], 0x22);
}

TEST(ImdParse, HeaderLinesAreTrimmedAndBlankOnesSkipped) {
  ImdTrackSpec t;
  t.sectors = {ImdSectorSpec{1, 2, {}, 0}};
  // Leading and trailing whitespace is trimmed, including the multi-byte character after
  // "indented", and the whitespace-only line is dropped.
  const ImdDecoded decoded = decode(kvtest::build_imd("IMD 1.18: date\r\n   \r\n\t indented  \xE2\x80\x83\n", {t}));
  EXPECT_EQ(std::vector<std::string>(decoded.evidence.begin() + 1, decoded.evidence.begin() + 3),
            (std::vector<std::string>{"the artifact's own header states: IMD 1.18: date",
                                      "the artifact's own header states: indented"}));
  // Bytes that are not UTF-8 show as U+FFFD.
  const ImdDecoded odd = decode(kvtest::build_imd("IMD \xFF", {t}));
  EXPECT_EQ(odd.evidence[1], "the artifact's own header states: IMD \xEF\xBF\xBD");
}

TEST(ImdParse, RefusalsNameTheRecordAndTheValue) {
  // A valid track: cylinder 3, head 1, 128-byte sectors and both maps. It holds a literal sector
  // id 1 of sevens and a compressed sector id 2 with fill 9.
  auto good = [] {
    ImdTrackSpec t;
    t.cylinder = 3;
    t.head = 1;
    t.size_code = 0;
    t.cylinder_map = t.head_map = true;
    t.sectors = {ImdSectorSpec{1, 1, std::vector<std::uint8_t>(128, 7), 0}, ImdSectorSpec{2, 2, {}, 9}};
    return t;
  };
  const std::vector<std::uint8_t> one = kvtest::build_imd("IMD x", {good()});
  // The header "IMD x" is 5 bytes, and its 0x1A terminator makes 6.
  const std::size_t records = 6;  // "IMD x" and the 0x1A
  // Keeps the first `keep` bytes of the track record. The 5-byte header is followed by a 2-byte id
  // map, a 2-byte cylinder map, a 2-byte head map, the first type at 11, its data from 12 to 139,
  // the second type at 140 and its fill at 141. Each truncation stops inside the named part.
  auto truncated = [&](std::size_t keep) {
    return std::vector<std::uint8_t>(one.begin(), one.begin() + records + keep);
  };
  // The broken track follows a good one, so messages name track record 1, with records counted
  // from 0.
  auto with = [&](std::function<void(ImdTrackSpec&)> change) {
    ImdTrackSpec broken = good();
    change(broken);
    return kvtest::build_imd("IMD x", {good(), broken});
  };
  auto runs_past = [](const char* what) {
    return format_text("track record 0 runs past the end of the artifact while reading {}: the file is short of what "
                       "its own structure states",
                       what);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> artifact;
    std::string reason;
  };
  // The signature needs "IMD " with its blank, and the header needs a 0x1A terminator. A
  // terminator with nothing after it states no tracks.
  const std::vector<Case> cases = {
      {"no blank after IMD", {'I', 'M', 'D', 0x1A, 0, 0, 0, 1, 0, 1, 1}, "the artifact does not open with ImageDisk's own signature"},
      {"three bytes", {'I', 'M', 'D'}, "the artifact does not open with ImageDisk's own signature"},
      {"no 0x1A", {'I', 'M', 'D', ' ', '1'}, "the ASCII header is never terminated, so the track records have no stated beginning"},
      {"no tracks", {'I', 'M', 'D', ' ', 0x1A}, "the artifact states no tracks at all, so there is no recording to read"},
      {"header", truncated(4), runs_past("its header")},
      {"sector-id map", truncated(6), runs_past("its sector-id map")},
      {"cylinder map", truncated(8), runs_past("its cylinder map")},
      {"head map", truncated(10), runs_past("its head map")},
      {"type", truncated(11), runs_past("a sector record's type")},
      {"data", truncated(12 + 127), runs_past("a sector's data")},
      {"fill byte", truncated(12 + 128 + 1), runs_past("a compressed sector's fill byte")},
      {"mode 6", with([](ImdTrackSpec& t) { t.mode = 6; }),
       "track record 1 states the encoding mode 6, and ImageDisk defines 0 through 5"},
      {"size code 7", with([](ImdTrackSpec& t) { t.size_code = 7; }),
       "track record 1 states the sector-size code 7, and ImageDisk defines 0 through 6"},
      {"no sectors", with([](ImdTrackSpec& t) { t.sectors.clear(); }),
       "track record 1 states no sectors; an unformatted track is recorded by omitting it, not by declaring an empty "
       "one"},
      {"cylinder map", with([](ImdTrackSpec& t) { t.cylinder_map_bytes = {3, 4}; }),
       "track record 1 declares cylinder 3 and its cylinder map states 4 for one of its sectors; the two readings "
       "disagree and neither is preferred"},
      {"head map", with([](ImdTrackSpec& t) { t.head_map_bytes = {0, 1}; }),
       "track record 1 declares head 1 and its head map states 0 for one of its sectors; the two readings disagree "
       "and neither is preferred"},
      {"same id twice", with([](ImdTrackSpec& t) { t.sectors[1].id = 1; }),
       "track record 1 states the same sector id twice, so ordering its sectors by the identity they claim has no "
       "single answer"},
      {"type 9", with([](ImdTrackSpec& t) { t.sectors[1].type = 9; }),
       "a sector record opens with the type byte 9, and ImageDisk defines 0 through 8; nothing here reads a record "
       "whose encoding the format does not state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImdDecoded> decoded = parse_imd(c.artifact);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().variant, ErrorVariant::InvalidImage);
    EXPECT_EQ(decoded.error().category, ErrorCategory::InvalidImage);
    EXPECT_EQ(decoded.error().rule, nullptr);
    EXPECT_EQ(display_error(decoded.error()), "invalid imd disk image: " + c.reason);
  }
  // The untouched single-track artifact parses, so each refusal above comes from its one change.
  EXPECT_TRUE(parse_imd(one));
}

// Compressed records take two bytes for up to 8 KiB of content: the sum is refused past its
// bound before any content exists.
TEST(ImdParse, DecodedContentIsBoundedBeforeItIsLaidOut) {
  ImdTrackSpec t;
  t.size_code = 6;
  // Each record holds 255 compressed sectors of 128 << 6 = 8192 bytes, and each compressed sector
  // takes two bytes in the artifact.
  for (int id = 0; id < 255; ++id) t.sectors.push_back(ImdSectorSpec{static_cast<std::uint8_t>(id), 2, {}, 0x55});
  std::vector<ImdTrackSpec> tracks;
  for (int c = 0; c < 33; ++c) {
    t.cylinder = static_cast<std::uint8_t>(c);
    tracks.push_back(t);
  }
  // 32 tracks of 255 sectors of 8192 bytes fit under 64 MiB; the 33rd passes it.
  std::vector<std::uint8_t> artifact = kvtest::build_imd("IMD ", tracks);
  // 33 records of 5 + 255 + 510 bytes come to about 25 KB. That small artifact declares about 66
  // MB of content.
  EXPECT_LT(artifact.size(), 30000u);
  Result<ImdDecoded> decoded = parse_imd(artifact);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().category, ErrorCategory::Unsupported);
  // 255 × 8192 = 2088960 bytes per track. 32 tracks make 66846720, under 67108864, and the 33rd
  // (record 32) brings the total to 68935680. The refusal is Unsupported, not InvalidImage.
  EXPECT_EQ(decoded.error().reason,
            "track record 32 brings the decoded content past the 67108864 bytes this reader lays out in memory");
  // Dropping the last record brings the content back under the bound, and it lays out in full.
  tracks.pop_back();
  decoded = parse_imd(kvtest::build_imd("IMD ", tracks));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->extent.data.size(), 32u * 255 * 8192);
}

// A host that counts the reads it is asked for.
class CountingHost final : public HostDevice {
 public:
  // len_ may claim more than the stored bytes, so a length past the reader's bound can be stated
  // without allocating it. Every read is counted, even one that fails, and writes are refused.
  CountingHost(std::vector<std::uint8_t> bytes, std::uint64_t len, int& reads)
      : bytes_(std::move(bytes)), len_(len), reads(reads) {}
  std::uint64_t len() const override { return len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    if (offset + buffer.size() > bytes_.size()) return fail_io(ErrorCategory::Io, "short");
    std::copy_n(bytes_.begin() + offset, buffer.size(), buffer.begin());
    return {};
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "read-only");
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "CountingHost"; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t len_;
  // This refers to the caller's counter, which must outlive the host.
  int& reads;
};

TEST(ImdOpen, ArtifactsUpTo8MiBAreReadAndLargerOnesRefusedUnread) {
  // Four literal tracks of 255 sectors of 8 KiB, the header padded to make exactly 8 MiB.
  std::vector<ImdTrackSpec> tracks;
  for (int c = 0; c < 4; ++c) {
    ImdTrackSpec t;
    t.cylinder = static_cast<std::uint8_t>(c);
    t.size_code = 6;
    for (int id = 0; id < 255; ++id)
      t.sectors.push_back(ImdSectorSpec{static_cast<std::uint8_t>(id), 1, std::vector<std::uint8_t>(8192, static_cast<std::uint8_t>(id)), 0});
    tracks.push_back(std::move(t));
  }
  // Building with an empty header and subtracting the 0x1A terminator leaves just the track bytes.
  const std::size_t body = kvtest::build_imd("", tracks).size() - 1;
  // The header is "IMD " plus padding. With the terminator and the body, it makes the artifact
  // exactly IMD_MAX_ARTIFACT_BYTES, which the refusal below gives as 8388608.
  std::string header = "IMD " + std::string(IMD_MAX_ARTIFACT_BYTES - body - 1 - 4, 'x');
  std::vector<std::uint8_t> artifact = kvtest::build_imd(header, tracks);
  ASSERT_EQ(artifact.size(), IMD_MAX_ARTIFACT_BYTES);
  int reads = 0;
  Result<std::unique_ptr<DiskImage>> opened =
      imd_adapter().open(std::make_unique<CountingHost>(artifact, artifact.size(), reads), "big.imd");
  ASSERT_TRUE(opened) << display_error(opened.error());
  // The content length is 4 × 255 × 8192 = 8355840.
  EXPECT_EQ((*opened)->len(), 4u * 255 * 8192);

  // The whole artifact is taken in one read.
  EXPECT_EQ(reads, 1);
  reads = 0;
  // Claiming one byte over the bound is refused from the length alone. No read happens, and the
  // category is Unsupported.
  opened = imd_adapter().open(std::make_unique<CountingHost>(artifact, IMD_MAX_ARTIFACT_BYTES + 1, reads), "big.imd");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(display_error(opened.error()),
            "invalid imd disk image: this artifact is 8388609 bytes and the ImageDisk reader is bounded to 8388608");
  EXPECT_EQ(reads, 0);
}

// The downcast pointer reaches ImdImage-only members. It stays null when the opened image is not
// an ImdImage.
struct Opened {
  std::unique_ptr<DiskImage> image;
  ImdImage* imd = nullptr;
};

// Three sectors of 512 bytes on one track; the middle one never recovered.
Opened open_with_hole() {
  // Sectors 1 and 3 are compressed fills, and sector 2 is never recovered. That gives 1536 bytes
  // of content with the hole at 512 to 1024.
  ImdTrackSpec t;
  t.sectors = {ImdSectorSpec{1, 2, {}, 0x11}, ImdSectorSpec{2, 0, {}, 0}, ImdSectorSpec{3, 2, {}, 0x33}};
  const std::vector<std::uint8_t> artifact = kvtest::build_imd("IMD ", {t});
  Result<std::unique_ptr<DiskImage>> opened =
      imd_adapter().open(std::make_unique<kvtest::MemoryHost>(artifact), std::nullopt);
  EXPECT_TRUE(opened) << display_error(opened.error());
  Opened o{std::move(*opened), nullptr};
  o.imd = dynamic_cast<ImdImage*>(o.image.get());
  return o;
}

TEST(ImdRead, ANeverRecoveredSectorIsRefusedAndItsNeighboursRead) {
  Opened o = open_with_hole();
  DiskImage& image = *o.image;
  std::vector<std::uint8_t> buffer(512);
  ASSERT_TRUE(image.read_at(0, buffer));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, 0x11));
  ASSERT_TRUE(image.read_at(1024, buffer));
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, 0x33));
  // Ending exactly where the hole starts, and a zero-length read at its start, both succeed.
  EXPECT_TRUE(image.read_at(0, buffer));
  EXPECT_TRUE(image.read_at(512, std::span<std::uint8_t>()));

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    ErrorCategory category;
    std::string reason;
  };
  const std::string lost = "which the artifact records as a sector that was never recovered: the recording holds "
                           "nothing there, and zeroes would be an answer nobody read";
  // Ranges in messages are half-open, so the two bytes at 511 become "511..513" and touch the
  // hole. In the last case the reported end stops at the largest 64-bit value; it does not wrap
  // around to a small number.
  const std::vector<Case> cases = {
      {511, 2, ErrorCategory::Unavailable, "bytes 511..513 reach 512..1024, " + lost},
      {0, 1536, ErrorCategory::Unavailable, "bytes 0..1536 reach 512..1024, " + lost},
      {1023, 1, ErrorCategory::Unavailable, "bytes 1023..1024 reach 512..1024, " + lost},
      {1024, 513, ErrorCategory::Unavailable, "bytes 1024..1537 are past the 1536 this recording holds"},
      {1536, 1, ErrorCategory::Unavailable, "bytes 1536..1537 are past the 1536 this recording holds"},
      {UINT64_MAX - 1, 4, ErrorCategory::Unavailable,
       "bytes 18446744073709551614..18446744073709551615 are past the 1536 this recording holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::uint8_t> out(c.length);
    Result<void> read = image.read_at(c.offset, out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().category, c.category);
    EXPECT_EQ(display_error(read.error()), "invalid imd disk image: " + c.reason);
  }

  // Any write is refused as Unsupported.
  Result<void> written = image.write_at(0, buffer);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(written.error().reason,
            "this release reads ImageDisk and does not write it: a record's encoded length changes with its contents, "
            "so a write relocates every record after it and re-encodes the container");
  // Even a zero-length write is refused.
  EXPECT_FALSE(image.write_at(0, std::span<const std::uint8_t>()));
}

// A cache fills whole 64 KiB extents: from the fill device the extent holding the hole loads, and
// the recovered check refuses only the hole to whoever reads the extent.
TEST(ImdRead, AWholeExtentFillsAroundAHoleAndOnlyTheHoleIsRefused) {
  Opened o = open_with_hole();
  ASSERT_NE(o.imd, nullptr);
  std::vector<std::uint8_t> extent(o.imd->len());
  // The strict read covers the hole, so it fails as a whole.
  ASSERT_FALSE(o.imd->read_at(0, extent));  // the strict read refuses the whole span
  ASSERT_TRUE(o.imd->fill_device().read_at(0, extent));
  EXPECT_EQ(std::count(extent.begin(), extent.begin() + 512, 0x11), 512);
  EXPECT_EQ(std::count(extent.begin() + 512, extent.begin() + 1024, 0), 512);
  // Mimics a cache serving an extent it has already filled. It checks the requested range against
  // the holes, then copies from the buffer.
  auto read_through = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
    KV_CHECK(o.imd->check_recovered(offset, length));
    return std::vector<std::uint8_t>(extent.begin() + offset, extent.begin() + offset + length);
  };
  EXPECT_EQ(read_through(0, 512), std::vector<std::uint8_t>(512, 0x11));
  EXPECT_EQ(read_through(1024, 512), std::vector<std::uint8_t>(512, 0x33));
  Result<std::vector<std::uint8_t>> hole = read_through(600, 10);
  ASSERT_FALSE(hole);
  // 600 to 610 lies inside the hole, so only this request is refused.
  EXPECT_EQ(hole.error().reason.substr(0, 30), "bytes 600..610 reach 512..1024");
  // The fill device refuses past the content as the image does, and never writes.
  std::vector<std::uint8_t> past(2);
  // The fill device and the image give the same error for a read past the end.
  EXPECT_EQ(o.imd->fill_device().read_at(1535, past).error(), o.image->read_at(1535, past).error());
  EXPECT_FALSE(o.imd->fill_device().write_at(0, past));
}

TEST(ImdRead, TheImageAnswersItsGeometryEvidenceAndForm) {
  Opened o = open_with_hole();
  DiskImage& image = *o.image;
  EXPECT_EQ(image.geometry(), (DiskDescriptor{512, 1, 1, 3}));
  // Six evidence lines for this one-track image.
  EXPECT_EQ(image.evidence().size(), 6u);
  EXPECT_EQ(image.container_version(), ContainerVersion(ImdContainer{}));
  EXPECT_EQ(image.size(), 1536u);
  EXPECT_TRUE(image.flush());
  EXPECT_EQ(image.metadata_snapshot(), nullptr);
  // Only the prefix up to the geometry fields is compared.
  EXPECT_EQ(image.debug_form().substr(0, 125),
            "ImdImage { host: MemoryHost, extent: ImdExtent { data: [1536 bytes], holes: [(512, 1024)] }, geometry: "
            "Some(DiskDescriptor { ");
}

// A signature with the extension gives 100, and the signature alone gives 90. The extension
// without a full "IMD " signature is a refusal at 20 giving the signature reason, so three bytes
// are not enough. Neither gives no claim.
TEST(ImdProbe, SignatureAndExtensionDecide) {
  auto probe = [](std::vector<std::uint8_t> head, std::optional<std::string> name) {
    ProbeInput input{head, head.size(), std::move(name)};
    return imd_probe(input);
  };
  const std::vector<std::uint8_t> signed_head = {'I', 'M', 'D', ' ', '1', 0x1A};
  ImageClaim both = probe(signed_head, "dir/DISK.IMD");
  ASSERT_TRUE(std::holds_alternative<Claim>(both));
  EXPECT_EQ(std::get<Claim>(both).confidence, 100);
  EXPECT_EQ(std::get<Claim>(both).evidence,
            (std::vector<std::string>{"matched the ImageDisk signature 'IMD '", "matched file extension '.imd'"}));
  ImageClaim head_only = probe(signed_head, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Claim>(head_only));
  EXPECT_EQ(std::get<Claim>(head_only).confidence, 90);
  ImageClaim name_only = probe({'I', 'M', 'D'}, "disk.imd");
  ASSERT_TRUE(std::holds_alternative<ClaimRefusal>(name_only));
  EXPECT_EQ(std::get<ClaimRefusal>(name_only).confidence, 20);
  EXPECT_EQ(std::get<ClaimRefusal>(name_only).reason, "the artifact does not open with ImageDisk's own signature");
  EXPECT_TRUE(std::holds_alternative<NoClaim>(probe({'X'}, "disk.img")));

  // ImageDisk is never recognised by content, only opened when declared.
  const Disk d = disk_360k(5);
  // Discovery by content never opens ImageDisk: a valid artifact named "disk.imd" still opens raw.
  Result<OpenedImage> discovered =
      discover_and_open_image(content_probed_adapters(), std::make_unique<kvtest::MemoryHost>(d.artifact), "disk.imd");
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->format->id, "raw");
  Result<OpenedImage> declared =
      open_image_with(imd_adapter(), std::make_unique<kvtest::MemoryHost>(d.artifact), "disk.imd", "'disk.imd'");
  ASSERT_TRUE(declared) << display_error(declared.error());
  EXPECT_EQ(declared->format->id, "imd");
  std::vector<std::uint8_t> content(declared->image->len());
  ASSERT_TRUE(declared->image->read_at(0, content));
  EXPECT_EQ(content, d.content);
  // Declaring ImageDisk over 600 zero bytes is refused for the missing signature.
  Result<OpenedImage> refused = open_image_with(imd_adapter(), std::make_unique<kvtest::MemoryHost>(std::vector<std::uint8_t>(600)),
                                              "disk.imd", "'disk.imd'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            "invalid imd disk image: the artifact does not open with ImageDisk's own signature");
}

}  // namespace
