// The flux capture: admission of runs and the observations their index markers bound, the
// chunk payloads, and reading both back through the section store.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "common/format_text.hpp"
#include "flux/capture/capture_chunks.hpp"
#include "flux/capture/capture_readback.hpp"
#include "flux/capture/capture_window.hpp"
#include "flux/capture/flux_capture.hpp"
#include "kryoflux_test_support.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;
using Ticks = std::vector<std::uint64_t>;

// kSpace serves as the location space, the run source name, the run's marker namespace and each
// marker's namespace. A marker chunk naming any namespace outside kNamespaces is refused on
// decode, as the "other" case near the end shows.
constexpr const char* kSpace = "kryoflux";
constexpr const char* kNamespaces[] = {"kryoflux"};

// Every test location differs only in its step, so `at(n)` for ascending n gives locations that
// admit in ascending order. Admitting a lower one after a higher one is refused.
Location at(std::uint64_t step, std::uint64_t side = 0) { return Location{kSpace, {step, 1}, side}; }

using kvtest::refusal_of;

// The statement records the marker's original tick. Read-back rebases `tick` to the window start
// but keeps this text, so a marker cut at 1000 reads back as tick 0 with the statement "index at
// 1000".
CaptureMarker index_at(std::uint64_t tick) {
  CaptureMarker marker;
  marker.tick = tick;
  marker.namespace_ = kSpace;
  marker.payload = {1, 2, 3};
  marker.statements = {format_text("index at {}", tick)};
  return marker;
}

// Any refusal from `new_capture_run` is reported through `refusal_of` as the test's failure
// message. The source name and marker namespace are both kSpace, so refusal texts read "invalid
// kryoflux disk image".
CaptureRun run_of(Ticks ticks, std::vector<CaptureMarker> markers, std::uint64_t ordinal = 0) {
  auto run = new_capture_run(kSpace, ordinal, {"a run"}, kSpace, std::move(ticks), std::move(markers));
  EXPECT_TRUE(run) << refusal_of(run);
  return std::move(*run);
}

// Every test starts from its own empty capture over a newly created layer backing, so run and
// observation numbering starts again from zero.
FluxCapture fresh_capture() {
  auto backing = create_layer_backing();
  EXPECT_TRUE(backing);
  return new_capture(std::move(*backing));
}

// The capture must be finished before its backing is opened for reading; reading evidence before
// this is refused, as ReadBackRefusals checks. The default budget is 1 << 20, which is 1048576.
void open(FluxCapture& capture, std::uint64_t budget = 1 << 20) {
  ASSERT_TRUE(finish_capture(capture));
  open_capture_backing(capture, backing_source(*capture.backing), capture.backing_length, budget, kNamespaces);
}

// The sequence is first, first+step, and so on for count ticks. For example, arithmetic(5, 10,
// 1000) yields 5, 15, …, 9995.
Ticks arithmetic(std::uint64_t first, std::uint64_t step, std::size_t count) {
  Ticks ticks;
  for (std::size_t i = 0; i < count; ++i) ticks.push_back(first + step * i);
  return ticks;
}

// The transition index in the message is zero-based: in {5, 9, 9} the third tick, numbered 2,
// equals its predecessor, so it is refused. Equal ticks are not an advance. A run of one tick has
// no predecessor to compare with and is accepted.
TEST(CaptureRunTest, TransitionsMustAdvance) {
  EXPECT_EQ(refusal_of(new_capture_run("disk00.0.raw", 0, {}, kSpace, {5, 9, 9}, {})),
            "invalid disk00.0.raw disk image: capture run transition 2 at tick 9 does not advance past the preceding "
            "tick 9, so the run does not state its recorded time order");
  EXPECT_TRUE(new_capture_run("x", 0, {}, kSpace, {0}, {}));
}

