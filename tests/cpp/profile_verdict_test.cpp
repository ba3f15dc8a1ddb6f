// The interval check and the drive-profile verdict over captures read from KryoFlux stream
// sets: 1541 tracks encoded from cc1541 d64s and timed with jitter, drift, an index at an
// arbitrary angle and a few extra and missing transitions, and hand-made streams whose every
// interval is known.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_format.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/verdict/interval_check.hpp"
#include "flux/verdict/profile_verdict.hpp"
#include "kryoflux_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::Bytes;
using kvtest::MemoryMember;
using kvtest::stream_of_revolutions;

constexpr double kSampleHz = 1345536000.0 / 56.0;

using kvtest::refusal_of;

KryoFluxStreamSet read_set(const std::vector<MemoryMember>& members) {
  auto set = kvtest::read_members(members);
  EXPECT_TRUE(set) << refusal_of(set);
  return std::move(set).value();
}

// One member per step: the track an even step lies on, or at an odd step the track below it
// (what a head between two tracks reads).
MemoryMember gcr_member(const Bytes& d64, int step, int head = 0, const std::vector<int>& gaps = {}) {
  const int track = step / 2 + 1;
  const auto ring = kvtest::gcr_track_bits(d64, track, gaps);
  kvtest::SynthesisOptions options;
  options.cell_ticks = kSampleHz * 0.2 / static_cast<double>(ring.size());
  options.seed = 1000 + static_cast<std::uint64_t>(step) * 7 + static_cast<std::uint64_t>(head);
  options.start_angle = 0.07 * step;
  options.index_angle = 0.37 + 0.011 * step;
  return MemoryMember(format_text("disk{:02}.{}.raw", step, head), kvtest::synthesize_stream(ring, options).bytes);
}

Location at_step(std::uint64_t step, std::uint64_t side = 0) { return Location{kKryoFluxFormat, {step, 1}, side}; }

class GcrCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    d64_ = kvtest::make_d64(dir_.path(), 4, 3);
    if (d64_.empty()) GTEST_SKIP() << "cc1541 is not installed";
  }
  kvtest::TempDir dir_;
  Bytes d64_;
};

TEST_F(GcrCapture, EachTrackResolvesIntoItsZoneAndRecords) {
  std::vector<MemoryMember> members;
  for (int step = 0; step <= 68; ++step) {
    if (step <= 1 || step == 34 || step == 35 || step == 48 || step == 68) {
      members.push_back(gcr_member(d64_, step));
    } else {
      members.push_back(MemoryMember(format_text("disk{:02}.0.raw", step), stream_of_revolutions({})));
    }
  }
  const KryoFluxStreamSet set = read_set(members);
  struct Case {
    std::uint64_t step;
    std::optional<std::uint64_t> track, zone;
    std::uint32_t records;
    std::uint64_t zone_cell;
  };
  for (const Case& c : {Case{0, 1, 0, 21, 52000}, Case{34, 18, 1, 19, 56000}, Case{48, 25, 2, 18, 60000},
                        Case{68, 35, 3, 17, 64000}, Case{1, std::nullopt, std::nullopt, 21, 0},
                        Case{35, std::nullopt, std::nullopt, 19, 0}}) {
    SCOPED_TRACE(c.step);
    const auto finding = check_intervals(kProfileC1541, set.capture, at_step(c.step));
    ASSERT_TRUE(finding) << refusal_of(finding);
    EXPECT_EQ(finding->track, c.track);
    EXPECT_EQ(finding->zone, c.zone);
    EXPECT_EQ(finding->source_name, format_text("disk{:02}.0.raw", c.step));
    EXPECT_FALSE(finding->refusal);
    EXPECT_EQ(finding->observations, 5u);
    EXPECT_EQ(finding->agreeing, 5u);
    EXPECT_EQ(finding->median_records, c.records);
    EXPECT_EQ(finding->spacing_deviation, 0u);
    EXPECT_GE(finding->median_resolved_permille, 999u);
    ASSERT_EQ(finding->multiple_medians.size(), 3u);
    // Every record is a header and a data block of fixed length: their spacing is the record
    // in cells, sync, blocks and gap.
    ASSERT_TRUE(finding->median_spacing);
    const std::uint64_t gap = (3200000 / kvtest::cell_cycles_of_track(static_cast<int>(c.step / 2 + 1)) / 8 -
                               c.records * (5 + 10 + 9 + 5 + 325)) /
                              c.records;
    EXPECT_EQ(*finding->median_spacing, (5 + 10 + 9 + 5 + 325 + gap) * 8);
    // The measured cell, rescaled to the profile's circle, is the zone's to within the drift.
    const std::uint64_t expected_cell = 1000u * static_cast<std::uint64_t>(
                                                    kvtest::cell_cycles_of_track(static_cast<int>(c.step / 2 + 1)));
    ASSERT_TRUE(finding->median_cell_milli);
    EXPECT_NEAR(static_cast<double>(*finding->median_cell_milli), static_cast<double>(expected_cell),
                expected_cell * 0.01);
    if (c.zone) {
      EXPECT_EQ(finding->zone_cell_milli, c.zone_cell);
    } else {
      EXPECT_FALSE(finding->zone_cell_milli);
    }
  }
  // A location without usable flux answers the refusal finding, still counting its revolutions.
  const auto empty = check_intervals(kProfileC1541, set.capture, at_step(2));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->refusal, kNoIntervalPopulation);
  EXPECT_EQ(empty->track, 2u);
  EXPECT_EQ(empty->observations, 0u);
  EXPECT_EQ(empty->spacing_deviation, UINT64_MAX);
  EXPECT_EQ(empty->spread, UINT64_MAX);
  EXPECT_TRUE(empty->multiple_medians.empty());
  EXPECT_FALSE(empty->median_cell_milli);

  const auto absent = check_intervals(kProfileC1541, set.capture, at_step(2, 1));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().name, "c1541");
  EXPECT_EQ(absent.error().reason, "capture supplied no such location");
  EXPECT_EQ(absent.error().category, ErrorCategory::InvalidImage);
}

