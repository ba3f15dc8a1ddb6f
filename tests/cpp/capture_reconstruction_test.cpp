// The reconstruction of a capture into image orbits: 1541 tracks encoded from a cc1541 d64 and
// timed with jitter, drift, an index at an arbitrary angle and a few extra and missing
// transitions must come back as points whose cell intervals spell the written track, and the
// refusals and loss account follow the capture's shape.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/capture/capture_run.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/reconstruction/capture_reconstruction.hpp"
#include "kryoflux_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::Bytes;
using kvtest::MemoryMember;
using kvtest::StreamWriter;

constexpr double kSampleHz = 1345536000.0 / 56.0;
constexpr std::int64_t kRevolution = 268435456;

using kvtest::refusal_of;

KryoFluxStreamSet read_set(const std::vector<MemoryMember>& members) {
  auto set = kvtest::read_members(members);
  EXPECT_TRUE(set) << refusal_of(set);
  return std::move(set).value();
}

// A member with a single index record: no revolution is bounded.
MemoryMember unbounded_member(const std::string& name) {
  StreamWriter w;
  w.flux(100);
  w.index(w.position(), 10, 0);
  w.flux(100);
  w.stream_end(w.position(), 0);
  w.end_of_file();
  return MemoryMember(name, w.bytes());
}

// A member whose revolutions each hold the given number of 80-tick intervals.
MemoryMember counted_member(const std::string& name, const std::vector<int>& counts) {
  StreamWriter w;
  w.flux(100);
  std::uint32_t counter = 0;
  for (const int count : counts) {
    w.index(w.position(), 40, counter++);
    for (int i = 0; i < count; ++i) w.flux(80 + (i % 3) * 80);
  }
  w.index(w.position(), 40, counter);
  w.flux(100);
  w.stream_end(w.position(), 0);
  w.end_of_file();
  return MemoryMember(name, w.bytes());
}

// The bits a list of coherent point angles spells at `cell` angle units a cell: each interval
// between consecutive points, rounded to whole cells, as that many cells ending in a one.
std::string bits_of(const std::vector<std::int64_t>& angles, double cell) {
  std::string bits;
  for (std::size_t i = 1; i < angles.size(); ++i) {
    const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(angles[i] - angles[i - 1]) / cell));
    bits.append(n > 0 ? n - 1 : 0, '0');
    bits.push_back('1');
  }
  return bits;
}

// A member reading `ring` over five revolutions, the stream and the index placed as for `step`.
MemoryMember synthesized_member(const std::string& name, const std::vector<std::uint8_t>& ring, int step,
                                std::uint64_t seed) {
  kvtest::SynthesisOptions options;
  options.cell_ticks = kSampleHz * 0.2 / static_cast<double>(ring.size());
  options.seed = seed;
  options.start_angle = 0.21 * step;
  options.index_angle = 0.83 - 0.1 * step;
  return MemoryMember(name, kvtest::synthesize_stream(ring, options).bytes);
}

// The orbit's points spell the written ring all round the circle, the interval across the
// index included: a transition under the index that the first revolution saw on neither side of
// it (before its first index and after its second, as at step 1 below) keeps its point.
void expect_spells_ring(const PositionSummary& summary, const ReconstructedOrbit& orbit,
                        const std::vector<std::uint8_t>& written) {
  std::vector<std::int64_t> angles;
  for (const FluxPoint& point : orbit.points) angles.push_back(static_cast<std::int64_t>(point.angle));
  ASSERT_FALSE(angles.empty());
  angles.push_back(angles.front() + kRevolution);
  std::string ring;
  for (const std::uint8_t bit : written) ring.push_back(bit ? '1' : '0');
  const std::string bits = bits_of(angles, static_cast<double>(summary.cell_milli) / 1000.0);
  EXPECT_EQ(bits.size(), ring.size());
  EXPECT_NE((ring + ring).find(bits), std::string::npos);
}