TEST(CaptureStore, RunsAndObservationsAreNumberedAcrossTheWholeCapture) {
  FluxCapture capture = fresh_capture();
  // Location 0: three index markers bound two observations; ticks 0..9999 step 10.
  const Ticks first = arithmetic(5, 10, 1000);
  // Three markers at 1000, 4000 and 9005 bound two windows, [1000, 4000) and [4000, 9005). Two
  // markers bound one window, and one marker bounds none.
  ASSERT_TRUE(admit_capture_run(capture, at(0), 0,
                                std::vector<CaptureRun>{run_of(first, {index_at(1000), index_at(4000), index_at(9005)})},
                                std::vector<SourceFact>{{"a finding", "a-code"}}));
  // Location 1: no index, then one index: no observation at all.
  ASSERT_TRUE(admit_capture_run(capture, at(1), 1,
                                std::vector<CaptureRun>{run_of({1, 2, 3}, {}), run_of({4, 5}, {index_at(4)}, 1)}, {}));
  // Location 2: its first run is run 3 and its first observation observation 2.
  ASSERT_TRUE(admit_capture_run(capture, at(2), 2, std::vector<CaptureRun>{run_of({10, 20, 30}, {index_at(10), index_at(30)})}, {}));
  // Opening comes only after every location has been admitted, since finishing the capture ends
  // admission.
  open(capture);

  const CaptureLocationEntry* zero = find_capture_location(capture, at(0));
  ASSERT_NE(zero, nullptr);
  ASSERT_EQ(zero->runs.size(), 1u);
  const CaptureRunHeader& run = zero->runs[0];
  EXPECT_EQ(run.run, 0u);
  EXPECT_EQ(run.transitions, 1000u);
  EXPECT_EQ(run.index_markers, 3u);
  // The last tick is 5 + 10 × 999 = 9995.
  EXPECT_EQ(run.last_tick, 9995u);
  EXPECT_EQ(run.before_first_index, 100u);  // ticks 5..995
  EXPECT_EQ(run.from_last_index, 100u);     // ticks 9005..9995: at the index counts
  // One chunk holds all 1000 ticks, because they fit under the 4096-tick chunk size that the next
  // test exercises. The three markers likewise fill one marker chunk.
  EXPECT_EQ(run.transition_chunks, 1u);
  EXPECT_EQ(run.marker_chunks, 1u);
  EXPECT_EQ(zero->facts.size(), 1u);
  ASSERT_EQ(zero->observations.size(), 2u);
  // The second window is observation 1 in capture-wide numbering and index 1 within its run.
  EXPECT_EQ(zero->observations[1].observation, 1u);
  EXPECT_EQ(zero->observations[1].index, 1u);
  // The span is the marker distance, 9005 − 4000 = 5005. The window holds the ticks from 4005
  // through 8995, which is (8995 − 4005) / 10 + 1 = 500 ticks.
  EXPECT_EQ(zero->observations[1].span, 5005u);
  EXPECT_EQ(zero->observations[1].transitions, 500u);  // 4005..8995
  EXPECT_EQ(zero->observations[0].statements,
            std::vector<std::string>{"bounded from capture run 0 between the index markers                          "
                                     "at ticks 1000 and 4000"});

  // Location 1's runs take capture-wide numbers 1 and 2. The first has no index, so all three of
  // its ticks count as before the first index. The second's single marker at tick 4 bounds no
  // window, and its ticks 4 and 5 both count from the last index.
  const CaptureLocationEntry* one = find_capture_location(capture, at(1));
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->observations.empty());
  EXPECT_EQ(one->runs[0].before_first_index, 3u);
  EXPECT_EQ(one->runs[0].from_last_index, 0u);
  EXPECT_EQ(one->runs[1].run, 2u);
  EXPECT_EQ(one->runs[1].before_first_index, 0u);
  EXPECT_EQ(one->runs[1].from_last_index, 2u);

  // Numbering continues across locations: runs 0–2 and observations 0–1 were used by locations 0
  // and 1. The index restarts at 0 here because it counts windows within the run.
  const CaptureLocationEntry* two = find_capture_location(capture, at(2));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->runs[0].run, 3u);
  ASSERT_EQ(two->observations.size(), 1u);
  EXPECT_EQ(two->observations[0].observation, 2u);
  EXPECT_EQ(two->observations[0].index, 0u);

  // Read back: the window rebased, the marker at its start kept and the one at its end not.
  const auto observation = read_observation(capture, at(0), zero->observations[0]);
  ASSERT_TRUE(observation) << refusal_of(observation);
  // Rebasing subtracts the start, 1000. The first tick in the window, 1005, becomes 5, and ticks
  // 1005 through 3995 give 300 transitions. The marker tick likewise becomes 0, and the span is
  // 4000 − 1000 = 3000.
  EXPECT_EQ(observation->transitions, collect_ticks_in_window(first, 1000, 4000));
  EXPECT_EQ(observation->transitions.front(), 5u);
  EXPECT_EQ(observation->transitions.size(), 300u);
  ASSERT_EQ(observation->markers.size(), 1u);
  EXPECT_EQ(observation->markers[0].tick, 0u);
  EXPECT_EQ(observation->markers[0].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(observation->markers[0].statements, std::vector<std::string>{"index at 1000"});
  EXPECT_EQ(observation->span, 3000u);
  EXPECT_EQ(observation->start, 1000u);
  EXPECT_EQ(observation->end, 4000u);
  // Location 2's window is [10, 30). It holds ticks 10 and 20, which rebase to 0 and 10.
  const auto ends = read_observation(capture, at(2), two->observations[0]);
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->transitions, (Ticks{0, 10}));  // 30 is at the end index: the next window's
  // Reading a whole run returns its ticks unrebased, exactly as admitted.
  EXPECT_EQ(read_run_transitions(capture, at(0), run).value(), first);
}

