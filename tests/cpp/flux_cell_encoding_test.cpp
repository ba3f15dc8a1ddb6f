// Cells encoded into their chunks as the clock hands them over must give exactly what clocking
// into a vector of cells and encoding that gives: the same backing bytes, the same summaries,
// the same refusals, and packed bits equal to the cells' own. IBM framing over packed bits must
// frame exactly what a plain cell-by-cell framing does.
#include <gtest/gtest.h>

#include <random>

#include "common/format_text.hpp"
#include "flux/ibm/presentation.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/clock.hpp"
#include "os/files.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;

// What a builder made of one location: its refusal, or the sealed backing and the summary.
struct Built {
  // Stays empty when the builder accepts the location; a refusal is kept as its display text, so
  // both paths must fail with the same wording and not merely both fail.
  std::string refusal;
  Bytes backing;
  std::vector<std::uint64_t> summary;
};

// Flattens a summary into a fixed order so that two summaries compare with one vector equality,
// and a failure prints every figure.
std::vector<std::uint64_t> figures(const CellLocationSummary& s) {
  return {s.zone,           s.cell_numerator, s.cell_denominator, s.cells,       s.one_bits,
          s.resolved_cells, s.short_cells,    s.wrap_slack,       s.cell_chunks, s.fact_chunks};
}

// Both paths start from the same profile, the same rates, the same provenance and a fresh backing,
// so any difference in the result comes from `add` alone.
template <class Add>
Built build(const char* profile_id, Add add) {
  auto builder = BitstreamBuilder::begin(profile_id, 16'000'000, 3'200'000, Provenance{profile_id, {"a channel"}},
                                         std::move(*create_layer_backing()));
  EXPECT_TRUE(builder.has_value());
  Built out;
  // On a refusal the backing and summary stay empty, so two refused builds compare only by their
  // refusal text.
  if (const Status added = add(*builder); !added) {
    out.refusal = display_error(added.error());
    return out;
  }
  // Sealing consumes the builder; the whole backing file is then read from offset zero, at the
  // length the seal reports.
  auto sealed = BitstreamLayer::seal(std::move(*builder));
  EXPECT_TRUE(sealed.has_value());
  out.backing.resize(sealed->backing.length);
  EXPECT_TRUE(read_exact_at(*sealed->backing.backing.file, 0, out.backing));
  // Each call adds a single location, so this loop keeps that one; with more locations the last
  // would win.
  for (const CellLocationSummary& s : sealed->layer.locations()) out.summary = figures(s);
  return out;
}

// The backings go through `==` inside EXPECT_TRUE, so a failure reports their two sizes instead of
// printing every byte.
void expect_same(const Built& plain, const Built& encoded, const std::string& label) {
  EXPECT_EQ(plain.refusal, encoded.refusal) << label;
  EXPECT_EQ(plain.summary, encoded.summary) << label;
  EXPECT_TRUE(plain.backing == encoded.backing) << label << ": backings of " << plain.backing.size() << " and "
                                                << encoded.backing.size() << " bytes differ";
}