TEST(CaptureReconstruction, RadialLattice) {
  // (685806 - 3175 x step) / 12, truncated, never below zero.
  for (const auto& [step, radius] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 57150}, {1, 56885}, {2, 56621}, {68, 39158}, {215, 265}, {216, 0}, {217, 0}, {UINT64_MAX, 0}}) {
    EXPECT_EQ(lattice_radius(step), radius) << step;
  }
}

TEST(CaptureReconstruction, GcrTracksComeBackAsTheWrittenBits) {
  kvtest::TempDir dir;
  const Bytes d64 = kvtest::make_d64(dir.path(), 3, 11);
  if (d64.empty()) GTEST_SKIP() << "cc1541 is not installed";
  std::vector<MemoryMember> members;
  std::vector<std::vector<std::uint8_t>> rings;
  for (int step = 0; step <= 4; ++step) {
    if (step == 3) {
      members.push_back(unbounded_member("g03.0.raw"));
      continue;
    }
    // Step 1 reads track 1 again, as a head between tracks 1 and 2 would.
    const int track = step / 2 + 1;
    rings.push_back(kvtest::gcr_track_bits(d64, track));
    members.push_back(synthesized_member(format_text("g{:02}.0.raw", step), rings.back(), step,
                                         40 + static_cast<std::uint64_t>(step)));
  }
  const KryoFluxStreamSet set = read_set(members);
  const auto result = reconstruct_capture(set.capture, ReductionPolicy{0, MeasuredRecordings{}});
  ASSERT_TRUE(result) << refusal_of(result);

  EXPECT_EQ(result->swept, 4u);
  EXPECT_EQ(result->recordings, (std::vector<std::uint64_t>{0, 1, 2, 4}));
  ASSERT_EQ(result->positions.size(), 4u);
  ASSERT_EQ(result->orbits.size(), 4u);
  const std::vector<std::uint64_t> steps = {0, 1, 2, 4};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    const PositionSummary& summary = result->positions[i];
    const ReconstructedOrbit& orbit = result->orbits[i];
    EXPECT_EQ(summary.step, steps[i]);
    EXPECT_TRUE(summary.admitted);
    EXPECT_EQ(summary.revolutions, 5u);
    EXPECT_EQ(summary.radius, lattice_radius(steps[i]));
    EXPECT_EQ(orbit.radius, lattice_radius(steps[i]));
    EXPECT_EQ(summary.unaligned, 0u);
    EXPECT_EQ(summary.points, orbit.points.size());
    EXPECT_EQ(summary.coherent, orbit.points.size());
    EXPECT_NEAR(static_cast<double>(summary.points), static_cast<double>(summary.counts.at(0)), 1.0);
    // Extra and missing transitions move a revolution's count by a few, never by a thousandth.
    EXPECT_LT(summary.count_spread, 1u + 1u);
    // The first point states the written widths; the states alternate from positive.
    ASSERT_FALSE(orbit.points.empty());
    EXPECT_EQ(orbit.points[0].widths, (WriteWidths{330, 432}));
    for (std::size_t k = 0; k < orbit.points.size(); ++k) {
      EXPECT_EQ(orbit.points[k].state, k % 2 == 0 ? PointState::Positive : PointState::Negative);
      if (k > 0) {
        EXPECT_FALSE(orbit.points[k].widths);
      }
    }
    // A transition lost in one revolution inside a gap or a sector of zeros (track 3 is mostly
    // empty sectors), or one that fell on the other side of the index, moves no cell.
    expect_spells_ring(summary, orbit, rings[i]);
  }

  // Loss: the unbounded member, the device facts (three per synthesised member), every marker
  // and the flux before the first and after the last index.
  std::uint64_t markers = 0;
  std::uint64_t outside = 0;
  for (const auto& [location, entry] : set.capture.locations) {
    for (const CaptureRunHeader& run : entry.runs) {
      markers += run.markers;
      outside += run.before_first_index + run.from_last_index;
    }
  }
  EXPECT_EQ(result->loss,
            (LossAccount{
                {"capture-metadata", "device and host facts the capture stated, which the image has no place for", 12},
                {"marker-channel",
                 "index and other timed markers the capture recorded, which the image carries only as the angular "
                 "frame they established",
                 markers},
                {"outside-the-revolution",
                 "transitions recorded before a transfer's first index and after its last, which no circular "
                 "observation bounded",
                 outside},
                {"unbounded-location",
                 "locations whose transfers carried too few index events to bound one whole revolution", 1},
            }));
  EXPECT_EQ(markers, 4u * 6u + 1u);
  EXPECT_STREQ(result->provenance.id, "kolvatine");
  EXPECT_EQ(result->provenance.statements,
            (std::vector<std::string>{
                "side: 0", "recordings: measured",
                "declared: side 0 of the capture, reduced under the gap-first reconstruction",
                "declared: the rig's radial lattice — first step at 57150 microns, 3175/12 microns per step",
                "assumed: written geometry 330/432 microns plateau/guard — ISO 6596-1 and ECMA-70 fix the written "
                "track at 0,330 mm; the guard is a working figure",
                "measured: 4 of 4 swept positions resolve a recording under the count-spread discriminator"}));

  // The image builder takes the orbits as they are.
  const auto image = build_image_from_reconstruction(0, result->provenance, result->orbits, 1 << 20);
  ASSERT_TRUE(image) << refusal_of(image);
  EXPECT_EQ(image->orbits.size(), 4u);
}