TEST(CaptureStore, TransitionChunksStartFromAnAbsoluteTick) {
  FluxCapture capture = fresh_capture();
  // 4096 × 2 + 5 = 8197 ticks run from 100 in steps of 3. The last is 24688, so both markers fall
  // inside the run.
  const Ticks ticks = arithmetic(100, 3, 4096 * 2 + 5);
  ASSERT_TRUE(admit_capture_run(capture, at(4), 0, std::vector<CaptureRun>{run_of(ticks, {index_at(100), index_at(20000)})}, {}));
  // A run with no transitions writes no transition section and states last tick 0.
  ASSERT_TRUE(admit_capture_run(capture, at(5), 1, std::vector<CaptureRun>{run_of({}, {})}, {}));
  // A budget of only 64 is passed here, and every read below still succeeds under it.
  open(capture, 64);

  const CaptureRunHeader& run = find_capture_location(capture, at(4))->runs[0];
  // 8197 ticks at 4096 per chunk split into two full chunks and a third of 5 ticks.
  EXPECT_EQ(run.transition_chunks, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // A section address is the location, the run scope, the section kind and the chunk number
    // within that run.
    const auto payload = read_capture_section(capture, {at(4), SectionScope::run(0), kCaptureTransitionKind, i});
    ASSERT_TRUE(payload) << refusal_of(payload);
    Ticks decoded;
    ASSERT_TRUE(decode_transition_chunk(*payload, decoded));
    // Each chunk decodes on its own to absolute ticks. Its first value is the full tick, not a gap
    // from the previous chunk, so chunk i starts at ticks[4096 × i].
    EXPECT_EQ(decoded.front(), ticks[4096 * i]);
    EXPECT_EQ(decoded.size(), i < 2 ? 4096u : 5u);
  }
  EXPECT_EQ(read_run_transitions(capture, at(4), run).value(), ticks);
  // The empty run at location 5 has capture-wide run number 1, following run 0 at location 4.
  const CaptureRunHeader& empty = find_capture_location(capture, at(5))->runs[0];
  EXPECT_EQ(empty.last_tick, 0u);
  EXPECT_EQ(empty.transition_chunks, 0u);
  EXPECT_EQ(empty.before_first_index, 0u);
  // Asking for chunk 0 of a run that wrote no transitions finds no section and is refused, rather
  // than returning an empty payload.
  EXPECT_EQ(refusal_of(read_capture_section(capture, {at(5), SectionScope::run(1), kCaptureTransitionKind, 0})),
            "invalid kryoflux disk image: backing holds no section under the address asked for");
  // The header sections were written for the record, readable like any other.
  const auto header = read_capture_section(capture, {at(4), SectionScope::whole_capture(), kCaptureHeaderKind, 0});
  // The exact header bytes are pinned, so any change to what the header section holds shows up
  // here.
  EXPECT_EQ(header.value(), (Bytes{1, 1, 0}));
}

