// The d64 rendition: a disk cc1541 made comes back byte for byte from its g64's track bits, a
// lost track shows in the error map, and hand-made tracks (encoded here from the published group
// code) show how blocks are found, paired, checked and laid.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "c1541_test_support.hpp"
#include "flux/rendition/d64_rendition.hpp"
#include "g64_test_support.hpp"
#include "physical_image_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::grid_radius;
using kvtest::image_of;
using kvtest::points_of_bits;
using kvtest::refusal_text;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::pair<std::string, std::uint64_t>> codes_of(const LossAccount& account) {
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const DeclaredLoss& loss : account) got.emplace_back(loss.code, loss.count);
  return got;
}

TEST(D64Rendition, ADiskCc1541MadeComesBackByteForByte) {
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  kvtest::TempDir dir;
  const Bytes d64 = kvtest::make_d64(dir.path(), "RENDITION", "ab 2a", kvtest::sample_files());
  kvtest::run_ok("cc1541 -q -g " + kvtest::shell_quote((dir / "disk.g64").string()) + " " +
                 kvtest::shell_quote((dir / "disk.d64").string()) + " >/dev/null");
  kvtest::ParsedG64 g64 = kvtest::parse_g64(kvtest::read_file(dir / "disk.g64"));

  const auto whole = render_d64(kvtest::image_of_g64(g64));
  ASSERT_TRUE(whole) << refusal_text(whole);
  EXPECT_EQ(whole->bytes, d64);
  EXPECT_EQ(whole->report.blocks_read, 683u);
  EXPECT_EQ(whole->report.artifact_bytes, 174848u);
  EXPECT_EQ(whole->report.failed_checksums, 0u);
  EXPECT_TRUE(whole->report.missing.empty());
  EXPECT_EQ(codes_of(whole->report.declared_loss),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"recording-structure", 35}}));
  EXPECT_EQ(describe_d64(kvtest::image_of_g64(g64)), whole->report);

  // Track 5 lost: its 21 blocks are absent, zero in the data and 2 in the error map.
  g64.bits[8].clear();
  const auto lost = render_d64(kvtest::image_of_g64(g64));
  ASSERT_TRUE(lost) << refusal_text(lost);
  ASSERT_EQ(lost->bytes.size(), 175531u);
  Bytes expected = d64;
  const std::size_t track5 = kvtest::d64_offset(5, 0);
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(track5),
            expected.begin() + static_cast<std::ptrdiff_t>(track5 + 21 * 256), 0);
  for (std::uint64_t block = 0; block < 683; ++block) expected.push_back(block >= 84 && block < 105 ? 2 : 1);
  EXPECT_EQ(lost->bytes, expected);
  EXPECT_EQ(lost->report.blocks_read, 662u);
  ASSERT_EQ(lost->report.missing.size(), 21u);
  EXPECT_EQ(lost->report.missing.front(), (D64Block{5, 0}));
  EXPECT_EQ(lost->report.missing.back(), (D64Block{5, 20}));
  EXPECT_EQ(codes_of(lost->report.declared_loss),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"block-not-read", 21}, {"recording-structure", 34}}));
}

TEST(D64Rendition, AnImageWithNothingToReadIsEveryBlockAbsent) {
  const auto rendition = render_d64(image_of({{0, 60000, kvtest::alternating(100, 0, 5000)}}));
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  ASSERT_EQ(rendition->bytes.size(), 175531u);
  EXPECT_TRUE(std::all_of(rendition->bytes.begin(), rendition->bytes.begin() + 174848, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(rendition->bytes.begin() + 174848, rendition->bytes.end(), [](auto b) { return b == 2; }));
  EXPECT_EQ(rendition->report.missing.size(), 683u);
  EXPECT_EQ(codes_of(rendition->report.declared_loss),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"block-not-read", 683}, {"orbit-off-grid", 1}, {"recording-structure", 0}}));
}

// ---- hand-made tracks ----

Bytes header_block(std::uint8_t track, std::uint8_t sector, bool bad_checksum = false) {
  const std::uint8_t id0 = 0x41, id1 = 0x32;
  const auto sum = static_cast<std::uint8_t>(sector ^ track ^ id0 ^ id1 ^ (bad_checksum ? 1 : 0));
  return {0x08, sum, sector, track, id1, id0, 0x0F, 0x0F};
}

