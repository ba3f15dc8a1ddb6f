// Whole capture sets read into a capture: 1541 tracks encoded from a cc1541 d64, timed into
// several revolutions with jitter, drift, an index at an arbitrary angle and a few extra and
// missing transitions, and read back through the capture exactly as the synthesiser made them.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/capture/capture_readback.hpp"
#include "flux/capture/capture_window.hpp"
#include "flux/containers/kryoflux_format.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "kryoflux_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::Bytes;
using kvtest::MemoryMember;
using kvtest::StreamWriter;

using kvtest::refusal_of;

// A stream of `cells` one-byte flux values of 0x40 ticks each. An index record is placed at cells
// 10, 60, 110 and 160 for the default 200, each pointing at the stream position of that cell's
// flux. The stream closes with an end record at the final position with result 0, then the
// end-of-file record. Its sck text matches the 1345536000/56 Hz clock the reader claims.
Bytes simple_stream(std::uint64_t cells = 200) {
  StreamWriter w;
  w.info("sck=24027428.5714285");
  std::uint64_t tick = 0;
  for (std::uint64_t i = 0; i < cells; ++i) {
    const std::uint32_t at = w.position();
    w.flux1(0x40);
    tick += 0x40;
    if (i % 50 == 10) w.index(at, 3, static_cast<std::uint32_t>(i));
  }
  w.stream_end(w.position(), 0);
  w.end_of_file();
  return w.bytes();
}

// Five synthesised members are read back, and every run, index window and observation must equal
// what the synthesiser recorded as truth.
TEST(KryoFluxSet, SynthesisedTracksReadBackTickForTick) {
  kvtest::TempDir dir;
  const Bytes d64 = kvtest::make_d64(dir.path(), 3, 7);
  if (d64.empty()) GTEST_SKIP() << "cc1541 is not installed";
  // Steps 0 to 4: tracks 1, 2 and 3 at even steps, and the half-tracks between them carrying
  // the neighbouring track (what a head between two tracks reads).
  std::vector<MemoryMember> members;
  std::vector<kvtest::SynthesizedStream> truth;
  // track = step / 2 + 1 maps steps 0 and 1 to track 1, steps 2 and 3 to track 2, and step 4 to
  // track 3.
  for (int step = 0; step <= 4; ++step) {
    const int track = step / 2 + 1;
    const auto ring = kvtest::gcr_track_bits(d64, track);
    kvtest::SynthesisOptions options;
    // One revolution is 0.2 s of a 1345536000/56 Hz clock, about 4,805,486 ticks, spread over the
    // ring's bits to give the ticks per cell.
    options.cell_ticks = 1345536000.0 / 56 * 0.2 / static_cast<double>(ring.size());
    options.seed = 100 + static_cast<std::uint64_t>(step);
    options.start_angle = 0.13 * step;
    options.index_angle = 0.61;
    truth.push_back(kvtest::synthesize_stream(ring, options));
    members.emplace_back(format_text("capture{:02}.0.raw", step), truth.back().bytes);
  }
  // Handed over out of order: the reader lays them out by position.
  std::swap(members[0], members[3]);
  // truth is swapped together with members, so truth[i] stays the expectation for members[i].
  std::swap(truth[0], truth[3]);

  const auto set = kvtest::read_members(members, 1 << 16);
  ASSERT_TRUE(set) << refusal_of(set);
  std::uint64_t total = 0;
  for (const auto& member : members) total += member.size();
  EXPECT_EQ(set->total_bytes, total);
  // Three statements in order: the grid, the section backing (its length taken from the capture
  // itself) and the clock.
  ASSERT_EQ(set->statements.size(), 3u);
  EXPECT_EQ(set->statements[0],
            "the declared collection holds 5 KryoFlux stream members, covering step positions 0 to 4 by 1 heads");
  EXPECT_EQ(set->statements[1], format_text("every member decoded once into a {}-byte section backing in private "
                                            "session storage, addressed by location",
                                            set->capture.backing_length));
  EXPECT_EQ(set->statements[2], "capture timed against a declared 1345536000/56 Hz sample clock, checked against each "
                                "member's own declaration");

  const FluxCapture& capture = set->capture;
  EXPECT_EQ(capture.clock_numerator, 1345536000u);
  EXPECT_EQ(capture.clock_denominator, 56u);
  ASSERT_EQ(capture.locations.size(), 5u);
  ASSERT_EQ(capture.sources.size(), 5u);
  // Locations iterate in step order, so the k-th location's source index and run number are both
  // k, even though the members came in swapped.
  std::size_t source = 0;
  // Buffers handed from run to run, as the reconstruction hands them, still hold the last run.
  std::vector<std::uint64_t> reused_ticks;
  std::vector<std::uint8_t> reused_bytes;
  for (const auto& [location, entry] : capture.locations) {
    const std::uint64_t step = location.position.numerator;
    EXPECT_EQ(location.namespace_, "kryoflux");
    EXPECT_EQ(location.side, 0u);
    // Members 0 and 3 were swapped on the way in.
    const std::size_t input = step == 0 ? 3 : step == 3 ? 0 : step;
    const kvtest::SynthesizedStream& expected = truth[input];
    EXPECT_EQ(capture.sources[source].name, members[input].name());
    EXPECT_EQ(capture.sources[source].bytes, members[input].size());
    ASSERT_EQ(entry.runs.size(), 1u);
    const CaptureRunHeader& run = entry.runs[0];
    EXPECT_EQ(run.source, source);
    EXPECT_EQ(run.run, source);
    EXPECT_EQ(run.ordinal, 0u);
    // Six index marks bound five revolutions, so observation k spans index_ticks[k] to
    // index_ticks[k + 1] and carries one marker, at its own tick 0.
    EXPECT_EQ(run.index_markers, 6u);
    EXPECT_EQ(run.transitions, expected.transitions.size());
    EXPECT_TRUE(run.statements.at(0).starts_with(
        format_text("read from KryoFlux stream member '{}': {} flux transitions over ", members[input].name(),
                    expected.transitions.size())));
    EXPECT_TRUE(entry.facts.empty());  // a clean transfer states no finding
    EXPECT_EQ(read_run_transitions(capture, location, run).value(), expected.transitions);
    // The reused buffers still hold the previous location's run, and reading into them must still
    // give exactly this run's ticks.
    ASSERT_TRUE(read_run_transitions_into(capture, location, run, reused_ticks, reused_bytes));
    EXPECT_EQ(reused_ticks, expected.transitions);
    ASSERT_EQ(entry.observations.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
      const ObservationHeader& header = entry.observations[k];
      EXPECT_EQ(header.start, expected.index_ticks[k]);
      EXPECT_EQ(header.end, expected.index_ticks[k + 1]);
      const auto observation = read_observation(capture, location, header);
      ASSERT_TRUE(observation) << refusal_of(observation);
      EXPECT_EQ(observation->transitions,
                collect_ticks_in_window(expected.transitions, expected.index_ticks[k], expected.index_ticks[k + 1]));
      ASSERT_EQ(observation->markers.size(), 1u);
      EXPECT_EQ(observation->markers[0].tick, 0u);
    }
    ++source;
  }
  // Device information of every member, tagged with its source.
  ASSERT_EQ(capture.facts.size(), 15u);
  EXPECT_EQ(capture.facts[14].name, "ick");
  EXPECT_EQ(capture.facts[14].source, 4u);
}