TEST(CaptureStore, AdmissionRefusals) {
  {
    FluxCapture capture = fresh_capture();
    // Index markers must strictly advance, just as transitions must; two markers at tick 2 are
    // refused.
    EXPECT_EQ(refusal_of(admit_capture_run(capture, at(0), 0,
                                           std::vector<CaptureRun>{run_of({1, 2, 3}, {index_at(2), index_at(2)})}, {})),
              "invalid kryoflux disk image: capture run index at tick 2 does not advance past the preceding index at "
              "tick 2");
  }
  {
    FluxCapture capture = fresh_capture();
    // `transitions_per_chunk` is a field on the capture, so a test can set it. A value of zero is
    // refused at admission, before any section is written.
    capture.transitions_per_chunk = 0;
    EXPECT_EQ(refusal_of(admit_capture_run(capture, at(0), 0, std::vector<CaptureRun>{run_of({1}, {})}, {})),
              "invalid flux-capture disk image: a transition chunk of zero records states no boundary to split on");
  }
  {
    FluxCapture capture = fresh_capture();
    // Location 3 is admitted first, so anything at or below it afterwards breaks the order of
    // appended sections.
    ASSERT_TRUE(admit_capture_run(capture, at(3), 0, std::vector<CaptureRun>{run_of({1}, {})}, {}));
    // Locations go in ascending order, each once.
    EXPECT_EQ(refusal_of(admit_capture_run(capture, at(2), 1, std::vector<CaptureRun>{run_of({1}, {})}, {})),
              "invalid kryoflux disk image: a section does not sort after the one appended before it, so the backing "
              "is not being emitted in key order");
    // Re-admitting the same location is also refused, since its sections would not sort after
    // those already written.
    EXPECT_FALSE(admit_capture_run(capture, at(3), 1, std::vector<CaptureRun>{run_of({1}, {})}, {}));
  }
}

TEST(CaptureStore, ReadBackRefusals) {
  FluxCapture capture = fresh_capture();
  // Markers at 0 and 8 over ticks 1, 5, 9 bound one window, [0, 8), with span 8. The header is
  // taken from the in-memory location entry, which exists before the backing is opened.
  ASSERT_TRUE(admit_capture_run(capture, at(0), 0, std::vector<CaptureRun>{run_of({1, 5, 9}, {index_at(0), index_at(8)})}, {}));
  const ObservationHeader header = find_capture_location(capture, at(0))->observations.at(0);
  // Reading the same header before `open` is refused because the capture has no opened backing
  // yet.
  EXPECT_EQ(refusal_of(read_observation(capture, at(0), header)),
            "invalid kryoflux disk image: capture has no backing to read its evidence from, so nothing was ever "
            "written for it to serve");
  open(capture);
  ObservationHeader stray = header;
  // Run ordinal 4 names no run at this location, so it cannot be read back.
  stray.run_ordinal = 4;
  EXPECT_EQ(refusal_of(read_observation(capture, at(0), stray)),
            "invalid kryoflux disk image: observation was bounded from capture run 4, which this location does not "
            "hold");
  // A location that was never admitted gives the same refusal, naming the header's run 0, because
  // no runs are found for it.
  EXPECT_EQ(refusal_of(read_observation(capture, at(9), header)),
            "invalid kryoflux disk image: observation was bounded from capture run 0, which this location does not "
            "hold");
  ObservationHeader empty = header;
  // A zero span is refused before any tick is measured against it.
  empty.span = 0;
  EXPECT_EQ(refusal_of(read_observation(capture, at(0), empty)),
            "invalid kryoflux disk image: observation declares a span of zero, which states no circumference to "
            "measure its transitions against");
  ObservationHeader narrow = header;
  // The window [0, 8) holds ticks 1 and 5, unchanged by a base of 0. Tick 5, numbered 1, is the
  // first not below a span of 4.
  narrow.span = 4;
  EXPECT_EQ(refusal_of(read_observation(capture, at(0), narrow)),
            "invalid kryoflux disk image: observation transition 1 at tick 5 is not below the declared span of 4");
}