// Checks that the packed bits hold one bit per cell, 64 cells to a word. For example, 130 cells
// need (130 + 63) / 64 = 3 words.
void expect_bits_of(const PackedCellBits& bits, std::span<const Cell> cells, const std::string& label) {
  ASSERT_EQ(bits.cells, cells.size()) << label;
  ASSERT_EQ(bits.words.size(), (cells.size() + 63) / 64) << label;
  for (std::size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(bits.bit(i), cells[i].bit != 0) << label << " cell " << i;
  // With r = cells % 64, shifting the last word left by r drops its top r bits, so this passes
  // only when its low 64 − r bits are zero. For 130 cells, r = 2 and the low 62 bits must be
  // clear.
  if (cells.size() % 64 != 0) EXPECT_EQ(bits.words.back() << (cells.size() % 64), 0u) << label;
}

// Both builds in a table case use this one location and the single short-cell fact, so the only
// thing that differs is how the cells arrive.
const Location kAt{"c1541", {18, 1}, std::nullopt};
const std::vector<BitstreamFact> kFacts = {{BitstreamFactKind::ShortCell, 3, 0, Provenance{"c1541", {"short"}}}};

// One step handed to the encoder: a cell, or a run of zero cells closing `cell` apart after
// `from`.
struct Step {
  Cell one;
  std::uint64_t from = 0, cell = 0, zeros = 0;
};

// Defaults to a recorded one bit with no evidence.
Step one(std::uint64_t position, std::uint8_t bit = 1, CellKind kind = CellKind::Recorded, std::uint64_t evidence = 0) {
  return Step{Cell{position, evidence, bit, kind}};
}
// A cell width of zero is read as a single default cell rather than a run, so runs must have a
// nonzero width. A count of zero yields no cells.
Step zeros(std::uint64_t from, std::uint64_t cell, std::uint64_t count) { return Step{{}, from, cell, count}; }

// Produces the plain cell vector that the encoder's pushes must reproduce exactly.
std::vector<Cell> expand(const std::vector<Step>& steps) {
  std::vector<Cell> cells;
  for (const Step& s : steps) {
    if (s.cell == 0) {
      cells.push_back(s.one);
    } else {
      // k starts at 1, so a run never repeats the position at `from`; the first zero falls one
      // cell after it.
      for (std::uint64_t k = 1; k <= s.zeros; ++k) cells.push_back(Cell{s.from + k * s.cell, 0, 0, CellKind::Recorded});
    }
  }
  return cells;
}

// A run of ones and zero runs from `start`, `ones` ones each after `gap` zeros of cell `cell`.
std::vector<Step> regular(std::uint64_t start, std::uint64_t cell, std::uint64_t gap, std::uint64_t ones,
                          CellKind kind = CellKind::Recorded) {
  // Each round is `gap` zeros and then a one at at + (gap + 1)·cell. For example, start 0, cell
  // 26, gap 2 puts zeros at 26 and 52 and a one at 78; the next round puts zeros at 104 and 130
  // and a one at 156.
  std::vector<Step> steps;
  std::uint64_t at = start;
  for (std::uint64_t i = 0; i < ones; ++i) {
    steps.push_back(zeros(at, cell, gap));
    at += (gap + 1) * cell;
    // Seeded ones carry evidence 0x1541 + i, so each one's evidence differs; the other kinds carry
    // none.
    steps.push_back(one(at, 1, kind, kind == CellKind::Seeded ? 0x1541 + i : 0));
  }
  return steps;
}

TEST(CellChunkEncoder, WritesWhatEncodingTheCellsWrites) {
  // 2^62 is small enough that 3·2^62 still fits in 64 bits, while deltas this wide need many bytes
  // each.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  std::vector<std::pair<std::string, std::vector<Step>>> table = {
      {"no cells", {}},
      {"one cell", {one(10)}},
      {"the documented chunk", {one(10), one(14, 0), one(18, 1, CellKind::Seeded, 0x1541)}},
      {"127 cells", {zeros(0, 3, 127)}},
      {"128 cells", {zeros(0, 3, 128)}},
      {"a run ending a chunk", {zeros(0, 200, 4096)}},
      {"a run across a chunk", {one(5), zeros(5, 200, 4095), one(5 + 4096 * 200)}},
      {"runs across three chunks", {zeros(7, 1, 9000), one(9100), zeros(9100, 130, 3000)}},
      {"wide deltas and evidence", {one(huge), zeros(huge, huge / 8, 3), one(huge * 3, 1, CellKind::Seeded, ~0ULL)}},
      {"a zero cell wider than eight bytes", {one(1), zeros(1, huge / 16, 5)}},
      {"kinds mixed", regular(0, 26, 2, 3000, CellKind::DeclaredRule)},
      {"seeded", regular(11, 52, 1, 2500, CellKind::Seeded)},
      {"two cells at one position", {one(10), one(10, 0)}},
      {"a run that does not advance", {one(100), zeros(40, 30, 4)}},
      {"disorder in a later chunk", {zeros(0, 2, 5000), one(9000), one(20)}},
  };
  // Every length up to a little past a chunk's worth of short runs.
  for (const std::uint64_t n : {63, 64, 65, 4095, 4097}) table.push_back({format_text("{} ones", n), regular(0, 4, 0, n)});

  // Each entry is built twice. The plain build takes the expanded cells. The encoded build takes
  // the steps as they are, with runs passed to push_zeros unexpanded, so the encoder's run path is
  // exercised.
  for (const auto& [label, steps] : table) {
    const std::vector<Cell> cells = expand(steps);
    const Built plain = build("c1541", [&](BitstreamBuilder& b) {
      return b.add_location(kAt, 2, 52, 1, 9, cells, kFacts, Provenance{"c1541", {"clocked"}});
    });
    CellChunkEncoder encoder;
    PackedCellBits bits;
    CellChunkEncoder::Writer writer{encoder, &bits};
    // The count given to begin here is half the real cell count.
    writer.begin(cells.size() / 2);
    for (const Step& s : steps) {
      if (s.cell == 0) {
        writer.push(s.one);
      } else {
        writer.push_zeros(s.from, s.cell, s.zeros);
      }
    }
    // The writer is finished before add_encoded_location reads the encoder's chunks.
    writer.finish();
    const Built encoded = build("c1541", [&](BitstreamBuilder& b) {
      return b.add_encoded_location(kAt, 2, 52, 1, 9, encoder, kFacts, Provenance{"c1541", {"clocked"}});
    });
    expect_same(plain, encoded, label);
    // Packed bits are checked against the expanded cells, so they are checked even in cases the
    // builder refuses.
    expect_bits_of(bits, cells, label);
  }
}

