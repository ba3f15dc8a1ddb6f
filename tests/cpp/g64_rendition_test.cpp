// The g64 rendition: tracks cc1541 wrote come back bit for bit (up to rotation) at the zone
// cc1541 gave them; the file layout, the zone choice and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flux/rendition/g64_rendition.hpp"
#include "g64_test_support.hpp"
#include "physical_image_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::alternating;
using kvtest::grid_radius;
using kvtest::image_of;
using kvtest::refusal_text;
using kvtest::le;
using kvtest::ParsedG64;
using kvtest::parse_g64;
using kvtest::image_of_g64;
using kvtest::same_up_to_rotation;
using Bytes = std::vector<std::uint8_t>;

std::string image_text(const std::string& reason) { return "invalid kolvatine disk image: " + reason; }

TEST(G64Rendition, TracksWrittenByCc1541ComeBackAtTheirZones) {
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  kvtest::TempDir dir;
  kvtest::write_file(dir / "a.prg", kvtest::random_bytes(9000, 41));
  kvtest::run_ok("cd " + kvtest::shell_quote(dir.path().string()) +
                 " && cc1541 -n 'RENDITION' -i 'ab 2a' -f ONE -w a.prg disk.d64 >/dev/null && cc1541 -g disk.g64 "
                 "disk.d64 >/dev/null");
  const ParsedG64 theirs = parse_g64(kvtest::read_file(dir / "disk.g64"));
  const PhysicalDiskImage image = image_of_g64(theirs);
  ASSERT_EQ(image.orbits.size(), 35u);

  const auto rendition = render_g64(image);
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  const ParsedG64 ours = parse_g64(rendition->bytes);
  EXPECT_EQ(ours.slots, 84u);
  EXPECT_EQ(ours.track_size, 7928u);
  EXPECT_EQ(rendition->bytes.size(), 684u + 35 * (7928 + 2));
  EXPECT_EQ(rendition->report.artifact_bytes, rendition->bytes.size());
  ASSERT_EQ(rendition->report.half_tracks.size(), 35u);
  std::uint64_t next_record = 684;
  for (std::uint64_t slot = 0; slot < 84; ++slot) {
    const bool carried = slot < theirs.slots && !theirs.bits[slot].empty();
    if (!carried) {
      EXPECT_EQ(ours.offsets[slot], 0u) << slot;
      EXPECT_EQ(ours.zones[slot], 0u) << slot;
      continue;
    }
    EXPECT_EQ(ours.offsets[slot], next_record) << slot;
    next_record += 7928 + 2;
    EXPECT_EQ(ours.zones[slot], theirs.zones[slot]) << slot;
    EXPECT_TRUE(same_up_to_rotation(ours.bits[slot], theirs.bits[slot])) << slot;
    const G64HalfTrack& row = rendition->report.half_tracks[slot / 2];
    EXPECT_EQ(row, (G64HalfTrack{slot, theirs.bits[slot].size(), static_cast<std::uint8_t>(theirs.zones[slot]), false}));
  }
  const LossAccount expected = {
      {"measured-radius",
       "each orbit's centre radius in microns, which the g64 replaces with the slot number of the step a 96 tpi drive "
       "would find it at",
       35},
      {"write-geometry",
       "the plateau and guard widths every carried orbit states; the g64 records a clocked bit and has no field for "
       "how wide the crystal wrote it",
       35}};
  EXPECT_EQ(rendition->report.declared_loss, expected);

  // The same image renders the same bytes; the description is the rendition's report.
  const auto again = render_g64(image);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, rendition->bytes);
  EXPECT_EQ(describe_g64(image), rendition->report);
}

TEST(G64Rendition, TheFileLayoutFollowsTheLongestTrack) {
  const std::vector<G64Track> one = {{5, Bytes(7000, 0x55), 2}};
  const auto small = assemble_g64(one);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 8614u);
  EXPECT_EQ(le(*small, 10, 2), 7928u);
  EXPECT_EQ(le(*small, 12 + 4 * 5, 4), 684u);
  EXPECT_EQ(le(*small, 348 + 4 * 5, 4), 2u);
  EXPECT_EQ(le(*small, 684, 2), 7000u);
  EXPECT_EQ(small->at(684 + 2 + 6999), 0x55);
  EXPECT_EQ(small->at(684 + 2 + 7000), 0);

  const std::vector<G64Track> two = {{9, Bytes(100, 1), 1}, {3, Bytes(8000, 2), 3}};
  const auto large = assemble_g64(two);
  ASSERT_TRUE(large);
  EXPECT_EQ(le(*large, 10, 2), 8000u);
  EXPECT_EQ(large->size(), 684u + 2 * 8002);
  EXPECT_EQ(le(*large, 12 + 4 * 3, 4), 684u);
  EXPECT_EQ(le(*large, 12 + 4 * 9, 4), 684u + 8002);

  const std::vector<G64Track> twice = {{9, Bytes(100, 1), 1}, {9, Bytes(10, 2), 3}};
  EXPECT_EQ(refusal_text(assemble_g64(twice)), image_text("two tracks at half-track 9"));
}