TEST(CaptureReconstruction, ATransitionUnderTheIndexIsReadOnce) {
  // Track 9 read with the index on a transition that the first revolution sees just after its
  // first index and again just before its second.
  kvtest::TempDir dir;
  const Bytes d64 = kvtest::make_d64(dir.path(), 3, 11);
  if (d64.empty()) GTEST_SKIP() << "cc1541 is not installed";
  const std::vector<std::uint8_t> ring = kvtest::gcr_track_bits(d64, 9);
  const KryoFluxStreamSet set = read_set({synthesized_member("i00.0.raw", ring, 0, 109)});
  const auto result = reconstruct_capture(set.capture, ReductionPolicy{0, MeasuredRecordings{}});
  ASSERT_TRUE(result) << refusal_of(result);
  ASSERT_EQ(result->orbits.size(), 1u);
  expect_spells_ring(result->positions[0], result->orbits[0], ring);
}

TEST(CaptureReconstruction, ARevolutionReadBadlyIsOutvoted) {
  // Track 5 read five times at 78 ticks a cell, every revolution the same but one, in which 300
  // intervals from the middle of the track came out longest first: the same transitions, the
  // stretch as long as before, each inside it up to tens of cells from where the others have it.
  kvtest::TempDir dir;
  const Bytes d64 = kvtest::make_d64(dir.path(), 3, 11);
  if (d64.empty()) GTEST_SKIP() << "cc1541 is not installed";
  const std::vector<std::uint8_t> ring = kvtest::gcr_track_bits(d64, 5);
  std::vector<std::size_t> ones;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    if (ring[k]) ones.push_back(k);
  }
  std::vector<std::uint64_t> intervals = {(ones.front() + ring.size() - ones.back()) * 78};
  for (std::size_t k = 1; k < ones.size(); ++k) intervals.push_back((ones[k] - ones[k - 1]) * 78);
  for (const std::size_t bad : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(bad);
    std::vector<std::vector<std::uint64_t>> revolutions(5, intervals);
    const auto middle = revolutions[bad].begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::sort(middle, middle + 300, std::greater<>());
    const KryoFluxStreamSet set = read_set({MemoryMember("o00.0.raw", kvtest::stream_of_revolutions(revolutions))});
    const auto result = reconstruct_capture(set.capture, ReductionPolicy{0, MeasuredRecordings{}});
    ASSERT_TRUE(result) << refusal_of(result);
    ASSERT_EQ(result->orbits.size(), 1u);
    EXPECT_EQ(result->positions[0].unaligned, 0u);
    EXPECT_EQ(result->positions[0].coherent, result->positions[0].points);
    expect_spells_ring(result->positions[0], result->orbits[0], ring);
  }
}