// Pulses over a whole rotation: gaps of one to four cells with jitter, some weak and some that
// never trigger, a few closer than a window, and a few gaps longer than the family admits.
std::vector<Pulse> sample_pulses(std::uint64_t seed, std::uint64_t cell, std::uint64_t rotation, bool weak) {
  // A fixed seed makes each call give the same pulses on every run, so failures repeat.
  std::mt19937_64 random(seed);
  std::vector<Pulse> pulses;
  // The first pulse lands somewhere in the first three cells.
  std::uint64_t at = random() % (3 * cell);
  while (at < rotation) {
    // A single roll decides both the pulse's strength and the gap after it. When weak, rolls 0 to
    // 7 give strength 1 with a strength seed below 1000, and roll 8 gives strength 0. Rolls 9 and
    // 10 change the gap whether or not the pulses are weak.
    const std::uint64_t roll = random() % 100;
    std::uint32_t strength = 2;
    if (weak && roll < 8) strength = 1;
    if (weak && roll == 8) strength = 0;
    pulses.push_back(Pulse{at, strength, strength == 1 ? std::optional<std::uint64_t>(random() % 1000) : std::nullopt});
    // The gap is one to four cells plus jitter from −cell/4 up to cell/2 − 1 − cell/4. For cell 52
    // that is −13 to 12, so a one-cell gap runs from 39 to 64. The product is at least one cell,
    // so the unsigned subtraction cannot wrap.
    std::uint64_t gap = (1 + random() % 4) * cell + random() % (cell / 2) - cell / 4;
    // Roll 9 puts a pulse less than a third of a cell after the last one; roll 10 leaves a gap of
    // twenty cells.
    if (roll == 9) gap = 1 + random() % (cell / 3);
    if (roll == 10) gap = 20 * cell;
    at += gap;
  }
  return pulses;
}