// `n` coherent points evenly `step` divisions apart: a track whose measured cell is `step`.
std::vector<FluxPoint> even(std::uint64_t n, std::uint64_t step) { return alternating(n, 0, step); }

TEST(G64Rendition, ZonesAreTheNearestAndFarCellsSnapToNominal) {
  EXPECT_EQ(nearest_speed_zone(5850).zone, 0);
  EXPECT_EQ(nearest_speed_zone(0).zone, 3);
  EXPECT_EQ(nearest_speed_zone(4529.84).zone, 3);  // nearer 4362.08 than 4697.62
  EXPECT_EQ(nearest_speed_zone(4529.86).zone, 2);

  // 45,886 intervals of 5,850 and one of the rest: a measured cell within 10% of zone 0's.
  const auto kept = render_g64(image_of({{0, grid_radius(0), even(45886, 5850)}}));
  ASSERT_TRUE(kept) << refusal_text(kept);
  ASSERT_EQ(kept->report.half_tracks.size(), 1u);
  EXPECT_EQ(kept->report.half_tracks[0].speed_zone, 0);
  EXPECT_FALSE(kept->report.half_tracks[0].clocked_at_nominal);
  EXPECT_EQ(kept->report.half_tracks[0].bits, 45886u);

  // Spaced 5,961 (the closing interval 5,665) the cell is 11% above zone 0's and is clocked at
  // its nominal cell, where every interval rounds to one cell.
  const auto snapped = render_g64(image_of({{0, grid_radius(2), even(45032, 5961)}}));
  ASSERT_TRUE(snapped) << refusal_text(snapped);
  EXPECT_EQ(snapped->report.half_tracks[0], (G64HalfTrack{2, 45032, 0, true}));
  EXPECT_EQ(snapped->report.declared_loss.front().code, "cell-snapped-to-nominal");
  EXPECT_EQ(snapped->report.declared_loss.front().count, 1u);
}

TEST(G64Rendition, WhatIsNotCarriedAndWhatIsRefused) {
  const std::vector<FluxPoint> one_point = {{5, PointState::Positive, WriteWidths{1, 1}}, {9, PointState::Inert, {}}};
  // 600,000 points 447 apart clock to more bits than a g64 length field states.
  const auto image = image_of({{0, grid_radius(0), even(600000, 447)},
                               {0, grid_radius(1), one_point},
                               {0, grid_radius(4), even(45886, 5850)},
                               {0, grid_radius(84), even(3, 5000)},
                               {0, 60000, even(3, 5000)}});
  const auto rendition = render_g64(image);
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  ASSERT_EQ(rendition->report.half_tracks.size(), 1u);
  EXPECT_EQ(rendition->report.half_tracks[0].index, 4u);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const DeclaredLoss& loss : rendition->report.declared_loss) got.emplace_back(loss.code, loss.count);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"measured-radius", 1},
                                                                      {"orbit-beyond-grammar", 1},
                                                                      {"orbit-not-clocked", 1},
                                                                      {"orbit-off-grid", 1},
                                                                      {"points-not-coherent", 1},
                                                                      {"track-too-long", 1},
                                                                      {"write-geometry", 1}}));

  EXPECT_EQ(refusal_text(render_g64(image_of({{0, grid_radius(84), even(3, 5000)}}))),
            image_text("the image holds no orbit the g64 grammar can place, and a rendition carrying no track is not "
                       "an artifact of this disk"));
  EXPECT_EQ(refusal_text(render_g64(image_of({{0, 57150, even(45886, 5850)}, {0, 57149, even(45886, 5850)}}))),
            image_text("two tracks at half-track 0"));
  const auto two_sides = render_g64(image_of({{0, 57150, even(45886, 5850)}, {1, 57150, even(45886, 5850)}}));
  ASSERT_FALSE(two_sides);
  EXPECT_EQ(two_sides.error().category, ErrorCategory::Unsupported);
}

}  // namespace
