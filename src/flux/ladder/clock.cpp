/*
 * Turns one location's pulses into clocked cells. Each detected pulse becomes a one cell at its
 * own scaled angle, preceded by the zero cells its distance from the previous one admits under the
 * profile's window, and zeros fill the rest of the rotation. check_clock_admission gates a medium
 * against the profile before any clocking. Every entry point runs the same clock_into, which takes
 * pulses either as full records or as bare cycles of one strength, and writes cells either to a
 * vector or to a CellChunkEncoder::Writer. Weak pulses follow the channel's rule, the seeded rule
 * reproducibly from a per-location seed. Zero runs longer than the family admits and short cells
 * are stated as facts on the ClockedLocation.
 */
#include "flux/ladder/clock.hpp"

#include <algorithm>
#include <limits>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "flux/ladder/layer_reader.hpp"

namespace kolvatine {

namespace {

// Every refusal here goes out as the profile's layer refusal, so its message carries the profile
// id.
Error refusal(const DriveProfile& profile, std::string reason) { return layer_refusal(profile.id, std::move(reason)); }

// Mixes the channel seed with the location's position so that weak pulses at one cycle decide
// independently on different locations. A location with side 0 gets a zero side mix, while one
// with no side gets a fixed nonzero one, so the two do not share a seed.
std::uint64_t location_seed(std::uint64_t channel_seed, const ClockPosition& position) {
  const std::uint64_t side_mix = position.side ? *position.side * 0x165667B19E3779F9ULL : 0xE9A9984E61C88607ULL;
  return (position.denominator * 0xC2B2AE3D27D4EB4FULL) ^ (position.numerator * 0x9E3779B97F4A7C15ULL) ^
         channel_seed ^ side_mix;
}

// Whether a weak pulse at this cycle triggers, by the SplitMix64 finish of its mixed angle.
// Only bit 0 of the result is read.
bool seeded_detection(std::uint64_t cycle, std::uint64_t location_seed) {
  // Deterministic: the same cycle under the same location seed always gives the same answer. A
  // re-read with the same channel seed therefore decides each weak pulse the same way.
  std::uint64_t h = (cycle * 0xFF51AFD7ED558CCDULL) ^ location_seed;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return (h & 1) != 0;
}

// Facts the clock states carry the profile id as their adapter id and exactly one sentence.
Provenance fact_provenance(const DriveProfile& profile, std::string statement) {
  return Provenance{profile.id.data(), {std::move(statement)}};
}

// Where the clock puts its cells: a vector of them, or the chunk encoder.
struct VectorCells {
  std::vector<Cell>& cells;

  // Only a reservation. `expected` is an estimate, so pushes past it still grow the vector.
  void begin(std::uint64_t expected) { cells.reserve(static_cast<std::size_t>(expected)); }
  void push(const Cell& cell) { cells.push_back(cell); }
  // Zero cells closing one cell apart after `from`.
  void push_zeros(std::uint64_t from, std::uint64_t cell, std::uint64_t count) {
    // Cell k closes k cells after `from`, for k from 1 to count; a count of zero pushes nothing.
    for (std::uint64_t k = 1; k <= count; ++k) cells.push_back(Cell{from + k * cell, 0, 0, CellKind::Recorded});
  }
  std::uint64_t size() const { return cells.size(); }
  bool empty() const { return cells.empty(); }
  // Meaningful only on a non-empty vector; clock_into calls it only after checking empty().
  std::uint64_t last_position() const { return cells.back().position; }
  void finish() {}
};

// A location's pulses as the clock reads them: each one's cycle and strength.
struct PulseRecords {
  std::span<const Pulse> pulses;

  std::size_t size() const { return pulses.size(); }
  std::uint64_t cycle(std::size_t i) const { return pulses[i].cycle; }
  std::uint32_t strength(std::size_t i) const { return pulses[i].strength; }
  Status check_on_circle(std::string_view family, std::uint64_t rotation) const {
    return check_pulses_on_circle(family, pulses, rotation);
  }
};

// Pulses that all state one strength, kept as their bare cycles: half the bytes to read, and a
// strength the loop need not load.
struct DefiniteCycles {
  std::span<const std::uint64_t> cycles;
  // The strength stated for every cycle, so each one goes through the same detection branch of the
  // clock.
  std::uint32_t common;