TEST(CellChunkEncoder, ClockingStraightIntoChunksMatchesClockingIntoCells) {
  struct Case {
    const DriveProfile* profile;
    ClockPosition position;
    std::uint8_t weak_rule;
    bool weak;
    std::uint64_t pulse_cell;
  };
  // A copy is made, so changing its window leaves the shared C1541 profile as it was.
  DriveProfile wide_window = kProfileC1541;
  // A window over more than a cell lets zero cells close past the pulse that ends them: the
  // bitstream refuses those, whichever way the cells reached it.
  wide_window.window = Fraction{3, 2};
  const std::vector<Case> cases = {
      {&kProfileC1541, {18, 1, std::nullopt}, 2, true, 52},  {&kProfileC1541, {18, 1, std::nullopt}, 1, true, 52},
      {&kProfileC1541, {1, 1, std::nullopt}, 0, true, 64},   {&kProfileC1541, {35, 2, std::nullopt}, 2, true, 52},
      {&kProfilePc35Hd, {40, 1, 1}, 2, false, 32},           {&kProfilePc35Hd, {0, 1, 0}, 2, true, 16},
      {&kProfileHeathH17_1Soft, {10, 1, std::nullopt}, 1, true, 64}, {&wide_window, {18, 1, std::nullopt}, 2, true, 52},
  };
  // The seed is only advanced when pulses are drawn, so each non-empty case gets its own pulses,
  // and the channel seed follows along with it.
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    // Each case also runs with no pulses, which tests the empty rotation on every profile.
    for (const bool empty : {false, true}) {
      const std::string label = format_text("{} at {}/{} rule {}{}", c.profile->id, c.position.numerator,
                                            c.position.denominator, c.weak_rule, empty ? ", no pulses" : "");
      ReadChannel channel = c.profile->read_channel;
      channel.weak_rule = c.weak_rule;
      channel.seed = 0x5EED + seed;
      const std::uint64_t rotation = c.profile->cycles_per_rotation;
      const std::vector<Pulse> pulses = empty ? std::vector<Pulse>{} : sample_pulses(++seed, c.pulse_cell, rotation, c.weak);
      // The result has two layers: an error for the whole call, or an optional that may hold no
      // location. Both layers must agree between the two paths.
      const auto plain = clock_location(*c.profile, channel, c.position, rotation, pulses);
      CellChunkEncoder encoder;
      PackedCellBits bits;
      const auto encoded = clock_location_encoded(*c.profile, channel, c.position, rotation, pulses, encoder, &bits);
      ASSERT_EQ(plain.has_value(), encoded.has_value()) << label;
      if (!plain) {
        EXPECT_EQ(display_error(plain.error()), display_error(encoded.error())) << label;
        continue;
      }
      ASSERT_EQ(plain->has_value(), encoded->has_value()) << label;
      if (!plain->has_value()) continue;
      const ClockedLocation& p = **plain;
      const ClockedLocation& e = **encoded;
      // The encoded path leaves its cells in the encoder, not in the result.
      EXPECT_TRUE(e.cells.empty()) << label;
      EXPECT_EQ(std::vector<std::uint64_t>({p.zone, p.cell.numerator, p.cell.denominator, p.ones, p.short_cells,
                                            p.longest_zero_run, p.wrap_slack, p.undetected_pulses,
                                            p.resolved_pulses}),
                std::vector<std::uint64_t>({e.zone, e.cell.numerator, e.cell.denominator, e.ones, e.short_cells,
                                            e.longest_zero_run, e.wrap_slack, e.undetected_pulses,
                                            e.resolved_pulses}))
          << label;
      ASSERT_EQ(p.facts.size(), e.facts.size()) << label;
      for (std::size_t i = 0; i < p.facts.size(); ++i) {
        EXPECT_EQ(p.facts[i].kind, e.facts[i].kind) << label;
        EXPECT_EQ(p.facts[i].first, e.facts[i].first) << label;
        EXPECT_EQ(p.facts[i].second, e.facts[i].second) << label;
        EXPECT_EQ(p.facts[i].provenance.statements, e.facts[i].provenance.statements) << label;
      }
      // This location is built from the profile and the clock position, so both builds file the
      // cells in the same place.
      const Location at{c.profile->id.data(), {c.position.numerator, c.position.denominator}, c.position.side};
      const Built from_cells = build(c.profile->id.data(), [&](BitstreamBuilder& b) {
        return b.add_location(at, p.zone, p.cell.numerator, p.cell.denominator, p.wrap_slack, p.cells, p.facts,
                              Provenance{c.profile->id.data(), {"clocked"}});
      });
      const Built from_chunks = build(c.profile->id.data(), [&](BitstreamBuilder& b) {
        return b.add_encoded_location(at, e.zone, e.cell.numerator, e.cell.denominator, e.wrap_slack, encoder, e.facts,
                                      Provenance{c.profile->id.data(), {"clocked"}});
      });
      expect_same(from_cells, from_chunks, label);
      // Only the wide window, with pulses, must be refused; every other profile must be accepted,
      // so a refusal there is a failure and not a match.
      if (c.profile == &wide_window && !empty) EXPECT_NE(from_cells.refusal, "") << label;
      if (c.profile != &wide_window) EXPECT_EQ(from_cells.refusal, "") << label;
      // The packed bits from direct clocking must equal the cells that plain clocking produced.
      expect_bits_of(bits, p.cells, label);
    }
  }
}