TEST(IntervalCheck, KnownIntervalsResolveAtTheSingleCell) {
  // Intervals of 1, 2 and 3 cells of 80 ticks: the k = 1 candidate resolves them all, the
  // k = 2 candidate only the two-cell ones, so the single cell wins. A record: a block, nine
  // one-cell intervals (a landmark), another block, nine more; 18 + 10 + 15 cells.
  const std::vector<std::uint64_t> record = {240, 160, 240, 160, 240, 80, 80, 80,  80,  80,  80,  80,  80,  80,
                                             160, 240, 160, 240, 160, 80, 80, 80,  80,  80,  80,  80,  80,  80};
  std::vector<std::uint64_t> revolution;
  for (int i = 0; i < 12; ++i) revolution.insert(revolution.end(), record.begin(), record.end());
  // A revolution of 99 transitions is not usable; the two full ones are.
  const std::vector<std::uint64_t> short_revolution(99, 80);
  std::vector<MemoryMember> members;
  members.emplace_back("k00.0.raw", stream_of_revolutions({revolution, short_revolution, revolution}));
  const KryoFluxStreamSet set = read_set(members);
  const auto finding = check_intervals(kProfileC1541, set.capture, at_step(0));
  ASSERT_TRUE(finding) << refusal_of(finding);
  EXPECT_EQ(finding->observations, 3u);
  EXPECT_EQ(finding->agreeing, 2u);
  EXPECT_EQ(finding->median_resolved_permille, 1000u);
  // A window holds transitions, so the interval that crosses its opening index (the first
  // three-cell one) is not among its intervals.
  EXPECT_EQ(finding->multiple_medians, (std::vector<std::uint64_t>{216, 60, 59}));
  EXPECT_EQ(finding->spread, 0u);
  EXPECT_EQ(finding->median_records, 12u);
  EXPECT_EQ(finding->median_spacing, 43u);
  EXPECT_EQ(finding->spacing_deviation, 0u);
  // The wrap spacing (30 + 10 cells) departs; it starts at the last record's first landmark,
  // 11 records and one block after the first transition, which the index precedes by 50 ticks.
  const std::uint64_t span = 12 * 3440;
  ASSERT_TRUE(finding->departure);
  EXPECT_EQ(*finding->departure, (11 * 3440 + 1040 - 50) * 3200000ull / span);
  EXPECT_EQ(finding->median_cell_milli, 80ull * 3200000 * 1000 / span);
}