  std::size_t size() const { return cycles.size(); }
  std::uint64_t cycle(std::size_t i) const { return cycles[i]; }
  std::uint32_t strength(std::size_t) const { return common; }
  Status check_on_circle(std::string_view family, std::uint64_t rotation) const {
    return check_cycles_on_circle(family, cycles, rotation);
  }
};

// States a run of zero cells ending before cell `at` that is longer than the family admits.
[[gnu::noinline]] void state_long_run(const DriveProfile& profile, ClockedLocation& out, std::uint64_t at,
                                      std::uint64_t run, std::uint64_t max_run) {
  // `at` is the index the next cell will take, so `at - run` steps back to the run's first zero
  // cell.
  out.facts.push_back({BitstreamFactKind::LongRun, at - run, run,
                       fact_provenance(profile, format_text("a run of {} cells without a transition, where the "
                                                            "family's encoding admits {}",
                                                            run, max_run))});
}

[[gnu::noinline]] void state_short_cell(const DriveProfile& profile, ClockedLocation& out, std::uint64_t at) {
  // `at` is the number of cells already clocked, which is the index the offending one cell will
  // take.
  out.facts.push_back({BitstreamFactKind::ShortCell, at, 0,
                       fact_provenance(profile, "two transitions arrived inside one window, closer together than "
                                                "the channel can hold a cell apart")});
}

}  // namespace

Status check_clock_admission(const DriveProfile& profile, std::string_view medium_family,
                             std::uint64_t medium_cycles_per_rotation) {
  // The checks run in order (family, circle, counter, window), and the first that fails is the one
  // refused.
  if (medium_family != profile.id) {
    return fail(refusal(profile, format_text("the medium is addressed by the profile '{}' and this presentation is "
                                             "declared by '{}'; a drive reads the family it is",
                                             medium_family, profile.id)));
  }
  if (medium_cycles_per_rotation != profile.cycles_per_rotation) {
    return fail(refusal(profile, format_text("the medium places its pulses on a circle of {} cycles and the profile "
                                             "declares {}; the cell this channel clocks at is the profile's, so the "
                                             "two must describe the same circle",
                                             medium_cycles_per_rotation, profile.cycles_per_rotation)));
  }
  if (!profile.counter_restarts) {
    return fail(refusal(profile, format_text("the '{}' profile declares a read channel whose cell counter does not "
                                             "restart at a transition, and this presentation clocks only one that "
                                             "does",
                                             profile.id)));
  }
  if (profile.window.denominator == 0) {
    return fail(refusal(profile, "the profile declares a window over zero cells, which admits a transition into no "
                                 "cell at all"));
  }
  return {};
}

std::vector<std::string> channel_statements(const DriveProfile& profile, const ReadChannel& channel) {
  std::vector<std::string> out;
  // Always five statements, in this order: the profile, the zone rule, the unzoned rule, the
  // window and the weak-pulse rule.
  out.push_back(format_text("{} version {}: {}", profile.name, profile.version, profile.declaration));
  out.push_back(channel.zone_mode == 1
                    ? format_text("every location is clocked at zone {}'s cell, the caller declaring one density for "
                                  "the whole medium",
                                  channel.pinned_zone)
                    : std::string("each location is clocked at the cell its declared density zone states"));
  out.push_back(channel.unzoned_rule == 1 ? "a location no declared zone covers is left out and counted"
                                          : "a location no declared zone covers stops the materialization");
  out.push_back(format_text("the cell counter {} at every detected transition, and a transition is admitted into the "
                            "cell whose boundary it is within {}/{} of a cell of",
                            "restarts", profile.window.numerator, profile.window.denominator));
  // Weak rule 2 is seeded, 1 is always detected, and any other value is never detected, matching
  // the branches in clock_into.
  out.push_back(channel.weak_rule == 2
                    ? format_text("a pulse the medium states does not read the same every time is resolved "
                                  "reproducibly from seed {} and its own angle",
                                  channel.seed)
                    : format_text("a pulse the medium states does not read the same every time is taken as {} "
                                  "detected",
                                  channel.weak_rule == 1 ? "always" : "never"));
  return out;
}

namespace {

// Clocks one location into `out` (all but its cells, which go to `sink`); false for a location
// no zone covers when the channel leaves such locations out. The sink is taken by value so that
// its state can stay in registers.
template <class Sink, class Pulses>
Result<bool> clock_into(const DriveProfile& profile, const ReadChannel& channel, const ClockPosition& position,
                        std::uint64_t cycles_per_rotation, Pulses pulses, ClockedLocation& out, Sink sink) {
  const DensityZone* zone = nullptr;
  // Zone mode 1 pins one zone for every location; any other mode looks the zone up by the
  // location's position.
  if (channel.zone_mode == 1) {
    if (channel.pinned_zone >= profile.density_zones.size()) {
      return fail(refusal(profile, format_text("the policy pins density zone {} and the family declares {}; a zone "
                                               "the profile does not name has no rate to clock at",
                                               channel.pinned_zone, profile.density_zones.size())));
    }
    out.zone = channel.pinned_zone;
    zone = &profile.density_zones[channel.pinned_zone];
  } else {
    const std::optional<ZoneMatch> match = zone_of(profile, position.numerator, position.denominator);
    if (!match) {
      // Leaving the location out returns false before the sink is begun, so no cells are pushed
      // for it.
      if (channel.unzoned_rule == 1) return false;
      return fail(refusal(profile, format_text("the family's density map covers no location at {}/{}, so no declared "
                                               "rate reaches it; a neighbouring zone's would be a number the family "
                                               "never stated",
                                               position.numerator, position.denominator)));
    }
    out.zone = static_cast<std::uint32_t>(match->index);
    zone = match->zone;
  }

  // The cell is cell_num/cell_den cycles. Positions count in 1/cell_den cycles, so a cell spans
  // cell_num units and R is the rotation in those units. For example, a cell of 3/2 over 100
  // cycles gives R = 200 and 66 whole cells.
  out.cell = KV_TRY(zone_cell(profile, *zone));
  const std::uint64_t cell_num = out.cell.numerator;
  const std::uint64_t cell_den = out.cell.denominator;
  // A zero cell would divide by zero below; the bitstream would refuse it anyway.
  if (cell_num == 0 || cell_den == 0) {
    return fail(refusal(profile, format_text("location is clocked at a cell of {}/{} cycles, which states no cell",
                                             cell_num, cell_den)));
  }
  const auto rotation = checked_mul(cell_den, cycles_per_rotation);
  if (!rotation) return fail(refusal(profile, "the circle scales past what exact arithmetic holds here"));
  const std::uint64_t R = *rotation;

  const auto largest = std::max_element(profile.cell_multiples.begin(), profile.cell_multiples.end());
  // Between two ones, the largest multiple minus one zeros is admitted; for example, multiples
  // {2,3,4} admit 3. With no multiples, or a largest of zero, max_run is 0 and any zero run is
  // stated long.
  const std::uint64_t max_run = largest == profile.cell_multiples.end() || *largest == 0 ? 0 : *largest - 1;
  const std::uint64_t seed = location_seed(channel.seed, position);
  const std::uint64_t names = profile.strength_names.size();
  const u128 w_num = profile.window.numerator;
  const u128 w_den = profile.window.denominator;
  // The cell count n below is floor(gap/cell + window), computed exactly as (gap·w_den +
  // cell·w_num) / (cell·w_den).
  const u128 divisor = static_cast<u128>(cell_num) * w_den;
  const u128 bias = static_cast<u128>(cell_num) * w_num;

  // The medium checked these when it was written; its reader trusts the backing, so the clock
  // checks them again before they can drive a run of cells.
  KV_CHECK(pulses.check_on_circle(profile.id, cycles_per_rotation));
  if (pulses.size() != 0 && names < 2) {
    return fail(refusal(profile, format_text("the profile declares {} strength state(s), which cannot distinguish "
                                             "a pulse that triggers from one that does not",
                                             names)));
  }
  // Every pulse lies below the rotation, so its scaled angle is below R; where R's numerator
  // fits 63 bits and the divisor 64, so does every pulse's, and no step below can overflow.
  u128 widest = static_cast<u128>(R) * w_den;
  // Narrow holds only when R·w_den + bias fits in 63 bits and the divisor fits in 64; otherwise
  // the checked 128-bit path runs for every pulse.
  const bool narrow = !__builtin_add_overflow(widest, bias, &widest) && (widest >> 63) == 0 && (divisor >> 64) == 0;
  const std::uint64_t w_den64 = static_cast<std::uint64_t>(w_den);
  const std::uint64_t bias64 = static_cast<std::uint64_t>(bias);
  const std::uint64_t divisor64 = static_cast<std::uint64_t>(divisor);
  // The first multiples of the divisor, saturating where they pass 64 bits (no numerator
  // reaches 2^63).
  const auto multiple = [&](std::uint64_t k) {
    // A multiple that overflows saturates to all ones, which no numerator reaches, so it adds
    // nothing to n.
    std::uint64_t product = 0;
    return __builtin_mul_overflow(divisor64, k, &product) ? ~std::uint64_t{0} : product;
  };
  const std::uint64_t m1 = divisor64, m2 = multiple(2), m3 = multiple(3), m4 = multiple(4), m5 = multiple(5);
  // Cells close one cell apart within the rotation, besides one for each window collision.
  sink.begin(R / cell_num + 1);
  // Counted here rather than in `out`, so that they stay in registers.
  std::uint64_t run = 0, longest = 0, ones = 0, undetected = 0, resolved = 0;
  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    const std::uint64_t cycle = pulses.cycle(i);
    const std::uint32_t strength = pulses.strength(i);
    if (strength >= names) {
      return fail(refusal(profile, format_text("a pulse carries the strength state {} and the family declares {}; the "
                                               "channel will not read a state the profile does not name",
                                               strength, quoted_strength_names(profile))));
    }
    CellKind kind = CellKind::Recorded;
    bool detected = false;
    // The last strength name is a definite pulse, strength 0 is none, and anything between is weak
    // and goes by the channel's rule. A weak pulse under a rule other than 1 or 2 stays
    // undetected.
    if (strength == names - 1) {
      detected = true;
    } else if (strength != 0) {
      if (channel.weak_rule == 2) {
        detected = seeded_detection(cycle, seed);
        kind = CellKind::Seeded;
      } else if (channel.weak_rule == 1) {
        detected = true;
        kind = CellKind::DeclaredRule;
      }
    }
    // An undetected pulse makes no cell and leaves prev unchanged, so the next detected pulse's
    // gap spans across it.
    if (!detected) {
      ++undetected;
      continue;
    }
    if (kind != CellKind::Recorded) ++resolved;

    std::uint64_t Q = 0, n = 0;
    if (narrow) {
      Q = cycle * cell_den;
      std::uint64_t numerator = (Q - prev) * w_den64 + bias64;
      // Pulses lie a few cells apart (at most four in any family's encoding), so the quotient is
      // nearly always small: counting the multiples it reaches beats a division, and leaves no
      // branch to guess.
      n = std::uint64_t{numerator >= m1} + (numerator >= m2) + (numerator >= m3) + (numerator >= m4) +
          (numerator >= m5);
      // The comparisons only count up to five, so from five on the real quotient is divided out.
      if (n == 5) n = numerator / divisor64;
    } else {
      const auto scaled = checked_mul(cycle, cell_den);
      if (!scaled) return fail(refusal(profile, "a pulse angle scales past what exact arithmetic holds here"));
      Q = *scaled;
      u128 numerator = static_cast<u128>(Q - prev) * w_den;
      if (__builtin_add_overflow(numerator, bias, &numerator)) {
        return fail(refusal(profile, "a pulse angle scales past what exact arithmetic holds here"));
      }
      // The quotient in 64 bits where both operands fit: a 128-bit division is a library call.
      n = static_cast<std::uint64_t>(
          (numerator >> 64) == 0 && (divisor >> 64) == 0
              ? static_cast<u128>(static_cast<std::uint64_t>(numerator) / static_cast<std::uint64_t>(divisor))
              : numerator / divisor);
    }
    // An n of 0 means the pulse arrived before the window admits a new cell. It is stated as a
    // short cell and still clocked one cell on.
    if (n == 0) {
      state_short_cell(profile, out, sink.size());
      ++out.short_cells;
      n = 1;
    }
    // With a window of at most one cell, the n - 1 zero cells all close before Q, so their
    // number is bounded by the rotation's cells.
    sink.push_zeros(prev, cell_num, n - 1);
    // The zeros close on the cell grid counted from prev, while the one below closes at Q itself,
    // so the grid restarts at each transition.
    run += n - 1;
    longest = std::max(longest, run);
    // The run is stated after its zeros are pushed, so sink.size() is the index just past the run.
    if (run > max_run) state_long_run(profile, out, sink.size(), run, max_run);
    run = 0;
    // A seeded cell stores the channel seed as its evidence; every other kind stores 0.
    sink.push(Cell{Q, kind == CellKind::Seeded ? channel.seed : 0, 1, kind});
    ++ones;
    prev = Q;
  }
  // Trailing zeros fill the rest of the rotation without the window's bias. For example, R 200,
  // prev 190 and cell 4 give two zeros, at 194 and 198.
  const std::uint64_t trailing = (R - prev) / cell_num;
  sink.push_zeros(prev, cell_num, trailing);
  run += trailing;
  longest = std::max(longest, run);
  if (run > max_run) state_long_run(profile, out, sink.size(), run, max_run);
  out.longest_zero_run = longest;
  out.ones = ones;
  out.undetected_pulses = undetected;
  out.resolved_pulses = resolved;
  // The distance from the last cell to the rotation's end; with no cells at all it is the whole
  // rotation.
  out.wrap_slack = sink.empty() ? R : R - sink.last_position();
  // Runs after the counts are taken. For the chunk writer it closes the last chunk and hands the
  // counts to the encoder, which the by-value sink reaches only through its pointer.
  sink.finish();
  return true;
}

}  // namespace