// Pulses of one strength clocked from their bare cycles give what clocking the pulses gives:
// the same chunks, counts, facts and packed bits, and the same refusal where the pulses are
// refused (off the circle, out of order, a strength the profile does not name).
TEST(CellChunkEncoder, ClockingBareCyclesMatchesClockingPulses) {
  struct Case {
    const char* name;
    const DriveProfile* profile;
    ClockPosition position;
    std::uint8_t weak_rule;
    std::uint32_t strength;  // past the profile's names: one it does not name
    std::uint64_t pulse_cell;
    int damage;  // 0 none, 1 the last past the rotation, 2 two out of order, 3 no pulses
  };
  // Keeps only the first strength name. The check on errors accepts a refusal from this profile.
  DriveProfile mute = kProfileC1541;
  mute.strength_names = mute.strength_names.first(1);
  // The last index in the names list is the strongest named strength, and one past it names no
  // strength.
  const std::uint32_t hd_strong = static_cast<std::uint32_t>(kProfilePc35Hd.strength_names.size() - 1);
  const std::uint32_t c_strong = static_cast<std::uint32_t>(kProfileC1541.strength_names.size() - 1);
  const std::vector<Case> cases = {
      {"hd strong", &kProfilePc35Hd, {40, 1, 1}, 2, hd_strong, 32, 0},
      {"hd strong, fine cells", &kProfilePc35Hd, {0, 1, 0}, 2, hd_strong, 16, 0},
      {"c1541 strong", &kProfileC1541, {18, 1, std::nullopt}, 2, c_strong, 52, 0},
      {"c1541 weak, seeded", &kProfileC1541, {18, 1, std::nullopt}, 2, 1, 52, 0},
      {"c1541 weak, always", &kProfileC1541, {18, 1, std::nullopt}, 1, 1, 52, 0},
      {"unzoned", &kProfileC1541, {35, 2, std::nullopt}, 1, 1, 52, 0},
      {"c1541 weak, never", &kProfileC1541, {1, 1, std::nullopt}, 0, 1, 64, 0},
      {"c1541 never triggering", &kProfileC1541, {18, 1, std::nullopt}, 2, 0, 52, 0},
      {"a strength not named", &kProfileC1541, {18, 1, std::nullopt}, 2, c_strong + 1, 52, 0},
      {"one strength name", &mute, {18, 1, std::nullopt}, 2, 0, 52, 0},
      {"one strength name, no pulses", &mute, {18, 1, std::nullopt}, 2, 0, 52, 3},
      {"off the circle", &kProfilePc35Hd, {40, 1, 1}, 2, hd_strong, 32, 1},
      {"out of order", &kProfilePc35Hd, {40, 1, 1}, 2, hd_strong, 32, 2},
      {"no pulses", &kProfilePc35Hd, {40, 1, 1}, 2, hd_strong, 32, 3},
  };
  std::uint64_t seed = 100;
  for (const Case& c : cases) {
    ReadChannel channel = c.profile->read_channel;
    channel.weak_rule = c.weak_rule;
    channel.seed = 0xC0DE + seed;
    const std::uint64_t rotation = c.profile->cycles_per_rotation;
    std::vector<Pulse> pulses = c.damage == 3 ? std::vector<Pulse>{} : sample_pulses(++seed, c.pulse_cell, rotation, false);
    // Moves the last pulse onto the rotation length itself, so it falls off the circle.
    if (c.damage == 1) pulses.back().cycle = rotation;
    // Swapping two neighbours breaks the ascending order of the cycles.
    if (c.damage == 2) std::swap(pulses[100].cycle, pulses[101].cycle);
    std::vector<std::uint64_t> cycles;
    // Every pulse gets the case's strength and loses its strength seed, so the pulses carry
    // nothing that bare cycles plus a single strength cannot carry.
    for (Pulse& pulse : pulses) {
      pulse.strength = c.strength;
      pulse.strength_seed.reset();
      cycles.push_back(pulse.cycle);
    }
    CellChunkEncoder from_pulses, from_cycles;
    PackedCellBits pulse_bits, cycle_bits;
    const auto p = clock_location_encoded(*c.profile, channel, c.position, rotation, pulses, from_pulses, &pulse_bits);
    // This overload takes bare cycles and one strength for all of them, in place of pulses.
    const auto q =
        clock_location_encoded(*c.profile, channel, c.position, rotation, cycles, c.strength, from_cycles, &cycle_bits);
    ASSERT_EQ(p.has_value(), q.has_value()) << c.name;
    if (!p) {
      EXPECT_EQ(display_error(p.error()), display_error(q.error())) << c.name;
      // Any error must come from a damaged case, an unnamed strength or the one-name profile; an
      // error anywhere else is a failure even when both paths agree.
      EXPECT_TRUE(c.damage == 1 || c.damage == 2 || c.strength > c_strong || c.profile == &mute) << c.name;
      continue;
    }
    // Cases that are neither damaged nor empty must clock without error.
    EXPECT_TRUE(c.damage == 0 || c.damage == 3) << c.name << ": " << (p ? "" : display_error(p.error()));
    ASSERT_EQ(p->has_value(), q->has_value()) << c.name;
    if (!p->has_value()) continue;
    const ClockedLocation& a = **p;
    const ClockedLocation& b = **q;
    EXPECT_EQ(std::vector<std::uint64_t>({a.zone, a.cell.numerator, a.cell.denominator, a.ones, a.short_cells,
                                          a.longest_zero_run, a.wrap_slack, a.undetected_pulses, a.resolved_pulses}),
              std::vector<std::uint64_t>({b.zone, b.cell.numerator, b.cell.denominator, b.ones, b.short_cells,
                                          b.longest_zero_run, b.wrap_slack, b.undetected_pulses, b.resolved_pulses}))
        << c.name;
    ASSERT_EQ(a.facts.size(), b.facts.size()) << c.name;
    for (std::size_t i = 0; i < a.facts.size(); ++i) {
      EXPECT_EQ(a.facts[i].kind, b.facts[i].kind) << c.name;
      EXPECT_EQ(a.facts[i].first, b.facts[i].first) << c.name;
      EXPECT_EQ(a.facts[i].second, b.facts[i].second) << c.name;
      EXPECT_EQ(a.facts[i].provenance.statements, b.facts[i].provenance.statements) << c.name;
    }
    // The encoders are compared directly, counts first and then byte and end spans, without
    // sealing a bitstream.
    EXPECT_EQ(from_pulses.cells(), from_cycles.cells()) << c.name;
    EXPECT_EQ(from_pulses.ones(), from_cycles.ones()) << c.name;
    EXPECT_EQ(from_pulses.resolved(), from_cycles.resolved()) << c.name;
    EXPECT_TRUE(std::ranges::equal(from_pulses.bytes(), from_cycles.bytes())) << c.name;
    EXPECT_TRUE(std::ranges::equal(from_pulses.ends(), from_cycles.ends())) << c.name;
    EXPECT_EQ(pulse_bits.cells, cycle_bits.cells) << c.name;
    EXPECT_EQ(pulse_bits.words, cycle_bits.words) << c.name;
  }
}