TEST(CaptureWindow, SpanRules) {
  CaptureMarker late;
  late.tick = 12;
  // check_observation_span takes the source name, span, ticks, a base subtracted from each tick,
  // and the markers. Repeated ticks are refused even though a zero gap decodes on read.
  EXPECT_EQ(refusal_of(check_observation_span("c", 10, Ticks{3, 3}, 0, {})),
            "invalid c disk image: observation transition 1 at tick 3 does not advance past the preceding tick 3");
  // A default-constructed marker has tick 0, which passes; marker 1 at 12 is not below 10.
  EXPECT_EQ(refusal_of(check_observation_span("c", 10, Ticks{}, 0, std::vector<CaptureMarker>{CaptureMarker{}, late})),
            "invalid c disk image: observation marker 1 at tick 12 is not below the declared span of 10");
  // With base 100, ticks 100 and 109 measure as 0 and 9, both below a span of 10. With base 0 they
  // would exceed it.
  EXPECT_TRUE(check_observation_span("c", 10, Ticks{100, 109}, 100, {}));
}

// A window cut from a run read once (by bisection) against the plain filter over every tick,
// checked the same way, copied and rebased or left in place: same ticks, same markers, or the
// same refusal. Read-back ticks never
// decrease but may repeat (a zero delta is accepted on read).
TEST(CaptureWindow, CutFromOneReadMatchesThePlainFilter) {
  // The repeated marker at 10 and the markers beyond every window exercise the marker cut at the
  // same boundaries as the ticks.
  const std::vector<CaptureMarker> markers{index_at(0),  index_at(10), index_at(10),
                                           index_at(35), index_at(99), index_at(1000)};
  struct Case {
    const char* name;
    Ticks ticks;
    std::uint64_t start, end, span;
  };
  // The cases cover repeats on each boundary, empty and reversed windows, a span narrower than the
  // window, and windows touching UINT64_MAX. For some of these the expected outcome is a refusal,
  // and all three paths must then give the same text.
  const Case cases[] = {
      {"inside", {1, 4, 9, 10, 11, 20, 34, 35, 36, 50}, 10, 35, 25},
      {"repeat at the start", {5, 10, 10, 12, 40}, 10, 35, 25},
      {"repeat inside", {5, 11, 12, 12, 13, 40}, 10, 35, 25},
      {"repeat at the end", {5, 11, 35, 35, 40}, 10, 35, 25},
      {"no ticks", {}, 10, 35, 25},
      {"all before", {1, 2, 3}, 10, 35, 25},
      {"all after", {40, 50}, 10, 35, 25},
      {"empty window", {5, 10, 20}, 10, 10, 0},
      {"end before start", {5, 10, 20, 30}, 30, 10, 5},
      {"span shorter than the window", {11, 20, 30}, 10, 35, 15},
      {"the whole run", {0, 1, 2, UINT64_MAX - 1}, 0, UINT64_MAX, UINT64_MAX},
      {"at the top", {7, UINT64_MAX - 1, UINT64_MAX}, UINT64_MAX - 1, UINT64_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationHeader header;
    header.start = c.start;
    header.end = c.end;
    header.span = c.span;
    // A non-default index checks that the cut copies the header's index through unchanged.
    header.index = 3;
    // The plain filter gives the rebased ticks, so the reference check below uses base 0.
    const Ticks plain = collect_ticks_in_window(c.ticks, c.start, c.end);
    const std::vector<CaptureMarker> plain_markers = collect_markers_in_window(markers, c.start, c.end);
    const Status plain_check = check_observation_span(kSpace, c.span, plain, 0, plain_markers);
    const auto cut = cut_observation(kSpace, header, c.ticks, markers);
    // The uncopied window, checked against its start as a base, answers the same.
    std::vector<CaptureMarker> window_markers;
    // This path leaves ticks in run coordinates, so they are rebased by hand before comparing. It
    // fills window_markers as a side output.
    const auto window = check_observation_window(kSpace, header, c.ticks, markers, window_markers);
    // When the reference refuses, both other paths must refuse with identical text, and there is
    // nothing further to compare.
    if (!plain_check) {
      EXPECT_EQ(refusal_of(cut), refusal_of(plain_check));
      EXPECT_EQ(refusal_of(window), refusal_of(plain_check));
      continue;
    }
    ASSERT_TRUE(cut) << refusal_of(cut);
    ASSERT_TRUE(window) << refusal_of(window);
    Ticks rebased;
    for (const std::uint64_t tick : *window) rebased.push_back(tick - c.start);
    EXPECT_EQ(rebased, plain);
    ASSERT_EQ(window_markers.size(), plain_markers.size());
    for (std::size_t i = 0; i < plain_markers.size(); ++i) EXPECT_EQ(window_markers[i].tick, plain_markers[i].tick);
    EXPECT_EQ(cut->transitions, plain);
    ASSERT_EQ(cut->markers.size(), plain_markers.size());
    for (std::size_t i = 0; i < plain_markers.size(); ++i) EXPECT_EQ(cut->markers[i].tick, plain_markers[i].tick);
    EXPECT_EQ(cut->index, 3u);
    EXPECT_EQ(cut->span, c.span);
  }
}

// The chunk encoder writes its gaps in place; the bytes must be the plain LEB128 of each gap,
// every length from one byte to ten included.
TEST(CaptureChunks, TransitionChunkBytesAreTheGapsInLeb128) {
  // Ticks 127, 128, 16511, 16512 give gaps of 127, 1, 16383, 1. These sit at the largest one-byte
  // and two-byte LEB128 values and just past them. {UINT64_MAX} makes the first gap the full tick.
  std::vector<Ticks> cases{{}, {0}, {0, 0, 0}, {127, 128, 16511, 16512}, {UINT64_MAX}, {1, UINT64_MAX}};
  Ticks every_length;
  std::uint64_t tick = 0;
  // Each gap is 2^bits − 1, all ones in its low bits. Widths grow by three bits a step, so
  // successive gaps cross each seven-bit byte-length boundary they reach.
  for (int bits = 0; bits < 64; bits += 3) {
    tick += (std::uint64_t{1} << bits) - 1;
    every_length.push_back(tick);
  }
  cases.push_back(every_length);
  // Gaps of one and two bytes are written without a branch on their length: runs of them
  // either side of each length's edge (127/128, 16383/16384) and among longer ones.
  std::mt19937_64 random(23);
  for (int n = 0; n < 20; ++n) {
    Ticks run;
    std::uint64_t at = random() % 1000;
    for (int k = 0; k < 3000; ++k) {
      static constexpr std::uint64_t kEdges[] = {0, 1, 126, 127, 128, 129, 16382, 16383, 16384, 16385};
      const std::uint64_t kind = random() % 10;
      // About 4 in 10 gaps come from the edge list, 5 in 10 are below 20000, and 1 in 10 is a
      // random value shifted right by 24 to 63 bits, up to 40 bits wide.
      const std::uint64_t gap = kind < 4 ? kEdges[random() % 10]
                                : kind < 9 ? random() % 20000
                                           : random() >> (random() % 40 + 24);
      at += gap;
      run.push_back(at);
    }
    cases.push_back(run);
  }
  // The reference encoding takes the gap from a previous tick that starts at 0, so the first value
  // written is the absolute first tick.
  for (const Ticks& ticks : cases) {
    Bytes plain;
    std::uint64_t previous = 0;
    for (const std::uint64_t t : ticks) {
      put_varint(plain, t - previous);
      previous = t;
    }
    const auto encoded = encode_transition_chunk(ticks);
    ASSERT_TRUE(encoded) << refusal_of(encoded);
    EXPECT_EQ(*encoded, plain);
    Ticks decoded;
    ASSERT_TRUE(decode_transition_chunk(*encoded, decoded));
    EXPECT_EQ(decoded, ticks);
  }
}

// Gaps of one and two bytes are decoded in place, in batches, every other value by the full
// reader: the ticks, or the refusal, must be those of reading every value with it.
TEST(CaptureChunks, TransitionChunkDecodingMatchesTheFullReader) {
  // The hand-picked cases include a truncated value, a non-minimal zero, the ten-byte form of
  // UINT64_MAX and one byte past it, an eleven-byte value, and a sum that overflows. The test does
  // not fix the outcome of each; it requires that the decoder agree with read_varint.
  std::vector<Bytes> cases{
      {}, {0x00}, {0x7F, 0x80, 0x01, 0xFF, 0x7F}, {0x80, 0x00}, {0x80}, {0x05, 0x80}, {0x80, 0x80},
      {0x80, 0x80, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01},
      {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0x7F}};
  std::mt19937_64 random(11);
  for (int n = 0; n < 200; ++n) {
    Bytes noise(random() % 24);
    // One byte in four is forced to carry the continuation bit, so truncated and long values come
    // up often.
    for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x80 | random() : random());
    cases.push_back(noise);
  }
  // Long chunks of gaps as a capture holds them, mostly one and two bytes, across the batches
  // the fast path appends: now and then a longer gap, a non-minimal form, a value cut short at
  // the end, or a first tick so near the top that the gaps after it carry the sum past it.
  const auto gaps = [&](std::size_t count, std::uint64_t first, int longer_in) {
    Bytes out;
    put_varint(out, first);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t kind = random() % static_cast<std::uint64_t>(longer_in);
      if (kind == 0) {
        put_varint(out, random() >> (random() % 64));
      } else if (kind == 1) {
        out.insert(out.end(), {static_cast<std::uint8_t>(0x80 | random()), 0x00});  // two bytes, high zero
      } else {
        put_varint(out, random() % 2 == 0 ? random() % 128 : 128 + random() % 16256);
      }
    }
    return out;
  };
  // The counts straddle 256, 512 and 4096 gaps. A value of 1000000 makes longer gaps rare, while
  // 50 makes them frequent.
  for (const std::size_t count : {255u, 256u, 257u, 511u, 512u, 4095u, 4096u}) {
    cases.push_back(gaps(count, 0, 1000000));
    cases.push_back(gaps(count, random() % 1000, 50));
  }
  // A first tick this close to UINT64_MAX lets the following gaps push the running sum toward and
  // past the top. The variant starting 2000000 lower gives more headroom before that point.
  for (const std::uint64_t below_top : {0u, 1u, 16383u, 16384u, 16385u, 100000u, 300000u}) {
    cases.push_back(gaps(300, UINT64_MAX - below_top - 2000000, 1000000));
    cases.push_back(gaps(300, UINT64_MAX - below_top, 1000000));
  }
  {
    // A trailing 0x81 starts a value that never ends.
    Bytes cut = gaps(700, 5, 1000000);
    cut.push_back(0x81);
    cases.push_back(cut);
    // The trailing eleven-byte zero is longer than any 64-bit LEB128 value.
    Bytes wide = gaps(700, 5, 1000000);
    wide.insert(wide.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
    cases.push_back(wide);
  }
  for (const Bytes& payload : cases) {
    Ticks plain;
    std::optional<std::string> plain_refusal;
    std::uint64_t sum = 0;
    // The reference reader decodes one value at a time, advancing by each value's length. Writing
    // the comparison as value > UINT64_MAX − sum checks for overflow without computing sum +
    // value.
    for (std::size_t at = 0; at < payload.size();) {
      const auto value = read_varint(kCaptureChunkFormat, payload, at);
      if (!value) {
        plain_refusal = refusal_of(value);
        break;
      }
      at += value->length;
      if (value->value > UINT64_MAX - sum) {
        plain_refusal = "invalid flux-capture disk image: section accumulates past the largest tick, so its deltas "
                        "do not describe a run of transitions";
        break;
      }
      sum += value->value;
      plain.push_back(sum);
    }
    Ticks decoded;
    const Status status = decode_transition_chunk(payload, decoded);
    if (plain_refusal) {
      EXPECT_EQ(refusal_of(status), *plain_refusal);
    } else {
      ASSERT_TRUE(status) << refusal_of(status);
      EXPECT_EQ(decoded, plain);
    }
  }
}