Result<std::optional<ClockedLocation>> clock_location(const DriveProfile& profile, const ReadChannel& channel,
                                                      const ClockPosition& position,
                                                      std::uint64_t cycles_per_rotation,
                                                      std::span<const Pulse> pulses, std::vector<Cell> spare) {
  ClockedLocation out;
  // The spare vector's capacity is reused across locations, and clear drops its old cells.
  out.cells = std::move(spare);
  out.cells.clear();
  if (!KV_TRY(clock_into(profile, channel, position, cycles_per_rotation, PulseRecords{pulses}, out,
                         VectorCells{out.cells}))) {
    // An empty optional means the location was left out under the unzoned rule, not refused.
    return std::optional<ClockedLocation>{};
  }
  return std::optional<ClockedLocation>{std::move(out)};
}

namespace {

template <class Pulses>
Result<std::optional<ClockedLocation>> clock_encoded(const DriveProfile& profile, const ReadChannel& channel,
                                                     const ClockPosition& position, std::uint64_t cycles_per_rotation,
                                                     Pulses pulses, CellChunkEncoder& encoder, PackedCellBits* bits) {
  ClockedLocation out;
  // A fresh Writer per location, passed by value; its finish leaves the location's chunks, counts
  // and any disorder with the encoder.
  if (!KV_TRY(clock_into(profile, channel, position, cycles_per_rotation, pulses, out,
                         CellChunkEncoder::Writer{encoder, bits}))) {
    return std::optional<ClockedLocation>{};
  }
  return std::optional<ClockedLocation>{std::move(out)};
}

}  // namespace