// Framing as the presentation states it, one cell at a time: the plain form the packed framing
// must agree with.
IbmFramedLocation plain_framing(bool mfm, const std::vector<std::uint8_t>& cells) {
  // Slides a 16-cell window along the cells and counts a mark wherever the window equals a sync
  // pattern, starting at its first cell. Overlapping matches each count.
  IbmFramedLocation out;
  out.cells = cells.size();
  std::vector<std::uint64_t> marks;
  std::uint16_t window = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    window = static_cast<std::uint16_t>((window << 1) | cells[i]);
    // No mark can be seen until the window holds 16 cells, so the earliest mark starts at 0 when i
    // is 15.
    if (i < 15) continue;
    if (mfm ? window == 0x4489 : (window == 0xF57E || window == 0xF56F || window == 0xF56A)) marks.push_back(i - 15);
  }
  out.marks = marks.size();
  // With no marks, one unframed fact covers every cell.
  if (marks.empty()) {
    out.facts.push_back({IbmFramingKind::Unframed, 0, out.cells});
    out.unframed_cells = out.cells;
    return out;
  }
  // The cells before the first mark are unframed.
  if (marks[0] > 0) {
    out.facts.push_back({IbmFramingKind::Unframed, 0, marks[0]});
    out.unframed_cells = marks[0];
  }
  // k starts on the mark, so the mark's own 16 cells decode as the first byte. Bytes then follow
  // every 16 cells until the next mark or the end, and a tail shorter than 16 is unframed. For
  // example, marks at 0 and 40 give bytes at 0 and 16, and cells 32 to 39 are unframed.
  for (std::size_t m = 0; m < marks.size(); ++m) {
    out.facts.push_back({IbmFramingKind::Landmark, marks[m], 16});
    const std::uint64_t limit = m + 1 < marks.size() ? marks[m + 1] : out.cells;
    std::uint64_t k = marks[m];
    for (; k + 16 <= limit; k += 16) {
      std::uint8_t value = 0;
      // The byte is taken from the odd cells k+1, k+3 … k+15, first bit most significant. For
      // example, 0x4489 has ones at cells 1, 5, 8, 12 and 15, whose odd cells give 10100001, which
      // is 0xA1.
      for (int b = 0; b < 8; ++b) value = static_cast<std::uint8_t>((value << 1) | cells[k + 2 * b + 1]);
      out.bytes.push_back({k, value, true});
    }
    if (k < limit) {
      out.facts.push_back({IbmFramingKind::Unframed, k, limit - k});
      out.unframed_cells += limit - k;
    }
  }
  return out;
}

