// The g64 rendition: tracks cc1541 wrote come back bit for bit (up to rotation) at the zone
// cc1541 gave them; tracks whose first transition falls inside a block are stored from a header
// sync, whole for every reader; the file layout, the zone choice and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "c1541_test_support.hpp"
#include "flux/rendition/g64_rendition.hpp"
#include "flux/rendition/g64_track_start.hpp"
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

// A small circle of 2,915 bits: a 4-byte gap, a header after its sync (first bit 31, the gap's
// last one bit), a gap, a data block after its sync (first bit 223), a gap ending 010; turned
// to start at bit `start`.
TrackBits small_track(std::uint64_t start, std::uint8_t header_opener = 0x08) {
  std::vector<std::uint8_t> bits;
  kvtest::append_gap(bits, 4);
  kvtest::append_ones(bits, 40);
  kvtest::gcr_append_bytes(bits, {header_opener, 0x10, 3, 1, 0x32, 0x41, 0x0F, 0x0F});
  kvtest::append_gap(bits, 9);
  kvtest::append_ones(bits, 40);
  Bytes data(260, 0x5A);
  data[0] = 0x07;
  kvtest::gcr_append_bytes(bits, data);
  kvtest::append_gap(bits, 6);
  bits.insert(bits.end(), {0, 1, 0});
  EXPECT_EQ(bits.size(), 2915u);
  std::rotate(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(start), bits.end());
  TrackBits track{Bytes((bits.size() + 7) / 8, 0), bits.size()};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != 0) track.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  return track;
}

// The header runs from bit 31 to bit 151 and the data block from bit 223 to bit 2863: a track
// is turned exactly when a block holds both its last bit and its first, to the first header
// sync, and a turned track needs no second turn.
TEST(G64Rendition, AStoredTrackStartsWhereItsEndCutsNoBlock) {
  const struct {
    std::uint64_t start;
    std::optional<std::uint64_t> turn;
  } cases[] = {
      {0, std::nullopt},       // in the gap before the header
      {31, std::nullopt},      // on the header sync's first bit
      {2864, std::nullopt},    // just after the data block's last bit
      {32, 2914},              // one bit into the header sync: the sync runs across the end
      {100, 2846},             // inside the header
      {223 + 1, 2722},         // one bit into the data sync
      {2863, 83},              // on the data block's last bit
  };
  for (const auto& c : cases) {
    const TrackBits track = small_track(c.start);
    const std::optional<std::uint64_t> turn = g64_track_start(track);
    EXPECT_EQ(turn, c.turn) << c.start;
    if (!turn) continue;
    const TrackBits turned = turn_track_bits(track, *turn);
    EXPECT_EQ(turned.bytes, small_track(31).bytes) << c.start;
    EXPECT_EQ(turned.bits, 2915u);
    EXPECT_EQ(g64_track_start(turned), std::nullopt) << c.start;
  }
  // Without a header a track stays as packed wherever its end falls.
  EXPECT_EQ(g64_track_start(small_track(1000, 0x01)), std::nullopt);
  EXPECT_EQ(g64_track_start(TrackBits{}), std::nullopt);
}

// Where an orbit's first transition lies in one sector of each track: the first one bit at or
// after `from` bits past the anchor. The packed track ends with that bit.
enum class Anchor { HeaderSync, HeaderOpener, DataOpener };
struct FirstTransition {
  const char* where;
  Anchor anchor;
  std::uint64_t from;
  bool headers = true;       // false: every header opener defaced, the track holds data blocks only
  bool turned = true;        // stored from a header sync rather than as packed
  bool plain_breaks = true;  // the plain packing's zeros, read as a circle, break a block
};

void PrintTo(const FirstTransition& row, std::ostream* out) { *out << row.where; }

class TrackStart : public ::testing::TestWithParam<FirstTransition> {};

const std::string kHeaderOpenerCodes = "0101001001";  // 0x08