Bytes data_block(std::uint8_t fill, bool bad_checksum = false, std::uint8_t opener = 0x07) {
  Bytes block = {opener};
  std::uint8_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    block.push_back(static_cast<std::uint8_t>(fill + i));
    sum ^= block.back();
  }
  block.insert(block.end(), {static_cast<std::uint8_t>(sum ^ (bad_checksum ? 1 : 0)), 0, 0});
  return block;
}

struct Piece {
  Bytes bytes;
  std::size_t sync = 40;
  std::size_t gap = 9;  // raw gap bytes after it
};

// The pieces as a drive writes them, each after its sync and followed by a gap, the rest of the
// 61,538 cells gap, the whole turned `rotate` bits.
std::string track_of(const std::vector<Piece>& pieces, std::size_t rotate = 0) {
  std::vector<std::uint8_t> bits;
  for (const Piece& piece : pieces) {
    kvtest::append_ones(bits, piece.sync);
    kvtest::gcr_append_bytes(bits, piece.bytes);
    kvtest::append_gap(bits, piece.gap);
  }
  // Ending on a zero, so that no sync runs on from the end of the track into its start.
  while (bits.size() < 61538) bits.push_back((bits.size() + 1) % 2);
  std::rotate(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(rotate), bits.end());
  std::string text;
  for (const std::uint8_t bit : bits) text += bit ? '1' : '0';
  return text;
}

struct TrackCase {
  const char* name;
  std::vector<Piece> pieces;
  std::size_t rotate;
  std::vector<D64Block> present;
  std::uint64_t failed;
};

class HandMadeTrack : public ::testing::TestWithParam<TrackCase> {};

TEST_P(HandMadeTrack, BlocksAreFoundPairedCheckedAndLaid) {
  const TrackCase& c = GetParam();
  const auto rendition = render_d64(image_of({{0, grid_radius(0), points_of_bits(track_of(c.pieces, c.rotate))}}));
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  std::vector<D64Block> present;
  for (std::uint64_t track = 1; track <= 35; ++track) {
    for (std::uint64_t sector = 0; sector < d64_sectors_on_track(track); ++sector) {
      const D64Block block{track, sector};
      if (std::find(rendition->report.missing.begin(), rendition->report.missing.end(), block) ==
          rendition->report.missing.end()) {
        present.push_back(block);
      }
    }
  }
  EXPECT_EQ(present, c.present);
  EXPECT_EQ(rendition->report.blocks_read, c.present.size());
  EXPECT_EQ(rendition->report.failed_checksums, c.failed);
  const auto failed_entry = std::find_if(rendition->report.declared_loss.begin(), rendition->report.declared_loss.end(),
                                         [](const DeclaredLoss& loss) { return loss.code == "sector-failed-checksum"; });
  EXPECT_EQ(failed_entry != rendition->report.declared_loss.end(), c.failed > 0);
  for (const D64Block& block : c.present) {
    // Every block laid here holds its fill: sector s of track 1 is filled from s.
    const std::size_t at = kvtest::d64_offset(static_cast<std::uint32_t>(block.track), static_cast<std::uint32_t>(block.sector));
    EXPECT_EQ(rendition->bytes[at + 1], static_cast<std::uint8_t>(block.sector + 1)) << block.sector;
  }
}