// Writes the pattern most significant bit first, and stops at the end of the cells, so a mark
// planted near the end is cut short.
void plant(std::vector<std::uint8_t>& cells, std::uint64_t at, std::uint16_t pattern) {
  for (int j = 0; j < 16 && at + j < cells.size(); ++j) cells[at + j] = (pattern >> (15 - j)) & 1;
}

TEST(IbmPackedFraming, FramesWhatPlainFramingFrames) {
  std::mt19937_64 random(24);
  struct Case {
    std::string label;
    bool mfm;
    std::vector<std::uint8_t> cells;
  };
  std::vector<Case> cases;
  for (const bool mfm : {true, false}) {
    const std::vector<std::uint16_t> patterns =
        mfm ? std::vector<std::uint16_t>{0x4489} : std::vector<std::uint16_t>{0xF57E, 0xF56F, 0xF56A};
    // The lengths sit on both sides of 16, of the 64-bit word boundaries and of their multiples.
    for (const std::uint64_t length : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 200, 1000, 4099}) {
      for (int variant = 0; variant < 6; ++variant) {
        std::vector<std::uint8_t> cells(length);
        // Sparse ones (zeros mostly, as a recording's clock cells are), dense ones, or none.
        for (auto& c : cells) c = variant == 5 ? 0 : static_cast<std::uint8_t>(random() % (variant % 2 ? 2 : 5) == 0);
        // Marks at the start, at the very end, across word boundaries, overlapping, and at random.
        const std::vector<std::uint64_t> at = {0, length >= 16 ? length - 16 : 0, 48, 56, 63, 64, 70, 80, 121,
                                               random() % (length + 1), random() % (length + 1)};
        for (std::size_t i = 0; i < at.size(); ++i) {
          // Variant 0 plants only at the start and at the last full position, and variant 4 plants
          // at every other position.
          if (variant == 0 && i > 1) break;
          // The pattern index moves with i and the variant, so every FM mark pattern gets planted.
          if (variant != 4 || i % 2 == 0) plant(cells, at[i], patterns[(i + variant) % patterns.size()]);
        }
        cases.push_back({format_text("{} length {} variant {}", mfm ? "mfm" : "fm", length, variant), mfm, cells});
      }
    }
  }
  std::size_t with_marks = 0;
  for (const Case& c : cases) {
    const IbmFramedLocation want = plain_framing(c.mfm, c.cells);
    PackedCellBits bits;
    pack_cell_bits(c.cells, bits);
    const IbmFramedLocation got =
        frame_ibm_location(c.mfm ? ibm_mfm_encoding() : ibm_fm_encoding(), bits, 7);
    // Counts the cases with at least two marks, the ones that reach the bytes and tails between
    // marks.
    with_marks += want.marks > 1;
    EXPECT_EQ(got.cells, want.cells) << c.label;
    EXPECT_EQ(got.marks, want.marks) << c.label;
    EXPECT_EQ(got.unframed_cells, want.unframed_cells) << c.label;
    EXPECT_EQ(got.resolved_cells, 7u) << c.label;
    ASSERT_EQ(got.bytes.size(), want.bytes.size()) << c.label;
    for (std::size_t i = 0; i < got.bytes.size(); ++i) {
      EXPECT_EQ(got.bytes[i].position, want.bytes[i].position) << c.label;
      EXPECT_EQ(got.bytes[i].value, want.bytes[i].value) << c.label << " byte " << i;
    }
    ASSERT_EQ(got.facts.size(), want.facts.size()) << c.label;
    for (std::size_t i = 0; i < got.facts.size(); ++i) {
      EXPECT_EQ(got.facts[i].kind, want.facts[i].kind) << c.label;
      EXPECT_EQ(got.facts[i].at, want.facts[i].at) << c.label;
      EXPECT_EQ(got.facts[i].length, want.facts[i].length) << c.label;
    }
  }
  // The table must reach the cases it is for.
  EXPECT_GT(with_marks, cases.size() / 2);
}

}  // namespace