TEST(CaptureChunks, TransitionChunkArithmetic) {
  Ticks decoded;
  // An empty payload is a valid chunk of zero ticks.
  EXPECT_TRUE(decode_transition_chunk({}, decoded));
  EXPECT_TRUE(decoded.empty());
  // Equal ticks encode as a zero gap and are accepted here, unlike in run admission. UINT64_MAX
  // needs the widest gap.
  const auto encoded = encode_transition_chunk(Ticks{7, 7, 300, UINT64_MAX});
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(decode_transition_chunk(*encoded, decoded));
  EXPECT_EQ(decoded, (Ticks{7, 7, 300, UINT64_MAX}));
  // A decreasing tick has no unsigned gap, so encoding refuses it.
  EXPECT_EQ(refusal_of(encode_transition_chunk(Ticks{7, 6})),
            "invalid flux-capture disk image: transition 1 at tick 6 does not advance past the preceding tick 7, so "
            "it has no unsigned gap");
  // One more gap of 1 after UINT64_MAX carries the sum past the largest tick.
  Bytes past = *encoded;
  past.push_back(1);
  EXPECT_EQ(refusal_of(decode_transition_chunk(past, decoded)),
            "invalid flux-capture disk image: section accumulates past the largest tick, so its deltas do not "
            "describe a run of transitions");
  // 0x05 decodes, then 0x80 promises another byte that is absent. The reported byte offset is 2,
  // which is the payload length.
  EXPECT_EQ(refusal_of(decode_transition_chunk(Bytes{0x05, 0x80}, decoded)),
            "invalid flux-capture disk image: section ends mid-value at byte 2, so the chunk states fewer ticks than "
            "it encodes");
}