TEST_F(GcrCapture, VerdictClaimsEveryTrackOfAWholeDisk) {
  std::vector<MemoryMember> members;
  for (int step = 0; step <= 69; ++step) {
    // Half-tracks at a few places only, to keep the set small.
    if (step % 2 == 0 || step == 1 || step == 41) {
      members.push_back(gcr_member(d64_, step));
    } else {
      members.push_back(MemoryMember(format_text("disk{:02}.0.raw", step), stream_of_revolutions({})));
    }
  }
  const KryoFluxStreamSet set = read_set(members);
  const auto outcome = claim_capture(set.capture, std::string("c1541"));
  ASSERT_TRUE(outcome) << refusal_of(outcome);
  EXPECT_EQ(outcome->pinned, "c1541");
  EXPECT_EQ(outcome->statements, (std::vector<std::string>{"profile 'c1541' was pinned by the caller, so it was "
                                                           "consulted whether or not it would have won the ranking"}));
  ASSERT_EQ(outcome->reports.size(), 1u);
  const VerdictReport& report = outcome->reports[0];
  EXPECT_EQ(report.claimed, 35u);
  EXPECT_EQ(report.declared, 35u);
  EXPECT_EQ(report.confidence, 100u);
  ASSERT_EQ(report.entries.size(), 70u);
  for (const ReportEntry& entry : report.entries) {
    SCOPED_TRACE(entry.position_numerator);
    EXPECT_EQ(entry.claimed, entry.position_numerator % 2 == 0);
    if (entry.position_numerator % 2 == 0 && !entry.claimed) {
      ADD_FAILURE() << *entry.finding;
    }
    if (entry.position_numerator % 2 == 1 && entry.observations == 0) {
      // Flux that does not resolve is named before the addressing.
      EXPECT_EQ(entry.finding, kNoIntervalPopulation);
    } else if (entry.position_numerator % 2 == 1) {
      EXPECT_EQ(entry.finding, format_text("source position {} is not one this family's addressing covers, which "
                                           "takes {}",
                                           entry.position_numerator, step_ratio_text(kProfileC1541)));
    }
  }
  ASSERT_GE(report.statements.size(), 6u);
  EXPECT_EQ(report.statements[0], "Commodore 1541 claims 35 of the 35 locations its density map declares");
  EXPECT_EQ(report.statements[1], "zone 0: locations 1-17 claim 21 records each; 17 of 17 recovered, holding 21 "
                                  "records each");
  EXPECT_EQ(report.statements[4], "zone 3: locations 31-35 claim 17 records each; 5 of 5 recovered, holding 17 "
                                  "records each");
  EXPECT_EQ(report.statements.back(), format_text("every declared fact above is the family's, not the capture's: {}",
                                                  kProfileC1541.declaration));
  // Step 1 reads track 1 again: the two hold the same content.
  EXPECT_TRUE(report.entries[0].has_twin);
  EXPECT_TRUE(report.entries[1].has_twin);
  EXPECT_EQ(report.entries[1].twin_numerator, 0u);
  ASSERT_EQ(report.zones.size(), 4u);
  EXPECT_EQ(report.zones[1].claimed, 7u);
  EXPECT_EQ(report.zones[1].cell_milli, 56000u);

  // Unpinned, the one enrolled profile claims it as well.
  const auto ranked = claim_capture(set.capture, std::nullopt);
  ASSERT_TRUE(ranked) << refusal_of(ranked);
  EXPECT_EQ(ranked->statements,
            (std::vector<std::string>{"1 enrolled drive profile was consulted; 1 claimed the capture, ranked by confidence"}));
  EXPECT_FALSE(ranked->pinned);
  EXPECT_EQ(ranked->reports.at(0).confidence, 100u);
}

TEST_F(GcrCapture, UnequalRecordSpacingIsNamed) {
  // Gaps of 4, 8, 12 ... bytes: 21 records, none spaced like its neighbour.
  std::vector<int> gaps;
  for (int s = 0; s < 21; ++s) gaps.push_back(4 + 4 * (s % 7));
  std::vector<MemoryMember> members;
  members.push_back(gcr_member(d64_, 0, 0, gaps));
  const KryoFluxStreamSet set = read_set(members);
  const auto claim = profile_verdict(kProfileC1541, set.capture);
  ASSERT_TRUE(claim) << refusal_of(claim);
  ASSERT_EQ(claim->entries.size(), 1u);
  const LocationVerdict& verdict = claim->entries[0];
  EXPECT_EQ(verdict.finding.median_records, 21u);
  ASSERT_TRUE(verdict.reason);
  EXPECT_EQ(*verdict.reason, format_text("the spacing between records at location 1 does not repeat: it departs from "
                                         "its own median by {} bits",
                                         verdict.finding.spacing_deviation));
  EXPECT_GT(verdict.finding.spacing_deviation, 0u);
  EXPECT_FALSE(verdict.claimed);
  EXPECT_EQ(claim->confidence, 0u);
}

TEST(ProfileVerdict, PinsAndCapturesNothingClaims) {
  std::vector<MemoryMember> members;
  for (int step = 0; step <= 1; ++step) {
    members.emplace_back(format_text("n{:02}.0.raw", step),
                         stream_of_revolutions({std::vector<std::uint64_t>(50, 80), std::vector<std::uint64_t>(50, 80)}));
  }
  const KryoFluxStreamSet set = read_set(members);
  for (const std::string pin : {"pc-3.5-hd", "C1541"}) {
    const auto refused = claim_capture(set.capture, pin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category, ErrorCategory::NotFound);
    EXPECT_EQ(refused.error().name, "drive-profile");
    EXPECT_EQ(refused.error().reason, format_text("'{}' names no enrolled drive profile; this build enrolls c1541", pin));
  }
  const auto pinned = claim_capture(set.capture, std::string("c1541"));
  ASSERT_TRUE(pinned) << refusal_of(pinned);
  const VerdictReport& report = pinned->reports.at(0);
  EXPECT_EQ(report.claimed, 0u);
  EXPECT_EQ(report.confidence, 0u);
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[0].finding, kNoIntervalPopulation);
  EXPECT_EQ(report.entries[0].observations, 2u);
  EXPECT_EQ(report.entries[1].finding, kNoIntervalPopulation);
  EXPECT_EQ(report.statements.at(1), "zone 0: locations 1-17 claim 21 records each; 0 of 17 recovered, holding nothing");

  const auto unpinned = claim_capture(set.capture, std::nullopt);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(unpinned.error().reason, "no enrolled drive profile claims this capture; 1 was consulted and none "
                                     "recognized a location it declares");
}

}  // namespace