TEST(CaptureReconstruction, RecordingsAndGroups) {
  // Steps 0 and 1 hold revolutions of 300 intervals each; step 2 revolutions of 300 and 400
  // (no recording by the count spread, but beside one); step 3 nothing bounded.
  std::vector<MemoryMember> members;
  members.push_back(counted_member("r00.0.raw", {300, 300, 300}));
  members.push_back(counted_member("r01.0.raw", {300, 300, 300}));
  members.push_back(counted_member("r02.0.raw", {300, 400, 300}));
  const KryoFluxStreamSet set = read_set(members);

  const auto measured = reconstruct_capture(set.capture, ReductionPolicy{0, MeasuredRecordings{}});
  ASSERT_TRUE(measured) << refusal_of(measured);
  EXPECT_EQ(measured->recordings, (std::vector<std::uint64_t>{0, 1}));
  ASSERT_EQ(measured->positions.size(), 3u);
  EXPECT_EQ(measured->positions[2].count_spread, 250u);  // (400 - 300) x 1000 / 400
  EXPECT_EQ(measured->positions[0].count_spread, 0u);
  EXPECT_TRUE(measured->positions[0].admitted);
  EXPECT_TRUE(measured->positions[1].admitted);
  EXPECT_EQ(measured->orbits.size(),
            static_cast<std::size_t>(std::count_if(measured->positions.begin(), measured->positions.end(),
                                                   [](const PositionSummary& p) { return p.admitted; })));
  EXPECT_EQ(measured->notes.back(),
            "measured: 2 of 3 swept positions resolve a recording under the count-spread discriminator");

  const auto declared = reconstruct_capture(set.capture, ReductionPolicy{0, DeclaredRecordings{{2, 2}}});
  ASSERT_TRUE(declared) << refusal_of(declared);
  EXPECT_EQ(declared->recordings, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(declared->notes.back(), "declared: 1 positions named as recordings by the policy");
  EXPECT_EQ(declared->provenance.statements.at(1), "recordings: declared at [2]");
}

TEST(CaptureReconstruction, GroupsFollowTheTrackOfTheirFirstPositionAndStopAtAGap) {
  // Steps 0, 1 and 4 read one track (300 intervals a revolution), steps 2 and 3 another (400,
  // never the same track as 300), step 6 the first again past step 5, which bounds no revolution
  // and so leaves a gap among the swept positions. The groups are
  // {0, 1}, {2, 3}, {4} and {6}: a group is admitted whole when it holds a declared recording.
  std::vector<MemoryMember> members;
  const std::vector<std::pair<int, int>> steps = {{0, 300}, {1, 300}, {2, 400}, {3, 400}, {4, 300}, {6, 300}};
  for (const auto& [step, count] : steps) {
    members.push_back(counted_member(format_text("r{:02}.0.raw", step), {count, count, count}));
    if (step == 4) members.push_back(unbounded_member("r05.0.raw"));
  }
  const KryoFluxStreamSet set = read_set(members);
  struct Case {
    std::vector<std::uint64_t> declared;
    std::vector<std::uint64_t> admitted;
  };
  const std::vector<Case> cases = {
      {{1}, {0, 1}},
      {{2}, {2, 3}},
      {{4}, {4}},
      {{0, 4}, {0, 1, 4}},
      {{6}, {6}},
      {{0, 1, 2, 3, 4, 6}, {0, 1, 2, 3, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_text("declared {}", c.declared));
    const auto result = reconstruct_capture(set.capture, ReductionPolicy{0, DeclaredRecordings{c.declared}});
    ASSERT_TRUE(result) << refusal_of(result);
    std::vector<std::uint64_t> admitted;
    for (const PositionSummary& p : result->positions) {
      if (p.admitted) admitted.push_back(p.step);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(result->orbits.size(), c.admitted.size());
  }
  // Every position resolves a recording under the count spread: all are admitted.
  const auto measured = reconstruct_capture(set.capture, ReductionPolicy{0, MeasuredRecordings{}});
  ASSERT_TRUE(measured) << refusal_of(measured);
  EXPECT_TRUE(std::all_of(measured->positions.begin(), measured->positions.end(),
                          [](const PositionSummary& p) { return p.admitted; }));
}

TEST(CaptureReconstruction, Refusals) {
  const auto two_heads = kvtest::read_members({counted_member("s00.0.raw", {300, 300}), counted_member("s00.1.raw", {300, 300})});
  ASSERT_TRUE(two_heads) << refusal_of(two_heads);
  const auto unbounded = kvtest::read_members({unbounded_member("u00.0.raw"), unbounded_member("u01.0.raw")});
  ASSERT_TRUE(unbounded) << refusal_of(unbounded);
  const auto spread = kvtest::read_members({counted_member("v00.0.raw", {300, 400})});
  ASSERT_TRUE(spread) << refusal_of(spread);

  struct Case {
    const FluxCapture* capture;
    ReductionPolicy policy;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {&two_heads->capture, {2, MeasuredRecordings{}}, "the capture records no side 2; it holds sides [0, 1]"},
      {&two_heads->capture, {1, DeclaredRecordings{{0, 7}}},
       "the policy declares a recording at position 7, which the capture does not hold on side 1"},
      {&unbounded->capture, {0, MeasuredRecordings{}}, "no location of the selected side could be reconstructed"},
      {&spread->capture, {0, MeasuredRecordings{}}, "no position of the selected side resolves a recording"},
  };
  for (const Case& c : cases) {
    const auto result = reconstruct_capture(*c.capture, c.policy);
    ASSERT_FALSE(result) << c.reason;
    EXPECT_EQ(result.error().name, "kolvatine");
    EXPECT_EQ(result.error().category, ErrorCategory::InvalidImage);
    EXPECT_EQ(result.error().reason, c.reason);
  }

  // The other head is declared as loss when one side is reduced.
  const auto side1 = reconstruct_capture(two_heads->capture, ReductionPolicy{1, MeasuredRecordings{}});
  ASSERT_TRUE(side1) << refusal_of(side1);
  ASSERT_FALSE(side1->loss.empty());
  EXPECT_EQ(side1->loss.back(),
            (DeclaredLoss{"unselected-side", "locations recorded on sides the policy did not select", 1}));
}

TEST(CaptureReconstruction, LocationsAtAFractionalStepOrWithoutSideAreRefused) {
  auto backing = create_layer_backing();
  ASSERT_TRUE(backing);
  FluxCapture capture = new_capture(std::move(*backing));
  std::vector<std::uint64_t> ticks;
  for (std::uint64_t t = 1; t <= 400; ++t) ticks.push_back(t * 80);
  std::vector<CaptureMarker> markers(3);
  for (std::size_t i = 0; i < 3; ++i) {
    markers[i].tick = 100 + i * 10000;
    markers[i].namespace_ = "kryoflux";
  }
  auto run = new_capture_run("kryoflux", 0, {}, "kryoflux", std::move(ticks), markers);
  ASSERT_TRUE(run);
  ASSERT_TRUE(admit_capture_run(capture, Location{"kryoflux", {3, 2}, 0}, 0, std::span(&*run, 1), {}));
  ASSERT_TRUE(finish_capture(capture));
  static constexpr const char* kKnown[] = {"kryoflux"};
  open_capture_backing(capture, backing_source(*capture.backing), capture.backing_length, 1 << 16, kKnown);
  const auto fractional = reconstruct_capture(capture, ReductionPolicy{0, MeasuredRecordings{}});
  ASSERT_FALSE(fractional);
  EXPECT_EQ(fractional.error().reason,
            "the capture addresses a location at 3/2 steps, which the rig's whole-step lattice cannot place");
  const auto other_side = reconstruct_capture(capture, ReductionPolicy{5, MeasuredRecordings{}});
  ASSERT_FALSE(other_side);
  EXPECT_EQ(other_side.error().reason, "the capture records no side 5; it holds sides [0]");
}

}  // namespace