// The second member lacks the end-of-file record, holds an out-of-band 0x0E record, and ends its
// transfer with result 3.
TEST(KryoFluxSet, FindingsRetainedRecordsAndDeviceFactsAreKeptPerMember) {
  StreamWriter w;
  w.info("host=test, sck=24027428.57");
  for (int i = 0; i < 40; ++i) w.flux1(0x40);
  w.oob(0x0E, {9, 9});
  w.stream_end(w.position(), 3);
  const std::vector<MemoryMember> members{{"s00.0.raw", simple_stream()}, {"s01.0.raw", w.bytes()}};
  const auto set = kvtest::read_members(members);
  ASSERT_TRUE(set) << refusal_of(set);
  const FluxCapture& capture = set->capture;
  // rbegin is the highest location, step 1, which is s01.0.raw.
  const auto& second = capture.locations.rbegin()->second;
  ASSERT_EQ(second.facts.size(), 2u);
  EXPECT_EQ(second.facts[0].second, "kryoflux-transfer-result");
  EXPECT_EQ(second.facts[1].first, "the member ends without the end-of-stream record the capture tool writes, so what "
                                   "it holds may be less than what was transferred");
  EXPECT_EQ(second.facts[1].second, "kryoflux-no-end-of-stream");
  ASSERT_EQ(capture.retained.size(), 1u);
  EXPECT_EQ(capture.retained[0].label, "oob-0e");
  EXPECT_EQ(capture.retained[0].source, 1u);
  // simple_stream's sck gives facts[0]; the second member's host and sck give facts[1] and
  // facts[2], both tagged source 1.
  ASSERT_EQ(capture.facts.size(), 3u);
  EXPECT_EQ(capture.facts[1].name, "host");
  EXPECT_EQ(capture.facts[1].source, 1u);
  // The 0x0E record is not counted among the 40 stream bytes, and the nonzero result 3 is stated
  // in its own line.
  EXPECT_EQ(second.runs[0].statements,
            (std::vector<std::string>{"read from KryoFlux stream member 's01.0.raw': 40 flux transitions over 40 "
                                      "stream bytes, 0 index records, 0 transport reads, 0 padding records",
                                      "transfer ended at stream position 40 with result 3"}));
}

