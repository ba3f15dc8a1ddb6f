// The 1541 presentation over hand-made bit sequences (landmarks, symbols, spans and the seam)
// and over whole tracks of d64 images made by cc1541, encoded by the test-side GCR encoder: every
// block reads back equal to the d64 wherever the capture's seam falls.
#include <gtest/gtest.h>

#include <functional>

#include "c1541_test_support.hpp"
#include "filesystem/cbmdos.hpp"
#include "flux/c1541/density_map.hpp"
#include "flux/c1541/presentation.hpp"
#include "flux/c1541/sectors.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::TempDir;

namespace {

// Keeps only the '0' and '1' characters of the text, in order, as one bit per element; any other
// character is dropped.
std::vector<std::uint8_t> bits_of(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (char c : text)
    if (c == '0' || c == '1') out.push_back(c == '1');
  return out;
}

std::string ones(std::size_t n) { return std::string(n, '1'); }

// Returns the count of the first loss with the given code, or 0 when the account has no such code.
std::uint64_t loss_count(const LossAccount& account, std::string_view code) {
  for (const DeclaredLoss& loss : account)
    if (loss.code == code) return loss.count;
  return 0;
}

// Only kind, start and length of a framing fact are compared, so each case states the shape of the
// framing and not the rest of the fact.
struct FactShape {
  FramingKind kind;
  std::uint64_t at;
  std::uint64_t length;
  bool operator==(const FactShape&) const = default;
};

// Keeps the facts in the order the framer emits them; in the cases below, landmarks come before
// unframed stretches.
std::vector<FactShape> shapes(const C1541FramedLocation& framed) {
  std::vector<FactShape> out;
  for (const FramingFact& fact : framed.facts) out.push_back(FactShape{fact.kind, fact.at, fact.length});
  return out;
}

constexpr auto kMark = FramingKind::Landmark;
constexpr auto kGap = FramingKind::Unframed;

struct FramingCase {
  const char* name;
  std::string bits;
  std::vector<FactShape> facts;
  std::vector<ByteRecord> records;
  // The zero cells the channel clocks across the seam, when the case states them.
  std::optional<std::uint64_t> seam = std::nullopt;
};

ByteRecord byte_at(std::uint64_t position, std::uint8_t value) {
  return ByteRecord{ByteOutcome::Byte, value, 0, position};
}
ByteRecord unresolved_at(std::uint64_t position, std::uint64_t pattern) {
  return ByteRecord{ByteOutcome::Unresolved, 0, pattern, position};
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

// Framing covers the whole bit vector, and the unframed bit total must equal the sum of the
// lengths of the Unframed facts the case lists.
TEST_P(Framing, StatesLandmarksBytesAndSpans) {
  const FramingCase& c = GetParam();
  const std::vector<std::uint8_t> bits = bits_of(c.bits);
  const C1541FramedLocation framed = c1541_frame_location(bits, 0, c.seam);
  EXPECT_EQ(framed.bits, bits.size());
  EXPECT_EQ(shapes(framed), c.facts);
  EXPECT_EQ(framed.records, c.records);
  std::uint64_t unframed = 0;
  for (const FactShape& f : c.facts) unframed += f.kind == kGap ? f.length : 0;
  EXPECT_EQ(framed.unframed_bits, unframed);
}

// Bit strings: a 0 opens most cases so that no run of ones joins across the seam unless asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"nine_ones_are_data", "0" + ones(9) + "0000", {{kGap, 0, 14}}, {}},
        FramingCase{"ten_ones_are_a_landmark_and_decode_0x08",
                    "0" + ones(10) + "01010" "01001" "0",
                    // The stretch after the landmark runs through the seam back to it: 12 bits, one byte.
                    {{kMark, 1, 10}, {kGap, 21, 2}},
                    {byte_at(11, 0x08)}},
        FramingCase{"unassigned_symbol_keeps_its_bits",
                    "0" + ones(10) + "00000" "01001" "0",
                    {{kMark, 1, 10}, {kGap, 21, 2}},
                    {unresolved_at(11, 9)}},
        FramingCase{"span_of_25_bits_makes_two_bytes_and_a_tail",
                    ones(10) + "01010" "01001" "01011" "01011" "01010" + ones(10) + "0101001010",
                    {{kMark, 0, 10}, {kMark, 35, 10}, {kGap, 30, 5}},
                    {byte_at(10, 0x08), byte_at(20, 0x11), byte_at(45, 0x00)}},
        FramingCase{"landmarks_closer_than_a_byte_frame_nothing_between",
                    "0" + ones(10) + "010100" + ones(12) + "0101001010",
                    {{kMark, 1, 10}, {kMark, 17, 12}, {kGap, 11, 6}, {kGap, 39, 1}},
                    // After the second landmark: ten bits, then the 0 before the first landmark.
                    {byte_at(29, 0x00)}},
        FramingCase{"ten_ones_at_the_end_frame_what_opens_the_location",
                    "0101001010" "0" + ones(10),
                    {{kMark, 11, 10}, {kGap, 31, 1}},
                    {byte_at(21, 0x00)}},
        FramingCase{"a_landmark_cut_by_the_seam_is_one_landmark",
                    ones(5) + "0101001010" "00" + ones(6),
                    // Five ones at the start and six at the end: eleven, starting before the seam.
                    {{kMark, 17, 11}, {kGap, 38, 2}},
                    {byte_at(28, 0x00)}},
        // 0x08 written as 01010 01001 across the seam with two zeros between its ones there; the
        // clock lost the first of them at the start, and the seam's count puts it back.
        FramingCase{"a_block_the_seam_cut_short_frames_whole_with_the_seams_zeros",
                    "1001" "0" + ones(10) + "01010",
                    {{kMark, 5, 10}, {kGap, 25, 1}},
                    {byte_at(15, 0x08)},
                    2},
        FramingCase{"without_them_it_frames_out_of_step",
                    "1001" "0" + ones(10) + "01010",
                    {{kMark, 5, 10}},
                    {byte_at(15, 0x02)}},
        FramingCase{"seam_zeros_equal_to_the_clocked_ones_change_nothing",
                    "0" + ones(10) + "01010" "01001" "0",
                    {{kMark, 1, 10}, {kGap, 21, 2}},
                    {byte_at(11, 0x08)},
                    2},
        FramingCase{"no_landmark_frames_nothing", "0101010101010101", {{kGap, 0, 16}}, {}, 3},
        FramingCase{"nothing_at_all", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, CountsLossesOfTheLocation) {
  // 36 bits: 0, twelve ones, then four five-bit symbols, which make one unresolved byte and one
  // resolved byte, then 011, which together with the wrapped leading 0 gives 4 unframed bits.
  const std::vector<std::uint8_t> bits = bits_of("0" + ones(12) + "00000" "01001" "01010" "01010" "011");
  const C1541FramedLocation framed = c1541_frame_location(bits, 7);
  LossAccount account;
  c1541_declare_framing_losses(account, framed);
  EXPECT_EQ(loss_count(account, "alignment-landmark"), 12u);
  EXPECT_EQ(loss_count(account, "unassigned-symbol"), 1u);
  EXPECT_EQ(loss_count(account, "unframed-bits"), 4u);
  // The resolved-bit-evidence count is the 7 passed to c1541_frame_location, not a value worked
  // out from the bits.
  EXPECT_EQ(loss_count(account, "resolved-bit-evidence"), 7u);
  EXPECT_EQ(framed.resolved_bytes(), 1u);
  EXPECT_EQ(framed.longest_landmark_bits, 12u);
  ASSERT_EQ(framed.provenance.statements.size(), 1u);
  EXPECT_EQ(framed.provenance.statements[0], "resolved from the location's 36 clocked bits by the family's declared group code");
}

TEST(Framing, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // One zero and forty ones put the first byte at bit 41, and each encoded byte is ten bits, so
  // byte i starts at 41 + 10i; the trailing 0 keeps the last byte's ones from joining the ones at
  // the start.
  std::vector<std::uint8_t> bits = {0};
  kvtest::append_ones(bits, 40);
  kvtest::gcr_append_bytes(bits, bytes);
  bits.push_back(0);
  const C1541FramedLocation framed = c1541_frame_location(bits, 0);
  ASSERT_EQ(framed.records.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(framed.records[i].outcome, ByteOutcome::Byte);
    EXPECT_EQ(framed.records[i].value, i);
    EXPECT_EQ(framed.records[i].position, 41u + 10u * i);
  }
}

TEST(Framing, RefusesAnotherFamilysBitstream) {
  EXPECT_TRUE(c1541_check_bitstream_family("c1541"));
  // The error is named after this codec's family, and its reason names both the family the
  // bitstream was clocked for and the codec's own.
  Status refused = c1541_check_bitstream_family("pc-3.5-hd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().name, "c1541");
  EXPECT_EQ(refused.error().reason,
            "the bitstream was clocked for the family 'pc-3.5-hd' and this codec is the 'c1541' group code; a "
            "recording is resolved by the table its own family declares");
}

// ---- whole disks ----

using TrackBits = std::function<std::vector<std::uint8_t>(std::uint32_t track, std::vector<std::uint8_t> bits)>;

std::shared_ptr<C1541Sectors> recognize_disk(const std::vector<std::uint8_t>& d64, const TrackBits& transform,
                                             const kvtest::TrackLayout& layout = {}) {
  // The two ID bytes come from the image's track 18, sector 0, and the encoder writes them into
  // the track bits it builds.
  const std::array<std::uint8_t, 2> id = {d64[kvtest::d64_offset(18, 0) + 0xA2], d64[kvtest::d64_offset(18, 0) + 0xA3]};
  C1541SectorsBuilder builder{std::span<const std::string>(), std::make_unique<C1541MemoryPayloadSink>()};
  // Each of the 35 tracks is encoded, passed through the case's transform, framed as one location
  // at its whole track and handed to the builder with that track's expected sector count; finish
  // then assembles the sector layer.
  for (std::uint32_t track = 1; track <= 35; ++track) {
    const std::vector<std::uint8_t> bits = transform(track, kvtest::gcr_track_bits(d64, track, id, layout));
    const C1541FramedLocation framed = c1541_frame_location(bits, 0);
    EXPECT_TRUE(
        builder.add_location(HalfTrackPlace{track, 1, 0}, c1541_track_sectors(track), framed.records, framed.facts));
  }
  Result<std::shared_ptr<C1541Sectors>> sectors = std::move(builder).finish(0);
  EXPECT_TRUE(sectors) << (sectors ? "" : display_error(sectors.error()));
  // Returns null when finish fails, after recording the failure, so callers ASSERT on the pointer
  // before using it.
  return sectors ? *sectors : nullptr;
}

void expect_whole_disk(C1541Sectors& sectors, const std::vector<std::uint8_t>& d64) {
  const SectorReport& report = sectors.inspect();
  // One claim per d64 block with nothing contested; the only declared loss allowed is bytes that
  // lie outside a record, such as gap bytes between blocks.
  EXPECT_EQ(report.claims.size(), kvtest::kD64Blocks);
  EXPECT_TRUE(report.contested.empty());
  for (const DeclaredLoss& loss : report.declared_loss)
    EXPECT_TRUE(loss.code == "byte-outside-a-record") << loss.code << " " << loss.count;
  std::size_t blocks = 0;
  for (std::uint32_t track = 1; track <= 35; ++track) {
    for (std::uint32_t sector = 0; sector < kvtest::d64_sectors(track); ++sector, ++blocks) {
      Result<std::vector<std::uint8_t>> read =
          sectors.read_sector(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(sector));
      ASSERT_TRUE(read) << track << "/" << sector << ": " << display_error(read.error());
      const std::size_t at = kvtest::d64_offset(track, sector);
      // Each sector must equal the 256 bytes at its offset in the d64, and the loop checks that
      // the number of blocks read is the image's total.
      ASSERT_TRUE(std::equal(read->begin(), read->end(), d64.begin() + static_cast<std::ptrdiff_t>(at)))
          << track << "/" << sector;
    }
  }
  EXPECT_EQ(blocks, kvtest::kD64Blocks);
  for (const SectorLocation& location : report.locations) {
    // Every location must read all the records it declares and leave no run without a record.
    EXPECT_EQ(location.readable, location.records_declared.value_or(0));
    EXPECT_EQ(location.runs_without_a_record, 0u);
  }
}

class WholeDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
    // The image is rebuilt for each test from the same disk name, ID text and sample files, so
    // every test starts from identical bytes.
    d64 = kvtest::make_d64(dir.path(), "TEST DISK", "ab 2a", kvtest::sample_files());
  }
  TempDir dir;
  std::vector<std::uint8_t> d64;
};

TEST_F(WholeDisk, EveryBlockReadsEqualToTheImage) {
  std::shared_ptr<C1541Sectors> sectors = recognize_disk(d64, [](std::uint32_t, auto bits) { return bits; });
  ASSERT_TRUE(sectors);
  expect_whole_disk(*sectors, d64);
  for (const SectorClaim& claim : sectors->inspect().claims) {
    // The claims report the ID as 'A' and 'B', taken from the "ab" that was passed to make_d64.
    EXPECT_EQ(claim.id_high, 'A');
    EXPECT_EQ(claim.id_low, 'B');
    EXPECT_TRUE(claim.within_declaration);
  }
}

// The CBM DOS catalog reads the recording through its sector layer exactly as it reads the image.
TEST_F(WholeDisk, TheCatalogReadsEveryFileThroughTheSectorLayer) {
  std::shared_ptr<C1541Sectors> sectors = recognize_disk(
      d64, [](std::uint32_t track, auto bits) { return kvtest::rotate_bits(bits, kvtest::gcr_data_block_bit(track, 1) + 77); });
  ASSERT_TRUE(sectors);
  Result<std::unique_ptr<CbmDosCatalog>> recorded = cbmdos_open(sectors);
  Result<std::unique_ptr<CbmDosCatalog>> imaged = cbmdos_open(std::make_shared<kvtest::D64SectorSource>(d64));
  ASSERT_TRUE(recorded && imaged);
  Result<std::vector<Entry>> entries = (*recorded)->entries("");
  ASSERT_TRUE(entries);
  // The recording and the d64 must give equal entry lists, equal file contents in entry order and
  // equal labels.
  EXPECT_EQ(*entries, *(*imaged)->entries(""));
  const std::vector<kvtest::D64File> files = kvtest::sample_files();
  ASSERT_EQ(entries->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Result<std::vector<std::uint8_t>> read = (*recorded)->read_file((*entries)[i].name);
    ASSERT_TRUE(read) << display_error(read.error());
    EXPECT_EQ(*read, files[i].contents) << files[i].name;
  }
  EXPECT_EQ(*(*recorded)->label(), *(*imaged)->label());
}

// Where the capture's seam falls on each track, relative to the encoded track: inside a data
// block, inside a header block, inside a sync, and between a header and its data block.
struct SeamCase {
  const char* name;
  // Returns, for each track, the bit at which the encoded track is rotated, so that this bit
  // becomes the capture's first.
  std::function<std::size_t(std::uint32_t track)> seam;
  kvtest::TrackLayout layout;
};

// Inheriting WholeDisk gives each seam case the same cc1541 skip and the same image.
class Seam : public WholeDisk, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(Seam, EverySectorStillReads) {
  const SeamCase& c = GetParam();
  std::shared_ptr<C1541Sectors> sectors = recognize_disk(
      d64, [&](std::uint32_t track, auto bits) { return kvtest::rotate_bits(bits, c.seam(track)); }, c.layout);
  ASSERT_TRUE(sectors);
  expect_whole_disk(*sectors, d64);
}

kvtest::TrackLayout short_syncs() {
  kvtest::TrackLayout layout;
  // 12 sync bits make syncs short enough that splitting one down the middle leaves two halves of
  // six ones, each too short to be a landmark.
  layout.sync_bits = 12;
  return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Seam,
    ::testing::Values(
        SeamCase{"inside_a_data_block",
                 [](std::uint32_t track) { return kvtest::gcr_data_block_bit(track, track % 7) + 1234; }},
        SeamCase{"inside_a_data_blocks_first_byte",
                 [](std::uint32_t track) { return kvtest::gcr_data_block_bit(track, 3) + 3; }},
        SeamCase{"inside_a_header_block",
                 [](std::uint32_t track) { return kvtest::gcr_header_block_bit(track, 5) + 37; }},
        SeamCase{"between_a_header_and_its_data",
                 [](std::uint32_t track) { return kvtest::gcr_data_block_bit(track, 2) - 60; }},
        // Six ones of a twelve-one sync on each side of the seam: neither half is a landmark alone.
        SeamCase{"inside_a_short_sync",
                 [](std::uint32_t track) { return kvtest::gcr_data_block_bit(track, 4, short_syncs()) - 6; },
                 short_syncs()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