// Each run of ten or more one bits of a line of '0' and '1': (first bit, the bit after it).
std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_of_ones(const std::string& bits) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t i = 0; i < bits.size();) {
    std::uint64_t end = i;
    while (end < bits.size() && bits[end] == '1') ++end;
    if (end - i >= 10) runs.emplace_back(i, end);
    i = end == i ? i + 1 : end;
  }
  return runs;
}

// The first bit of each header sync of a circular track: a run of ten or more ones after a
// zero, then the group codes of 0x08; in ascending order.
std::vector<std::uint64_t> header_syncs(const std::string& bits) {
  std::vector<std::uint64_t> starts;
  const std::string twice = bits + bits + bits;
  for (const auto& [first, end] : runs_of_ones(twice)) {
    const bool opens_header = twice.compare(end, kHeaderOpenerCodes.size(), kHeaderOpenerCodes) == 0;
    if (first == 0 || first >= 2 * bits.size() || !opens_header) continue;
    const std::uint64_t at = first % bits.size();
    if (std::find(starts.begin(), starts.end(), at) == starts.end()) starts.push_back(at);
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

std::string turned(const std::string& bits, std::uint64_t start) { return bits.substr(start) + bits.substr(0, start); }

// Every track of a cc1541 disk, its header sync lengthened so that no track is whole bytes,
// imaged from a first transition at the row's place in one of its sectors. Every track the g64
// stores gives, read as a circle of its stored bytes, every block the image holds; a track is
// stored from its first header sync after the first transition where the packed end cuts a
// block, and otherwise bit for bit as packed; floptool reads the g64 back into cc1541's d64.
TEST_P(TrackStart, EveryStoredTrackGivesEveryBlock) {
  const FirstTransition& row = GetParam();
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  kvtest::TempDir dir;
  std::vector<kvtest::D64File> files = kvtest::sample_files();
  files.push_back({"FILL", "PRG", false, kvtest::random_bytes(90000, 7)});
  const Bytes d64 = kvtest::make_d64(dir.path(), "TURNS", "ab 2a", files);
  kvtest::run_ok("cc1541 -q -g " + kvtest::shell_quote((dir / "theirs.g64").string()) + " " +
                 kvtest::shell_quote((dir / "disk.d64").string()) + " >/dev/null");
  const ParsedG64 theirs = parse_g64(kvtest::read_file(dir / "theirs.g64"));

  std::vector<kvtest::TestOrbit> orbits;
  std::vector<std::string> plain(84);  // each track as the orbit packs it
  for (std::uint64_t slot = 0; slot < theirs.slots; ++slot) {
    if (theirs.bits[slot].empty()) continue;
    const std::uint64_t track = slot / 2 + 1;
    // cc1541 starts a track on a header sync; 1 to 7 more ones there leave it no whole bytes.
    std::string bits = std::string(1 + track % 7, '1') + theirs.bits[slot];
    ASSERT_NE(bits.size() % 8, 0u);
    const auto syncs = runs_of_ones(bits);  // header, data, header, ... from bit 0
    ASSERT_EQ(syncs.size(), 2 * kvtest::d64_sectors(static_cast<std::uint32_t>(track))) << slot;
    const std::uint64_t sector = (track * 5) % 17;
    const auto& [sync, opener] = syncs[2 * sector + (row.anchor == Anchor::DataOpener ? 1 : 0)];
    std::uint64_t at = (row.anchor == Anchor::HeaderSync ? sync : opener) + row.from;
    while (bits[at % bits.size()] != '1') ++at;
    at %= bits.size();
    if (!row.headers) {
      for (const auto& [first, end] : syncs) {
        if (bits.compare(end, kHeaderOpenerCodes.size(), kHeaderOpenerCodes) == 0) bits[end + 8] = '1';  // 0x01
      }
    }
    const std::string orbit = turned(bits, at);  // its first transition first
    plain[slot] = turned(orbit, 1);              // that transition's cell last
    orbits.push_back({0, kvtest::grid_radius(slot), kvtest::points_of_bits(orbit)});
  }
  const PhysicalDiskImage image = image_of(std::move(orbits));
  const auto rendition = render_g64(image);
  ASSERT_TRUE(rendition) << refusal_text(rendition);
  kvtest::write_file(dir / "ours.g64", rendition->bytes);
  const ParsedG64 ours = parse_g64(rendition->bytes);
  ASSERT_EQ(rendition->report.half_tracks.size(), 35u);

  for (std::uint64_t slot = 0; slot < 84; ++slot) {
    if (plain[slot].empty()) {
      EXPECT_TRUE(ours.bits[slot].empty()) << slot;
      continue;
    }
    const std::uint64_t bits = plain[slot].size();
    EXPECT_EQ(rendition->report.half_tracks[slot / 2].bits, bits) << slot;
    const std::string zeros((8 - bits % 8) % 8, '0');
    const std::vector<std::uint64_t> headers = header_syncs(plain[slot]);
    ASSERT_EQ(headers.empty(), !row.headers) << slot;
    const std::string expected = row.turned ? turned(plain[slot], headers.front()) : plain[slot];
    // Compared as text, a failure would print two tracks of some 60,000 bits each.
    const std::string stored = expected + zeros;
    EXPECT_TRUE(ours.bits[slot] == stored)
        << "slot " << slot << ": first difference at bit "
        << std::mismatch(stored.begin(), stored.end(), ours.bits[slot].begin(), ours.bits[slot].end()).first -
               stored.begin();

    const kvtest::StoredBlocks held = kvtest::stored_blocks(plain[slot]);  // the circle of L bits
    // Compared whole, printed as counts: the blocks' bytes would fill pages.
    const kvtest::StoredBlocks circle = kvtest::stored_blocks(ours.bits[slot]);
    EXPECT_TRUE(circle == held) << "slot " << slot << ": " << circle.size() << " of " << held.size();
    if (row.headers) {
      const kvtest::StoredBlocks once = kvtest::blocks_from_first_bit(ours.bits[slot]);
      EXPECT_TRUE(once == held) << "slot " << slot << " from its first bit: " << once.size() << " of " << held.size();
    }
    EXPECT_EQ(kvtest::stored_blocks(plain[slot] + zeros).size() < held.size(), row.plain_breaks) << slot;
    if (!row.headers) {
      EXPECT_TRUE(held.empty()) << slot;
      continue;
    }
    const auto track = static_cast<std::uint32_t>(slot / 2 + 1);
    ASSERT_EQ(held.size(), kvtest::d64_sectors(track)) << slot;
    for (const auto& [address, data] : held) {
      ASSERT_EQ(address.first, static_cast<int>(track));
      const auto from = d64.begin() + static_cast<std::ptrdiff_t>(kvtest::d64_offset(track, address.second));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), from)) << slot << "/" << address.second;
    }
  }
  if (!row.headers || !kvtest::have_tool("floptool")) return;
  const std::optional<Bytes> back = kvtest::floptool_d64(dir / "ours.g64", dir / "back.d64", 30);
  ASSERT_TRUE(back) << "floptool did not convert the g64 within 30 seconds";
  EXPECT_TRUE(*back == d64);
}

INSTANTIATE_TEST_SUITE_P(
    G64Rendition, TrackStart,
    ::testing::Values(
        FirstTransition{"in the gap after a data block", Anchor::DataOpener, 2600 + 24, true, false, false},
        FirstTransition{"inside a header's sync", Anchor::HeaderSync, 20, true, true, false},
        FirstTransition{"inside a header", Anchor::HeaderOpener, 35},
        FirstTransition{"on a data block's opener", Anchor::DataOpener, 1},
        FirstTransition{"inside a data block's payload", Anchor::DataOpener, 1234},
        FirstTransition{"in a data block's checksum", Anchor::DataOpener, 2573},
        FirstTransition{"in a data block's closing bytes", Anchor::DataOpener, 2592},
        FirstTransition{"in a payload, no header on the track", Anchor::DataOpener, 1234, false, false, false}),
    [](const ::testing::TestParamInfo<FirstTransition>& info) {
      std::string name;
      for (const char* c = info.param.where; *c != 0; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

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