Result<std::optional<ClockedLocation>> clock_location_encoded(const DriveProfile& profile,
                                                              const ReadChannel& channel,
                                                              const ClockPosition& position,
                                                              std::uint64_t cycles_per_rotation,
                                                              std::span<const Pulse> pulses,
                                                              CellChunkEncoder& encoder, PackedCellBits* bits) {
  // Full pulse records: each pulse's own strength is read.
  return clock_encoded(profile, channel, position, cycles_per_rotation, PulseRecords{pulses}, encoder, bits);
}

Result<std::optional<ClockedLocation>> clock_location_encoded(const DriveProfile& profile,
                                                              const ReadChannel& channel,
                                                              const ClockPosition& position,
                                                              std::uint64_t cycles_per_rotation,
                                                              std::span<const std::uint64_t> cycles,
                                                              std::uint32_t strength, CellChunkEncoder& encoder,
                                                              PackedCellBits* bits) {
  // Bare cycles sharing one strength, checked on the circle as cycles.
  return clock_encoded(profile, channel, position, cycles_per_rotation, DefiniteCycles{cycles, strength}, encoder,
                       bits);
}

// Uses the clock's window rule: n = floor(elapsed/cell + window), minus the one cell that closes
// the gap. For example, elapsed 10, cell 4 and window 1/2 give n = 3 and so two zero cells. A zero
// cell or window denominator, a sum that overflows, or a quotient past 64 bits gives nullopt.
std::optional<std::uint64_t> zero_cells_between(std::uint64_t elapsed, std::uint64_t cell_num, const Fraction& window) {
  if (cell_num == 0 || window.denominator == 0) return std::nullopt;
  u128 numerator = static_cast<u128>(elapsed) * window.denominator;
  if (__builtin_add_overflow(numerator, static_cast<u128>(cell_num) * window.numerator, &numerator)) return std::nullopt;
  const u128 n = numerator / (static_cast<u128>(cell_num) * window.denominator);
  if (n > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  // An n of 0 (a short cell) yields zero rather than wrapping below it.
  return n == 0 ? 0 : static_cast<std::uint64_t>(n) - 1;
}

}  // namespace kolvatine
