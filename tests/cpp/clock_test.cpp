// The read channel's clock, one location at a time: exact cell positions, the run and window
// facts, weak pulses decided by an independent SplitMix64, and whole synthetic tracks of the
// three encodings clocked back into the bits they were written from.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "flux/ladder/clock.hpp"

using namespace kolvatine;

namespace {

// One rotation in cycles. The expected counts below divide this value, while clocked() clocks
// against the profile's cycles_per_rotation, so the tables hold only for profiles that declare
// this same circle.
constexpr std::uint64_t kRotation = 3'200'000;

// Strength 2 with no side is the state the tests treat as always triggering; the weak-pulse tests
// use 1 and 0 instead. Order is kept, so callers must pass strictly increasing cycles below the
// rotation or the clock refuses them.
std::vector<Pulse> strong(std::initializer_list<std::uint64_t> cycles) {
  std::vector<Pulse> out;
  for (std::uint64_t c : cycles) out.push_back(Pulse{c, 2, std::nullopt});
  return out;
}

// Clocks one location over the profile's whole rotation and unwraps both layers of the answer: the
// outer expected carries a refusal, the inner optional is empty for a location no zone covers.
// Either failure is a non-fatal expectation and answers a default location, so the caller's own
// checks report the mismatch instead of the test aborting.
ClockedLocation clocked(const DriveProfile& profile, const ClockPosition& position, const std::vector<Pulse>& pulses,
                        ReadChannel channel) {
  auto result = clock_location(profile, channel, position, profile.cycles_per_rotation, pulses);
  // display_error is reached only when the result holds an error; on success the streamed text is
  // empty.
  EXPECT_TRUE(result.has_value()) << (result ? "" : display_error(result.error()));
  if (!result || !*result) return {};
  return std::move(**result);
}

// Same clocking with the profile's own read channel, which is what most cases want.
ClockedLocation clocked(const DriveProfile& profile, const ClockPosition& position, const std::vector<Pulse>& pulses) {
  return clocked(profile, position, pulses, profile.read_channel);
}

// The three fields the tests compare, with defaulted equality so whole fact lists compare at once.
// In the cases below a LongRun's first is the index of its first zero cell and second its length;
// a ShortCell's first is the short cell's index and second is zero.
struct RunFact {
  BitstreamFactKind kind;
  std::uint64_t first;
  std::uint64_t second;
  bool operator==(const RunFact&) const = default;
};

// Keeps the clock's order, so an equality check also checks the order in which facts are reported.
std::vector<RunFact> facts_of(const ClockedLocation& location) {
  std::vector<RunFact> out;
  for (const BitstreamFact& f : location.facts) out.push_back({f.kind, f.first, f.second});
  return out;
}

// A location with fewer cells than asked gives a shorter string, which then fails the comparison
// instead of reading past the end.
std::string bits_of(const ClockedLocation& location, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < location.cells.size(); ++i) out += location.cells[i].bit ? '1' : '0';
  return out;
}

// One table row. positions and bits cover only a prefix of the cells; cells equal to zero means
// the totals are not checked.
struct ClockCase {
  const char* name;
  const DriveProfile* profile;
  ClockPosition position;
  std::vector<Pulse> pulses;
  // The first cells' closing positions and bits.
  std::vector<std::uint64_t> positions;
  std::string bits;
  std::vector<RunFact> facts;
  // Total cell count; zero skips this and the two fields after it.
  std::uint64_t cells;
  // Distance in position units from the last cell's close to the rotation's end, always below one
  // cell.
  std::uint64_t wrap_slack;
  std::uint64_t longest_zero_run;
};

