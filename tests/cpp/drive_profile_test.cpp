// The drive profile table and its arithmetic, checked against the published facts of each drive
// (sector counts per 1541 track, data rates and rotation speeds) rather than against the table.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "flux/profile/drive_profile.hpp"
#include "catalog/articles.hpp"
#include "catalog/device_types.hpp"

using namespace kolvatine;

namespace {

// Sectors per track of a 1541 disk as the d64 layout lays them out: tracks 1-17 hold 21,
// 18-24 hold 19, 25-30 hold 18, 31-35 hold 17.
std::uint32_t d64_sectors(std::uint64_t track) {
  // Computed from the track number alone, so it stays independent of the profile table it checks;
  // tracks past 35 fall into the 17 case.
  if (track <= 17) return 21;
  if (track <= 24) return 19;
  if (track <= 30) return 18;
  return 17;
}

// The 1541's speed zones: bit cells of 16 MHz / (13, 14, 15, 16) / 4 reference ticks.
std::uint64_t c1541_cell(std::uint64_t track) {
  // The cell in reference ticks is the zone divisor times 4: 52 on tracks 1-17, 56 on 18-24, 60 on
  // 25-30, 64 on 31-35.
  const std::uint64_t divisor = track <= 17 ? 13 : track <= 24 ? 14 : track <= 30 ? 15 : 16;
  return divisor * 4;
}

TEST(DriveProfile, EveryWholeTrackOfThe1541FallsInTheZoneOfItsSectorCount) {
  for (std::uint64_t track = 1; track <= 35; ++track) {
    SCOPED_TRACE(track);
    // zone_of takes the position as numerator and denominator, so whole track n is n/1. The match
    // carries both the zone's index and a pointer to it, and the test checks these against each
    // other.
    const auto match = zone_of(kProfileC1541, track, 1);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->zone->records, d64_sectors(track));
    EXPECT_EQ(&kProfileC1541.density_zones[match->index], match->zone);
    const auto cell = zone_cell(kProfileC1541, *match->zone);
    ASSERT_TRUE(cell.has_value());
    EXPECT_EQ(*cell, (Fraction{c1541_cell(track), 1}));
  }
}

// A track position as a fraction, and the index of the zone expected to hold it, or none.
struct PositionCase {
  const DriveProfile* profile;
  std::uint64_t numerator;
  std::uint64_t denominator;
  std::optional<std::uint64_t> zone;
};