// The coded marker uses a nondefault kind, text and the largest 32-bit code. The plain marker has
// an empty payload and no statements. Both must come back equal field for field.
TEST(CaptureChunks, MarkerChunksRoundTripAndRefuseWhatTheyCannotPlace) {
  CaptureMarker coded = index_at(77);
  coded.kind = 3;
  coded.text = "a coded marker";
  coded.code = UINT32_MAX;
  CaptureMarker plain = index_at(78);
  plain.kind = 1;
  plain.payload = {};
  plain.statements = {};
  Bytes chunk;
  encode_marker_chunk(chunk, std::vector<CaptureMarker>{coded, plain});
  const auto markers = decode_marker_chunk("kryoflux", chunk, kNamespaces);
  ASSERT_TRUE(markers) << refusal_of(markers);
  EXPECT_EQ(*markers, (std::vector<CaptureMarker>{coded, plain}));
  // An empty chunk decodes to no markers rather than being refused.
  EXPECT_TRUE(decode_marker_chunk("kryoflux", {}, kNamespaces)->empty());

  struct Case {
    Bytes bytes;
    std::string reason;
  };
  // This is the namespace as a length-prefixed string: 8, then the eight bytes of "kryoflux".
  const Bytes ns = {8, 'k', 'r', 'y', 'o', 'f', 'l', 'u', 'x'};
  // `with` appends `tail` to a copy of `head`, so each case builds the bytes leading up to the
  // field it breaks.
  const auto with = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Each case pairs a hand-built byte string with the reason expected for it. The last case shows
  // that a truncated value inside a marker record is reported with the same varint refusal used
  // for transition chunks.
  for (const Case& c : std::vector<Case>{
           {{5, 4}, "marker states a kind 4, which this version has no reading of"},
           {{5, 3, 0, 0x80, 0x80, 0x80, 0x80, 0x10}, "marker states a source code wider than the channel carries"},
           {{5, 0, 3, 1, 2}, "marker chunk ends inside the payload it states, so it holds fewer records than it claims"},
           {with({5, 0, 0}, {5, 'o', 't', 'h', 'e', 'r', 0}), "marker states the namespace other, which this reader cannot place"},
           {with({5, 0, 0}, {9, 'o'}), "record ends inside the text it states"},
           {with(with({5, 0, 0}, ns), {1, 1, 0xFF}), "record states text that is not text"},
           {with(with({5, 0, 0}, ns), {2, 0}), "section ends mid-value at byte 14, so the chunk states fewer ticks than it encodes"},
       }) {
    // Every reason is prefixed with the source name passed to decode_marker_chunk.
    EXPECT_EQ(refusal_of(decode_marker_chunk("kryoflux", c.bytes, kNamespaces)), "invalid kryoflux disk image: " + c.reason);
  }
}

}  // namespace