// Trace of the first row: at 52 cycles a cell, the pulse at 104 is two cells in, giving 0 then 1;
// 130 is half a cell later and rounds up to one cell, giving 1; the counter restarts at 130, so
// the next cell closes at 182. The fifth row runs 52, then 156 (three cells, 100 then 1), then 208
// (four cells, 0001), so only the three zeros at index 4 form a LongRun. Its last pulse, one cycle
// before the end, leaves a slack of 1, so that row skips the totals.
TEST(Clock, CellsFactsAndRunsOfOneLocation) {
  // c1541 zone 0 clocks at 52 cycles, zone 1 at 56; pc-3.5-hd at 16. Trailing zero cells run to
  // the end of the 3,200,000-cycle rotation: their count and the slack follow by division.
  const std::vector<ClockCase> cases = {
      {"the 104/130 example", &kProfileC1541, {1, 1}, strong({104, 130}), {52, 104, 130, 182}, "0110",
       {{BitstreamFactKind::LongRun, 3, (kRotation - 130) / 52}}, 3 + (kRotation - 130) / 52, (kRotation - 130) % 52,
       (kRotation - 130) / 52},
      {"an empty location", &kProfileC1541, {18, 1}, {}, {56, 112}, "00",
       {{BitstreamFactKind::LongRun, 0, kRotation / 56}}, kRotation / 56, kRotation % 56, kRotation / 56},
      {"a first pulse before half a cell", &kProfileC1541, {1, 1}, strong({20, 72}), {20, 72, 124}, "110",
       {{BitstreamFactKind::ShortCell, 0, 0}, {BitstreamFactKind::LongRun, 2, (kRotation - 72) / 52}},
       2 + (kRotation - 72) / 52, (kRotation - 72) % 52, (kRotation - 72) / 52},
      {"a pulse within half a cell of the previous", &kProfileC1541, {1, 1}, strong({104, 120}), {52, 104, 120}, "011",
       {{BitstreamFactKind::ShortCell, 2, 0}, {BitstreamFactKind::LongRun, 3, (kRotation - 120) / 52}},
       3 + (kRotation - 120) / 52, (kRotation - 120) % 52, (kRotation - 120) / 52},
      {"halves round upward: 78 is one cell and a half", &kProfileC1541, {1, 1}, strong({52, 130}), {52, 104, 130},
       "101", {{BitstreamFactKind::LongRun, 3, (kRotation - 130) / 52}}, 3 + (kRotation - 130) / 52,
       (kRotation - 130) % 52, (kRotation - 130) / 52},
      {"two zeros are admitted, three are a long run", &kProfileC1541, {1, 1},
       strong({52, 208, 416, kRotation - 1}), {52, 104, 156, 208, 260, 312, 364, 416}, "10010001",
       {{BitstreamFactKind::LongRun, 4, 3}, {BitstreamFactKind::LongRun, 8, (kRotation - 1 - 416) / 52 - 1}}, 0, 0, 0},
      {"a whole MFM track of silence", &kProfilePc35Hd, {0, 1, 1}, {}, {16, 32}, "00",
       {{BitstreamFactKind::LongRun, 0, 200'000}}, 200'000, 0, 200'000},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockedLocation out = clocked(*c.profile, c.position, c.pulses);
    // at() turns a missing cell into a reported failure rather than a read out of range.
    for (std::size_t i = 0; i < c.positions.size(); ++i) EXPECT_EQ(out.cells.at(i).position, c.positions[i]) << i;
    EXPECT_EQ(bits_of(out, c.bits.size()), c.bits);
    EXPECT_EQ(facts_of(out), c.facts);
    // Only rows with a stated total check the count, slack and longest run.
    if (c.cells != 0) {
      EXPECT_EQ(out.cells.size(), c.cells);
      EXPECT_EQ(out.wrap_slack, c.wrap_slack);
      EXPECT_EQ(out.longest_zero_run, c.longest_zero_run);
    }
    // Invariants every location keeps: positions strictly increase, the last cell closes within
    // one cell of the rotation's end, and every one bit is a pulse's own position.
    for (std::size_t i = 1; i < out.cells.size(); ++i) ASSERT_LT(out.cells[i - 1].position, out.cells[i].position);
    // Positions and slack are in units of 1/denominator of a cycle, so the rotation is scaled by
    // the denominator before comparing; for these whole-cycle cells the factor is 1.
    const Fraction cell = out.cell;
    EXPECT_LT(out.wrap_slack, cell.numerator);
    EXPECT_EQ(out.cells.back().position + out.wrap_slack, c.profile->cycles_per_rotation * cell.denominator);
    // Every pulse in this table is strength 2, so each one becomes exactly one 1 bit.
    EXPECT_EQ(out.ones, c.pulses.size());
  }
}

// The first pulse is eleven cells in (572), so cells 0 to 9 are zeros and cell 10 is a one; the
// last pulse is ten cells before the end.
TEST(Clock, TheRunAfterTheLastTransitionIsNotJoinedToTheRunBeforeTheFirst) {
  // Ten zero cells before the first pulse, the rest after the last: two facts, never one.
  const ClockedLocation out = clocked(kProfileC1541, {1, 1}, strong({52 * 11, kRotation - 52 * 10}));
  const auto facts = facts_of(out);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0], (RunFact{BitstreamFactKind::LongRun, 0, 10}));
  // The final run ends exactly at the last cell, so it is counted up to the rotation's end and not
  // carried round into the leading run.
  EXPECT_EQ(facts[2].first + facts[2].second, out.cells.size());
}

// The seam's interval read whole counts the zero cells the clock itself puts between two
// transitions that far apart anywhere else on the circle, window collisions included.
TEST(Clock, AnIntervalReadWholeCountsTheZerosTheClockPutsBetweenTwoTransitions) {
  // The intervals sit on and around half-cell points of a 52-cycle cell: 26 is one half, 78 one
  // and a half, 130 two and a half, 182 three and a half, plus whole counts 104 and 156.
  const std::initializer_list<std::uint64_t> intervals = {1, 25, 26, 27, 77, 78, 103, 104, 130, 155, 156, 157, 181, 182, 500};
  for (const std::uint64_t elapsed : intervals) {
    // The first pulse at 5200 is exactly 100 cells in, so it closes cell 99 with no rounding.
    const ClockedLocation out = clocked(kProfileC1541, {1, 1}, strong({5200, 5200 + elapsed}));
    std::uint64_t first = 0;
    while (!out.cells[first].bit) ++first;
    std::uint64_t zeros = 0;
    while (!out.cells[first + 1 + zeros].bit) ++zeros;
    EXPECT_EQ(zero_cells_between(elapsed, 52, kProfileC1541.window), zeros) << elapsed;
  }
  // A count past 64 bits has no answer; a cell or window of zero states none.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(zero_cells_between(most, 1, Fraction{most, most}), std::nullopt);
  EXPECT_EQ(zero_cells_between(100, 0, Fraction{1, 2}), std::nullopt);
  EXPECT_EQ(zero_cells_between(100, 52, Fraction{1, 0}), std::nullopt);
}

// SplitMix64 as published: the state advances by the golden gamma, then the output mixer.
std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A weak pulse triggers when bit 0 of the mixed, location-salted angle is set.
bool weak_triggers(std::uint64_t cycle, std::uint64_t channel_seed, std::uint64_t num, std::uint64_t den,
                   std::optional<std::uint64_t> side) {
  // A location without a side mixes in its own constant rather than a product, so side 0 and no
  // side do not give the same salt.
  std::uint64_t salt = den * 0xC2B2AE3D27D4EB4FULL;
  salt ^= num * 0x9E3779B97F4A7C15ULL;
  salt ^= channel_seed;
  salt ^= side ? *side * 0x165667B19E3779F9ULL : 0xE9A9984E61C88607ULL;
  // The cycle is multiplied before the xor with the salt; only the lowest bit of the mixed value
  // decides.
  return (splitmix64_mix(cycle * 0xFF51AFD7ED558CCDULL ^ salt) & 1) != 0;
}

TEST(Clock, WeakPulsesAreDecidedReproduciblyFromTheSeedAndTheirOwnAngle) {
  struct Where {
    const DriveProfile* profile;
    ClockPosition position;
  };
  // The places differ by profile, track, and side present or absent, so each one salts the weak
  // decisions differently.
  const Where places[] = {{&kProfileC1541, {1, 1}}, {&kProfileC1541, {35, 1}}, {&kProfilePc35Hd, {40, 1, 0}},
                          {&kProfilePc35Hd, {40, 1, 1}}, {&kProfileHeathH17_1Soft, {7, 1}}};
  for (const Where& where : places) {
    SCOPED_TRACE(std::string(where.profile->id) + " " + std::to_string(where.position.numerator));
    std::vector<Pulse> pulses;
    // Four hundred weak pulses about 1000 cycles apart with a varying offset, e.g. i = 1 gives
    // 1037 and i = 6 gives 6022; gaps stay above 800 cycles, far more than any cell here.
    for (std::uint64_t i = 1; i <= 400; ++i) pulses.push_back(Pulse{i * 1000 + (i * 37) % 200, 1, std::nullopt});
    // A strength-0 pulse never triggers.
    pulses.push_back(Pulse{900'000, 0, std::nullopt});
    const ClockedLocation out = clocked(*where.profile, where.position, pulses);

    // Recomputes each decision independently of the clock; a triggered weak pulse is expected at
    // its own cycle, scaled into the cell's position units.
    std::vector<std::uint64_t> expected;
    for (const Pulse& p : pulses) {
      if (p.strength == 1 && weak_triggers(p.cycle, where.profile->read_channel.seed, where.position.numerator,
                                           where.position.denominator, where.position.side)) {
        expected.push_back(p.cycle * out.cell.denominator);
      }
    }
    std::vector<std::uint64_t> ones;
    for (const Cell& cell : out.cells) {
      if (cell.bit == 0) continue;
      ones.push_back(cell.position);
      // Every 1 bit here comes from a weak pulse, so each must be marked Seeded and carry the
      // channel's seed as its evidence.
      EXPECT_EQ(cell.kind, CellKind::Seeded);
      EXPECT_EQ(cell.evidence, where.profile->read_channel.seed);
    }
    EXPECT_EQ(ones, expected);
    // Neither all nor none: the rule really decides.
    EXPECT_GT(expected.size(), 100u);
    EXPECT_LT(expected.size(), 300u);
    // resolved counts the weak pulses that triggered; undetected counts the rest plus the
    // strength-0 pulse.
    EXPECT_EQ(out.resolved_pulses, expected.size());
    EXPECT_EQ(out.undetected_pulses, pulses.size() - expected.size());
  }
}

// Pulses: weak at 1000, strong at 2000, weak with side 5 at 3000, absent at 4000. Rule 1 detects
// both weak pulses (three ones, two resolved, only the absent one undetected); rule 0 drops them
// (one 1 bit, from the strong pulse, and three undetected).
TEST(Clock, TheDeclaredWeakRulesTakeEveryWeakPulseTheSameWay) {
  std::vector<Pulse> pulses = {{1000, 1, std::nullopt}, {2000, 2, std::nullopt}, {3000, 1, 5}, {4000, 0, std::nullopt}};
  for (const std::uint8_t rule : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(rule));
    ReadChannel channel = kProfileC1541.read_channel;
    channel.weak_rule = rule;
    const ClockedLocation out = clocked(kProfileC1541, {1, 1}, pulses, channel);
    EXPECT_EQ(out.ones, rule == 1 ? 3u : 1u);
    EXPECT_EQ(out.resolved_pulses, rule == 1 ? 2u : 0u);
    EXPECT_EQ(out.undetected_pulses, rule == 1 ? 1u : 3u);
    for (const Cell& cell : out.cells) {
      // Position 2000 is the strong pulse, which no rule decides; at zone 0 positions equal
      // cycles.
      if (cell.bit == 1 && cell.position != 2000) EXPECT_EQ(cell.kind, CellKind::DeclaredRule);
    }
  }
}

TEST(Clock, UnzonedAndPinnedLocations) {
  // Half-track 35/2 lies outside the density map; the default rule answers success with no
  // location, so the location is skipped rather than refused.
  const auto unzoned = clock_location(kProfileC1541, kProfileC1541.read_channel, {35, 2}, kRotation, {});
  ASSERT_TRUE(unzoned.has_value());
  EXPECT_FALSE(unzoned->has_value());

  ReadChannel stopping = kProfileC1541.read_channel;
  // Rule 0 turns the same uncovered location into an error.
  stopping.unzoned_rule = 0;
  const auto stopped = clock_location(kProfileC1541, stopping, {35, 2}, kRotation, {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(display_error(stopped.error()),
            "invalid c1541 disk image: the family's density map covers no location at 35/2, so no declared rate "
            "reaches it; a neighbouring zone's would be a number the family never stated");

  ReadChannel pinned = kProfileC1541.read_channel;
  // Pinning makes zone 3's 64-cycle cell apply even where the map covers nothing.
  pinned.zone_mode = 1;
  pinned.pinned_zone = 3;
  const ClockedLocation out = clocked(kProfileC1541, {35, 2}, {}, pinned);
  EXPECT_EQ(out.zone, 3u);
  EXPECT_EQ(out.cell, (Fraction{64, 1}));
  // With 4 zones declared, zone 3 is accepted and 4 is not, so zones are counted from 0.
  pinned.pinned_zone = 4;
  const auto beyond = clock_location(kProfileC1541, pinned, {1, 1}, kRotation, {});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().reason,
            "the policy pins density zone 4 and the family declares 4; a zone the profile does not name has no rate "
            "to clock at");
}

TEST(Clock, PulsesTheChannelCannotReadAreRefused) {
  struct Case {
    std::vector<Pulse> pulses;
    const char* reason;
  };
  // Three refusals: a strength outside the three declared names, a pulse at the rotation's end
  // rather than below it, and a cycle that does not strictly increase; the error names the pulse
  // by index.
  const Case cases[] = {
      {{{100, 3, std::nullopt}},
       "a pulse carries the strength state 3 and the family declares [\"absent\", \"weak\", \"strong\"]; the channel "
       "will not read a state the profile does not name"},
      {{{kRotation, 2, std::nullopt}},
       "pulse 0 at cycle 3200000 is not below the 3200000 cycles of one rotation, so it is not an angle on this circle"},
      {{{100, 2, std::nullopt}, {100, 2, std::nullopt}},
       "pulse 1 at cycle 100 does not advance past the preceding cycle 100"},
  };
  for (const Case& c : cases) {
    const auto refused = clock_location(kProfileC1541, kProfileC1541.read_channel, {1, 1}, kRotation, c.pulses);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "c1541");
    EXPECT_EQ(refused.error().reason, c.reason);
  }
  DriveProfile mute = kProfileC1541;
  // With a single strength name, pulse 0's strength 2 is also unnamed, yet the error reports the
  // declared count, so the count is checked before any pulse.
  mute.strength_names = mute.strength_names.first(1);
  const auto refused = clock_location(mute, mute.read_channel, {1, 1}, kRotation, strong({100}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason,
            "the profile declares 1 strength state(s), which cannot distinguish a pulse that triggers from one that "
            "does not");
}

TEST(Clock, AdmissionOfAMediumAndTheChannelStatements) {
  EXPECT_TRUE(check_clock_admission(kProfileC1541, "c1541", kRotation).has_value());
  // The medium's profile id must name this profile's family.
  const auto family = check_clock_admission(kProfileC1541, "heath-h17-1-soft", kRotation);
  ASSERT_FALSE(family.has_value());
  EXPECT_EQ(display_error(family.error()),
            "invalid c1541 disk image: the medium is addressed by the profile 'heath-h17-1-soft' and this "
            "presentation is declared by 'c1541'; a drive reads the family it is");
  // pc-5.25-hd declares a 4000000-cycle circle, so a medium on 3200000 is refused before any cell
  // is clocked.
  const auto circle = check_clock_admission(kProfilePc525Hd, "pc-5.25-hd", kRotation);
  ASSERT_FALSE(circle.has_value());
  EXPECT_EQ(circle.error().reason,
            "the medium places its pulses on a circle of 3200000 cycles and the profile declares 4000000; the cell "
            "this channel clocks at is the profile's, so the two must describe the same circle");
  DriveProfile odd = kProfileC1541;
  // Only a channel whose counter restarts at a transition is clocked.
  odd.counter_restarts = false;
  EXPECT_EQ(check_clock_admission(odd, "c1541", kRotation).error().reason,
            "the 'c1541' profile declares a read channel whose cell counter does not restart at a transition, and "
            "this presentation clocks only one that does");
  odd.counter_restarts = true;
  // A zero window denominator is refused at admission, so the clock never divides by it.
  odd.window = Fraction{1, 0};
  EXPECT_EQ(check_clock_admission(odd, "c1541", kRotation).error().reason,
            "the profile declares a window over zero cells, which admits a transition into no cell at all");

  // Index 0 names the profile, 1 the zone policy, 2 the unzoned rule, 3 the counter and window, 4
  // the weak rule; the second set changes 1, 2 and 4.
  const std::vector<std::string> statements = channel_statements(kProfileC1541, kProfileC1541.read_channel);
  ASSERT_EQ(statements.size(), 5u);
  EXPECT_EQ(statements[0], "Commodore 1541 version 1: " + std::string(kProfileC1541.declaration));
  EXPECT_EQ(statements[3],
            "the cell counter restarts at every detected transition, and a transition is admitted into the cell whose "
            "boundary it is within 1/2 of a cell of");
  // The seed is written in decimal.
  EXPECT_EQ(statements[4], "a pulse the medium states does not read the same every time is resolved reproducibly "
                           "from seed " + std::to_string(0x1541154115411541ULL) + " and its own angle");
  ReadChannel declared = kProfileC1541.read_channel;
  declared.weak_rule = 1;
  declared.zone_mode = 1;
  declared.pinned_zone = 2;
  declared.unzoned_rule = 0;
  const std::vector<std::string> other = channel_statements(kProfileC1541, declared);
  EXPECT_EQ(other[1], "every location is clocked at zone 2's cell, the caller declaring one density for the whole "
                      "medium");
  EXPECT_EQ(other[2], "a location no declared zone covers stops the materialization");
  EXPECT_EQ(other[4], "a pulse the medium states does not read the same every time is taken as always detected");
}

// --- Whole synthetic tracks: bits written by a test-side encoder, pulses placed with jitter. ---

// MFM: each data bit is preceded by a clock bit, set only between two zeros.
std::string mfm_bits(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Starting from '0' gives a leading zero data bit a clock 1: byte 0x00 begins 10 10, while 0x80
  // begins 01 00 10.
  char previous = '0';
  for (std::uint8_t byte : bytes) {
    for (int b = 7; b >= 0; --b) {
      const char data = (byte >> b) & 1 ? '1' : '0';
      out += previous == '0' && data == '0' ? '1' : '0';
      out += data;
      previous = data;
    }
  }
  return out;
}

// FM: a clock cell of 1 before every data cell.
std::string fm_bits(const std::vector<std::uint8_t>& bytes) {
  // Each data bit takes two cells, so a byte spans 16 cells, as in MFM.
  std::string out;
  for (std::uint8_t byte : bytes) {
    for (int b = 7; b >= 0; --b) out += std::string("1") + ((byte >> b) & 1 ? '1' : '0');
  }
  return out;
}

// Commodore GCR: each nybble as its five-bit symbol, high nybble first.
std::string gcr_bits(const std::vector<std::uint8_t>& bytes) {
  // Each 4-bit value indexes a 5-bit symbol written most significant bit first, so a byte spans 10
  // cells.
  static constexpr std::uint8_t kSymbols[16] = {0x0A, 0x0B, 0x12, 0x13, 0x0E, 0x0F, 0x16, 0x17,
                                                0x09, 0x19, 0x1A, 0x1B, 0x0D, 0x1D, 0x1E, 0x15};
  std::string out;
  for (std::uint8_t byte : bytes) {
    for (const std::uint8_t nybble : {static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>(byte & 15)}) {
      for (int b = 4; b >= 0; --b) out += (kSymbols[nybble] >> b) & 1 ? '1' : '0';
    }
  }
  return out;
}

// A pulse for every one bit, at the close of its cell, moved by up to a fifth of a cell.
std::vector<Pulse> pulses_for(const std::string& bits, std::uint64_t cell) {
  std::vector<Pulse> out;
  // A fixed xorshift state makes the jitter, and so every run, reproducible.
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != '1') continue;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Jitter is uniform in plus or minus cell/5: 3 cycles for a 16-cycle cell, 12 for 64. Below
    // half a cell, each pulse rounds back to its own cell, and two neighbouring ones stay at least
    // 3/5 of a cell apart, so no ShortCell arises.
    const auto jitter = static_cast<std::int64_t>(state % (2 * (cell / 5) + 1)) - static_cast<std::int64_t>(cell / 5);
    out.push_back(Pulse{static_cast<std::uint64_t>(static_cast<std::int64_t>((i + 1) * cell) + jitter), 2, std::nullopt});
  }
  return out;
}

TEST(Clock, WholeSyntheticTracksClockBackIntoTheirBits) {
  struct Track {
    const char* name;
    const DriveProfile* profile;
    ClockPosition position;
    std::string (*encode)(const std::vector<std::uint8_t>&);
    std::uint64_t cell;
  };
  // The cell sizes are 16, 64 and 64 cycles; each is checked against the clock's chosen cell
  // below.
  const Track tracks[] = {
      {"MFM on a 3.5-inch HD track", &kProfilePc35Hd, {0, 1, 0}, mfm_bits, 16},
      {"FM on a Heath single-density track", &kProfileHeathH17_1Soft, {3, 1}, fm_bits, 64},
      {"GCR on 1541 track 31", &kProfileC1541, {31, 1}, gcr_bits, 64},
  };
  for (const Track& track : tracks) {
    SCOPED_TRACE(track.name);
    // 200000 cells at 16 cycles, 50000 at 64.
    const std::uint64_t cells = kRotation / track.cell;
    std::vector<std::uint8_t> bytes;
    std::uint64_t state = 12345;
    // Bytes that fill all but the last few cells of the rotation.
    while ((bytes.size() + 1) * 16 < cells - 32) {
      // Each byte is the top byte of a fixed-seed linear congruential step, so the data is the
      // same every run.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      bytes.push_back(static_cast<std::uint8_t>(state >> 56));
    }
    std::string bits = track.encode(bytes);
    if (bits.back() != '1') bits += '1';  // a final transition fixes how many cells the data spans
    const std::vector<Pulse> pulses = pulses_for(bits, track.cell);
    const ClockedLocation out = clocked(*track.profile, track.position, pulses);
    EXPECT_EQ(out.cell, (Fraction{track.cell, 1}));
    EXPECT_EQ(bits_of(out, bits.size()), bits);
    // After the last transition the counter runs on from where that pulse really fell.
    EXPECT_EQ(out.cells.size(), bits.size() + (kRotation - pulses.back().cycle) / track.cell);
    // Jitter under a fifth of a cell never brings a pulse within half a cell of its neighbour.
    EXPECT_EQ(out.short_cells, 0u);
    // Strong pulses only, so each one is a 1 bit.
    EXPECT_EQ(out.ones, pulses.size());
  }
}

}  // namespace