TEST(DriveProfile, PositionsBetweenAndBeyondTheZonesAreHeldByNone) {
  // A zone's range includes both of its ends, and positions in a gap between ranges or past the
  // last one belong to no zone. The single H17 zone covers 0-39, so 77/2 = 38.5 falls inside it
  // and 79/2 = 39.5 does not.
  const PositionCase cases[] = {
      {&kProfileC1541, 3, 2, 0},              // half-track 1.5 lies inside zone 0's range
      {&kProfileC1541, 35, 2, std::nullopt},  // 17.5: after zone 0 ends at 17, before zone 1 at 18
      {&kProfileC1541, 36, 1, std::nullopt},
      {&kProfileC1541, 0, 1, std::nullopt},
      {&kProfileC1541, 17, 1, 0},
      {&kProfileC1541, 18, 1, 1},
      {&kProfileC1541, 71, 2, std::nullopt},  // 35.5, past the last zone
      {&kProfileC1541, 34, 0, 3},             // a zero denominator reads the position as 34
      {&kProfilePc35Hd, 0, 1, 0},
      {&kProfilePc35Hd, 79, 1, 0},
      {&kProfilePc35Hd, 80, 1, std::nullopt},
      {&kProfileHeathH17_1Soft, 39, 1, 0},
      {&kProfileHeathH17_1Soft, 40, 1, std::nullopt},
      {&kProfileHeathH17_1Soft, 77, 2, 0},
      {&kProfileHeathH17_1Soft, 79, 2, std::nullopt},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(std::string(c.profile->id) + " " + std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
    const auto match = zone_of(*c.profile, c.numerator, c.denominator);
    ASSERT_EQ(match.has_value(), c.zone.has_value());
    // Compared only when both sides agree that a zone exists; the ASSERT above already stops on a
    // mismatch.
    if (match) EXPECT_EQ(match->index, *c.zone);
  }
}

// A single-zone drive, with its published rate and speed, the cell length expected in reference
// ticks and its count of declared locations.
struct CellCase {
  const DriveProfile* profile;
  // The drive's published bit rate in cells per second and its rotation speed.
  std::uint64_t cells_per_second;
  std::uint64_t rpm;
  std::uint64_t cell_cycles;
  std::uint64_t declared_locations;
};

TEST(DriveProfile, CellsAndCirclesAgreeWithEachDrivesPublishedRateAndSpeed) {
  // The check at the cell test means cell ticks × cells per second must equal the reference clock.
  // A 24-tick cell at 1,000,000 cells/s needs a 24 MHz clock, and 16 ticks at the same rate needs
  // a 16 MHz one. MFM spends two cells per data bit, so 500 kbit/s is listed as 1,000,000 cells/s.
  const CellCase cases[] = {
      {&kProfilePc525Hd, 1'000'000, 360, 24, 80},        // MFM 500 kbit/s: two cells a bit
      {&kProfileHeathH17_1Soft, 250'000, 300, 64, 40},    // FM 125 kbit/s
      {&kProfileHeathH17_4Soft, 500'000, 300, 32, 80},    // MFM 250 kbit/s
      {&kProfileHeathH17_1SoftDd, 500'000, 300, 32, 40},  // MFM 250 kbit/s
      {&kProfilePc35Hd, 1'000'000, 300, 16, 80},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(std::string(c.profile->id));
    // Only single-zone profiles are checked here, and zone_cell is asked about that one zone.
    ASSERT_EQ(c.profile->density_zones.size(), 1u);
    const auto cell = zone_cell(*c.profile, c.profile->density_zones[0]);
    ASSERT_TRUE(cell.has_value());
    EXPECT_EQ(*cell, (Fraction{c.cell_cycles, 1}));
    EXPECT_EQ(cell->numerator * c.cells_per_second, c.profile->reference_clock_hz);
    // One rotation lasts 60/rpm seconds of the reference clock.
    EXPECT_EQ(c.profile->cycles_per_rotation * c.rpm, c.profile->reference_clock_hz * 60);
    EXPECT_EQ(declared_location_count(*c.profile), c.declared_locations);
  }
  // The 1541 has four zones, so only its 300 rpm rotation and 35 locations are checked for it.
  EXPECT_EQ(kProfileC1541.cycles_per_rotation * 300, kProfileC1541.reference_clock_hz * 60);
  EXPECT_EQ(declared_location_count(kProfileC1541), 35u);
}

TEST(DriveProfile, ACellTooWideForSixtyFourBitsIsRefused) {
  // The cell is the clock times the fourth field, divided by the third, the rate. Here 16,000,000
  // × UINT64_MAX / 3 cannot be held in 64 bits, and the refusal is named after the profile's codec
  // family.
  DensityZone zone{0, 0, 3, UINT64_MAX, 1};
  const auto refused = zone_cell(kProfileC1541, zone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().name, "c1541");
  EXPECT_EQ(refused.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: a declared cell is wider than exact arithmetic holds here");
  // A fraction that reduces back into range is fine: 16e6 x 2^63 / 2^63.
  const auto reduced = zone_cell(kProfileC1541, DensityZone{0, 0, 1ULL << 63, 1ULL << 63, 1});
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(*reduced, (Fraction{16'000'000, 1}));
  // A zero rate reduces by the product itself.
  const auto zero = zone_cell(kProfileC1541, DensityZone{0, 0, 0, 5, 1});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, (Fraction{1, 0}));
}

struct StepCase {
  const DriveProfile* profile;
  std::uint64_t steps;
  std::optional<std::uint64_t> track;
};

TEST(DriveProfile, HeadStepsMapToFamilyTracksThroughThePitch) {
  // The 1541 takes two steps per track and numbers tracks from 1, so step s reaches track s/2 + 1
  // only for even s: 34 gives 18 and 68 gives 35, while odd steps 1 and 35 land between tracks.
  // UINT64_MAX − 1 gives (2^64 − 2)/2 + 1 = 2^63 without overflow. The other profiles step once
  // per track, starting at 0.
  const StepCase cases[] = {
      {&kProfileC1541, 0, 1},          {&kProfileC1541, 34, 18},     {&kProfileC1541, 35, std::nullopt},
      {&kProfileC1541, 68, 35},        {&kProfileC1541, 1, std::nullopt},
      {&kProfileHeathH17_1Soft, 39, 39}, {&kProfilePc35Hd, 79, 79},   {&kProfilePc525Hd, 0, 0},
      {&kProfileC1541, UINT64_MAX - 1, 1ULL << 63},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(std::string(c.profile->id) + " step " + std::to_string(c.steps));
    EXPECT_EQ(track_of_step(*c.profile, c.steps), c.track);
  }
}

TEST(DriveProfile, StepRatioTexts) {
  EXPECT_EQ(step_ratio_text(kProfileC1541), "2 step(s) to a location");
  for (const DriveProfile* profile : kDriveProfiles) {
    if (profile != &kProfileC1541) EXPECT_EQ(step_ratio_text(*profile), "1 step(s) to a location");
  }
  // A 48 tpi stepper on 96 tpi tracks crosses two locations per step, so step 3 reaches track 6.
  DriveProfile coarse = kProfileHeathH17_1Soft;
  coarse.step_tpi = 48;
  coarse.track_tpi = 96;
  EXPECT_EQ(step_ratio_text(coarse), "1 step(s) across every 2 locations");
  EXPECT_EQ(track_of_step(coarse, 3), 6u);
  // A track number past 64 bits is no track, never a wrapped small one.
  EXPECT_EQ(track_of_step(coarse, UINT64_MAX), std::nullopt);
  // With a zero step pitch there is no ratio, and no step maps to a track.
  coarse.step_tpi = 0;
  EXPECT_EQ(step_ratio_text(coarse), "no step pitch at all");
  EXPECT_EQ(track_of_step(coarse, 3), std::nullopt);
}

TEST(DriveProfile, EveryProfileIsFoundByItsIdAndNamesAnArticleTheCatalogHolds) {
  // Every enrolled profile must be found by its exact id, name a catalog article, and share the
  // settings expected of all of them. The two lookups after the loop show that ids match
  // case-sensitively and without trimming.
  for (const DriveProfile* profile : kDriveProfiles) {
    SCOPED_TRACE(std::string(profile->id));
    EXPECT_EQ(find_drive_profile(profile->id), profile);
    EXPECT_NE(find_article(profile->article_id), nullptr);
    ASSERT_NE(profile->codec, nullptr);
    EXPECT_EQ(profile->codec->family, profile == &kProfileC1541 ? "c1541" : "ibm");
    EXPECT_EQ(profile->strength_names.size(), 3u);
    EXPECT_EQ(profile->strength_names.back(), "strong");
    EXPECT_EQ(profile->window, (Fraction{1, 2}));
    EXPECT_EQ(profile->read_channel.weak_rule, 2);
    EXPECT_EQ(profile->read_channel.unzoned_rule, 1);
  }
  EXPECT_EQ(find_drive_profile("C1541"), nullptr);
  EXPECT_EQ(find_drive_profile("c1541 "), nullptr);
}

TEST(DriveProfile, EveryFluxBearingDeviceTypeNamesAnEnrolledProfile) {
  std::size_t bearing = 0;
  // Only device types with a flux path count; there must be six, and each path must name a profile
  // tied to the same article as the device type.
  for (const DeviceTypeRecord& record : device_type_records()) {
    if (!record.flux_path) continue;
    ++bearing;
    SCOPED_TRACE(std::string(record.id));
    const DriveProfile* profile = find_drive_profile(*record.flux_path);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->article_id, record.article->id);
  }
  EXPECT_EQ(bearing, 6u);
}

TEST(DriveProfile, TheMeasuredDeclarationKeepsItsWideGaps) {
  const std::string declaration(kProfileHeathH17_1SoftDd.declaration);
  // Matches 18 spaces followed by a non-space. Three such matches, plus the absence of any run of
  // 19 spaces below, pin the three wide gaps to exactly 18 spaces each.
  const std::regex gap(" {18}[^ ]");
  EXPECT_EQ(std::distance(std::sregex_iterator(declaration.begin(), declaration.end(), gap), std::sregex_iterator()),
            3);
  EXPECT_EQ(declaration.find("                   "), std::string::npos);
}

}  // namespace