INSTANTIATE_TEST_SUITE_P(
    D64Rendition, HandMadeTrack,
    ::testing::Values(
        TrackCase{"two_good_sectors", {{header_block(1, 0)}, {data_block(0)}, {header_block(1, 3)}, {data_block(3)}},
                  0, {{1, 0}, {1, 3}}, 0},
        TrackCase{"bad_header_checksum", {{header_block(1, 0, true)}, {data_block(0)}}, 0, {}, 1},
        TrackCase{"bad_data_checksum", {{header_block(1, 0)}, {data_block(0, true)}}, 0, {}, 1},
        TrackCase{"headers_without_data", {{header_block(1, 0)}, {header_block(1, 1)}}, 0, {}, 2},
        // Sector 0's data block lost its opener: sector 0 stays absent rather than taking sector 1's data.
        TrackCase{"lost_data_opener",
                  {{header_block(1, 0)}, {data_block(0, false, 0x06)}, {header_block(1, 1)}, {data_block(1)}},
                  0, {{1, 1}}, 1},
        TrackCase{"addresses_outside_the_grid",
                  {{header_block(36, 0)}, {data_block(0)}, {header_block(18, 19)}, {data_block(19)}}, 0, {}, 0},
        TrackCase{"nine_sync_bits_open_nothing", {{header_block(1, 2), 9}, {data_block(2)}}, 0, {}, 0},
        TrackCase{"ten_sync_bits_open_a_block", {{header_block(1, 2), 10}, {data_block(2)}}, 0, {{1, 2}}, 0},
        // Turned so the header's sync straddles the end of the track: found once.
        TrackCase{"sync_across_the_end", {{header_block(1, 4)}, {data_block(4)}}, 20, {{1, 4}}, 0},
        // The data block's sync begins 80 + 8 x gap bits after the header's first bit: 1,000 is
        // within the drive's reach, 1,008 past it.
        TrackCase{"data_at_the_reach", {{header_block(1, 6), 40, 115}, {data_block(6)}}, 0, {{1, 6}}, 0},
        TrackCase{"data_past_the_reach", {{header_block(1, 6), 40, 116}, {data_block(6)}}, 0, {}, 1},
        // Sector 0's data sync and sector 1's header sync lost: sector 0 does not take sector 1's
        // block, which lies a whole sector on.
        TrackCase{"a_lost_sector_between",
                  {{header_block(1, 0)}, {data_block(0), 0}, {header_block(1, 1), 0}, {data_block(1)}}, 0, {}, 1},
        // Turned so the track begins between the last header and its data block (each header
        // piece is 192 bits, each data piece 2,712).
        TrackCase{"round_the_track_within_reach",
                  {{header_block(1, 7)}, {data_block(7)}, {header_block(1, 8)}, {data_block(8)}}, 192 + 2712 + 40 + 80 + 36,
                  {{1, 7}, {1, 8}}, 0}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

TEST(D64Rendition, AWholeTrackIsReadBeforeTheHalfTrackBesideIt) {
  // The half-track at index 1 and the whole track at index 0 both hold track 1 sector 5.
  const auto rendition =
      render_d64(image_of({{0, grid_radius(1), points_of_bits(track_of({{header_block(1, 5)}, {data_block(0x40)}}))},
                           {0, grid_radius(0), points_of_bits(track_of({{header_block(1, 5)}, {data_block(0x80)}}))}}));
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  const std::size_t at = kvtest::d64_offset(1, 5);
  EXPECT_EQ(rendition->bytes[at], 0x80);
  EXPECT_EQ(rendition->report.blocks_read, 1u);
  EXPECT_EQ(rendition->report.failed_checksums, 0u);
}

TEST(D64Rendition, ASectorReadFarFromTheTrackItStatesIsNotLaid) {
  // Track 1 sector 5 read at the half-track beside it (index 1) is laid; read at track 2 (index
  // 2) or track 3 (index 4) it is not, and is declared.
  for (const auto& [index, laid] : {std::pair(1, true), std::pair(2, false), std::pair(4, false)}) {
    SCOPED_TRACE(index);
    const auto rendition = render_d64(image_of(
        {{0, grid_radius(index), points_of_bits(track_of({{header_block(1, 5)}, {data_block(0x40)}}))}}));
    ASSERT_TRUE(rendition) << refusal_text(rendition);
    EXPECT_EQ(rendition->report.blocks_read, laid ? 1u : 0u);
    EXPECT_EQ(rendition->report.failed_checksums, 0u);
    const auto codes = codes_of(rendition->report.declared_loss);
    const bool declared = std::find(codes.begin(), codes.end(), std::pair<std::string, std::uint64_t>{
                                                                      "sector-off-track", 1}) != codes.end();
    EXPECT_EQ(declared, !laid);
  }
}

TEST(D64Rendition, OrbitsTooSparseToClockAreDeclared) {
  const std::vector<FluxPoint> one_point = {{5, PointState::Positive, WriteWidths{1, 1}}, {9, PointState::Inert, {}}};
  const auto rendition = render_d64(image_of({{0, grid_radius(0), one_point}}));
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  EXPECT_EQ(codes_of(rendition->report.declared_loss),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"block-not-read", 683},
                                                                 {"orbit-not-clocked", 1},
                                                                 {"points-not-coherent", 1},
                                                                 {"recording-structure", 0}}));
  const auto two_sides = render_d64(image_of({{0, 57150, one_point}, {1, 57150, one_point}}));
  ASSERT_FALSE(two_sides);
  EXPECT_EQ(two_sides.error().category, ErrorCategory::Unsupported);
}

}  // namespace