TEST(KryoFluxSet, MemberRefusalsEndTheRead) {
  // The lambda takes the members by value, so each call below can pass a braced list.
  const auto refusal = [](std::vector<MemoryMember> members) { return refusal_of(kvtest::read_members(members)); };
  // The size is refused before the member is read (its read would fail).
  MemoryMember huge("d01.0.raw", {}, true);
  huge.claim_size(kKryoFluxLargestMember + 1);
  EXPECT_EQ(refusal({{"d00.0.raw", simple_stream()}, huge}),
            "invalid kryoflux disk image: 'd01.0.raw' is 67108865 bytes; a KryoFlux stream member is bounded at "
            "67108864 bytes");
  EXPECT_EQ(refusal({{"d00.0.raw", simple_stream()}, {"d01.0.raw", {}, true}}),
            "failed to read 'd01.0.raw': Input/output error");
  // A flux value of zero makes two transitions at one tick.
  EXPECT_EQ(refusal({{"d00.0.raw", {0x20, 0x00, 0x00}}}),
            "invalid kryoflux disk image: capture run transition 1 at tick 32 does not advance past the preceding "
            "tick 32, so the run does not state its recorded time order");
  // 24000000 Hz differs from the 24027428.57 Hz the adapter claims by far more than an
  // integer-stated clock can account for.
  StreamWriter clock;
  clock.info("sck=24000000");
  clock.flux1(0x20);
  EXPECT_EQ(refusal({{"d00.0.raw", clock.bytes()}}),
            "invalid kryoflux disk image: 'd00.0.raw' declares a sample clock of 24000000 Hz, which disagrees with the "
            "1345536000/56 Hz this adapter claims past the precision the stream itself stated");
  // The member holds one flux byte, so an index at stream position 2 has no flux to fall on.
  StreamWriter index;
  index.flux1(0x20);
  index.index(2, 0, 0);
  EXPECT_EQ(refusal({{"d00.0.raw", index.bytes()}}),
            "invalid kryoflux disk image: 'd00.0.raw' records an index at stream position 2, which lies past the 1 "
            "bytes of flux the member holds");
  // Both index records resolve to tick 5; index ticks must strictly increase.
  StreamWriter same;
  same.flux1(0x20);
  same.index(0, 5, 0);
  same.index(0, 5, 1);
  EXPECT_EQ(refusal({{"d00.0.raw", same.bytes()}}),
            "invalid kryoflux disk image: capture run index at tick 5 does not advance past the preceding index at "
            "tick 5");
  // A well-formed member still fails the grid check when its name places it at position 1 with
  // nothing at 0.
  EXPECT_EQ(refusal({{"d01.0.raw", simple_stream()}}),
            "invalid kryoflux disk image: the set's lowest step position is 1, so every position below it is absent "
            "from a capture that should begin at zero");
}

// With 48 ticks per transition, last_tick is 67108864 × 48 = 3,221,225,472, past the 32-bit range.
// The chunk count is 67108864 / 4096 = 16384.
TEST(KryoFluxSet, AMemberOfExactlyTheBoundIsRead) {
  // 64 MiB of one-byte flux values: the largest member, read and admitted whole.
  Bytes bytes(kKryoFluxLargestMember, 0x30);
  const std::vector<MemoryMember> members{{"big00.0.raw", std::move(bytes)}};
  const auto set = kvtest::read_members(members);
  ASSERT_TRUE(set) << refusal_of(set);
  const auto& run = set->capture.locations.begin()->second.runs[0];
  EXPECT_EQ(run.transitions, kKryoFluxLargestMember);
  EXPECT_EQ(run.last_tick, kKryoFluxLargestMember * 0x30);
  EXPECT_EQ(run.transition_chunks, kKryoFluxLargestMember / 4096);
}

}  // namespace
