/*
 * Builds and reads the per-location pulse and fact records of a flux medium. FluxMediumBuilder
 * checks each location against the declared frame and reduces its position to lowest terms. It
 * then writes a header and LEB128-coded records through its writer, and seal finishes that backing
 * into a FluxMedium holding the location summaries. Each pulse is stored as a cycle delta from the
 * chunk's previous pulse, a strength, and a seed plus one (zero for none). Reading tries a fast
 * decoder per chunk and falls back to the checked get_pulse when it declines;
 * read_definite_cycles_into answers false instead of falling back.
 */
#include "flux/ladder/flux_medium.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// The singular and plural nouns the chunk decoders use when wording a refusal about a chunk.
constexpr ChunkWording kPulseChunk{"pulse", "pulses"};
constexpr ChunkWording kFactChunk{"fact", "facts"};

// Record coders are lambdas, so that the chunk templates inline them.
// The delta, the strength and the seed field.
constexpr std::size_t kMaxPulseBytes = 3 * kLeb128MaxBytes;

// A chunk's first pulse (previous null) stores its absolute cycle, and each later pulse its delta.
// For example, cycles 100 and 130 are written as 100, then 30.
constexpr auto put_pulse = [](std::uint8_t* out, const Pulse& pulse, const Pulse* previous) {
  out = put_leb128_at(out, previous ? pulse.cycle - previous->cycle : pulse.cycle);
  out = put_leb128_at(out, pulse.strength);
  // A seed s is written as s+1 so that zero can mean none, which is why add_location refuses a
  // seed of UINT64_MAX.
  return put_leb128_at(out, pulse.strength_seed ? *pulse.strength_seed + 1 : 0);
};

constexpr auto put_medium_fact = [](std::vector<std::uint8_t>& out, const MediumFact& fact) {
  // The kind is written as its enum value, which read_facts reads back through its numbered cases.
  put_varint(out, static_cast<std::uint8_t>(fact.kind));
  switch (fact.kind) {
    case MediumFactKind::Seam:
      put_varint(out, fact.cycle);
      break;
    case MediumFactKind::Neighbour: {
      // Readers accept a position only in lowest terms; add_location refused one over zero steps.
      Location neighbour = fact.location;
      neighbour.position = in_lowest_terms(neighbour.position);
      put_location_record(out, neighbour);
      break;
    }
    case MediumFactKind::NamedCode:
      put_text(out, fact.text);
      put_varint(out, fact.code);
      break;
    case MediumFactKind::Statement:
    case MediumFactKind::CarriedStatement:
      break;
  }
  // Every kind ends with a payload and a provenance record, including the two statement kinds that
  // carry nothing before them.
  put_length_prefixed(out, fact.payload);
  put_provenance_record(out, fact.provenance);
};

// The checked decoder. A later record's cycle is the pulse just decoded plus the delta, and
// overflow past 64 bits is refused. A strength past 32 bits is refused. A seed of 0 decodes to
// none, and s decodes to s-1.
constexpr auto get_pulse = [](ChunkCursor& cursor, std::vector<Pulse>& out, bool first) -> Status {
  const std::uint64_t delta = KV_TRY(cursor.varint());
  std::uint64_t cycle = delta;
  if (!first) {
    const auto sum = checked_add(out.back().cycle, delta);
    if (!sum) return fail(cursor.refusal("pulse chunk accumulates past one rotation"));
    cycle = *sum;
  }
  const std::uint64_t strength = KV_TRY(cursor.varint());
  if (strength > UINT32_MAX) return fail(cursor.refusal("pulse chunk states a strength wider than its vocabulary"));
  const std::uint64_t seed = KV_TRY(cursor.varint());
  out.push_back(Pulse{cycle, static_cast<std::uint32_t>(strength),
                      seed == 0 ? std::nullopt : std::optional<std::uint64_t>(seed - 1)});
  return {};
};

// The pulses of one chunk appended to `out` without a check on the way; false (with `out` as it
// was) at anything get_pulse would look at twice.
bool append_pulses_fast(std::span<const std::uint8_t> bytes, std::vector<Pulse>& out) {
  std::uint64_t cycle = 0;
  return append_chunk_fast(bytes, out, [&](const std::uint8_t*& at, const std::uint8_t* end, Pulse& pulse, bool first) {
    // The usual pulse after a chunk's first: a one-byte delta, a one-byte strength, no seed.
    std::uint64_t next = 0;
    // Bytes below 0x80 are complete one-byte LEB128 values, and OR-ing the two bytes tests both
    // high bits at once. For example, 05 02 00 after cycle 100 gives cycle 105 with strength 2 and
    // no seed.
    if (!first && end - at >= 3 && (at[0] | at[1]) < 0x80 && at[2] == 0 &&
        !__builtin_add_overflow(cycle, at[0], &next)) {
      cycle = next;
      pulse.cycle = cycle;
      pulse.strength = at[1];
      at += 3;
      return true;
    }
    std::uint64_t delta = 0, strength = 0, seed = 0;
    // General path for any short LEB128 form. The first record's delta is skipped by the overflow
    // add because it is the absolute cycle, which the next step sets.
    if (!take_short_leb128(at, end, delta) || (!first && __builtin_add_overflow(cycle, delta, &cycle)) ||
        !take_short_leb128(at, end, strength) || strength > UINT32_MAX || !take_short_leb128(at, end, seed)) {
      return false;
    }
    if (first) cycle = delta;
    pulse.cycle = cycle;
    pulse.strength = static_cast<std::uint32_t>(strength);
    if (seed != 0) pulse.strength_seed = seed - 1;
    return true;
  });
}

// The cycles of one chunk appended to `out` as append_pulses_fast reads them, where every pulse
// states the strength `common` and no seed (the chunk's first sets `common` when it is none);
// false (with `out` as it was) at any other pulse, and wherever append_pulses_fast answers false.
bool append_definite_cycles_fast(std::span<const std::uint8_t> bytes, std::vector<std::uint64_t>& out,
                                 std::optional<std::uint32_t>& common) {
  std::uint64_t cycle = 0;
  return append_chunk_fast(bytes, out, [&](const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& entry,
                                           bool first) {
    std::uint64_t next = 0;
    // An empty common compares unequal to any byte, so the shortcut applies only after a strength
    // has been fixed.
    if (!first && end - at >= 3 && (at[0] | at[1]) < 0x80 && at[2] == 0 && common == at[1] &&
        !__builtin_add_overflow(cycle, at[0], &next)) {
      cycle = next;
      entry = cycle;
      at += 3;
      return true;
    }
    std::uint64_t delta = 0, strength = 0, seed = 0;
    // common is shared across the location's chunks by reference, so any seed, or a strength
    // differing from earlier pulses in any chunk, makes the whole read answer false.
    if (!take_short_leb128(at, end, delta) || (!first && __builtin_add_overflow(cycle, delta, &cycle)) ||
        !take_short_leb128(at, end, strength) || strength > UINT32_MAX || !take_short_leb128(at, end, seed) ||
        seed != 0 || (common && *common != strength)) {
      return false;
    }
    if (first) cycle = delta;
    common = static_cast<std::uint32_t>(strength);
    entry = cycle;
    return true;
  });
}

}  // namespace

// Only a zero rotation is refused here; the timing numerator and denominator are stored as given.
Result<RotationalFrame> new_rotational_frame(std::string_view format, std::uint64_t timing_numerator,
                                             std::uint64_t timing_denominator, std::uint64_t cycles_per_rotation,
                                             Provenance origin) {
  if (cycles_per_rotation == 0) {
    return fail(layer_refusal(format, "frame declares a rotation of zero cycles, which states no circle to place an "
                                       "angle on"));
  }
  return RotationalFrame{std::move(origin), timing_numerator, timing_denominator, cycles_per_rotation};
}

Result<FluxMediumBuilder> FluxMediumBuilder::begin(FluxMediumDeclaration declaration, LayerBacking backing) {
  if (declaration.policy.statements.empty()) {
    return fail(layer_refusal(declaration.family, "medium states no policy for the reduction that produced it, and a "
                                                   "reduction no policy names is a refusal rather than a default"));
  }
  return FluxMediumBuilder(std::move(declaration), std::move(backing));
}

// Every check runs before the header or any record is written for this location.
Status FluxMediumBuilder::add_location(const Location& location, std::span<const Pulse> pulses,
                                       std::span<const MediumFact> facts, Provenance provenance) {
  const std::string_view family = declaration_.family;
  const std::uint64_t rotation = declaration_.frame.cycles_per_rotation;
  const Location placed = KV_TRY(place(location));
  KV_CHECK(check_pulses_on_circle(family, pulses, rotation));
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    // The wire stores a seed plus one, so 2^64-1 has no form there.
    if (pulses[i].strength_seed == UINT64_MAX) {
      return fail(layer_refusal(family, format_text("pulse {} states the strength seed {}, which the medium's wire "
                                                     "form cannot carry",
                                                     i, UINT64_MAX)));
    }
  }
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const MediumFact& fact = facts[i];
    if (fact.kind == MediumFactKind::Seam && fact.cycle >= rotation) {
      return fail(layer_refusal(family, format_text("seam at cycle {} is not below the {} cycles of one rotation, so "
                                                     "it is not an angle on this circle",
                                                     fact.cycle, rotation)));
    }
    // A zero denominator is refused here because put_medium_fact reduces the neighbour's position
    // to lowest terms, which has no form over zero steps.
    if (fact.kind == MediumFactKind::Neighbour && fact.location.position.denominator == 0) {
      return fail(layer_refusal(family, format_text("fact {} refers to the position {}/0, over zero steps, which is no "
                                                     "position",
                                                     i, fact.location.position.numerator)));
    }
  }

  // The counts and chunk counts go into the header so that a reader can reserve space and knows
  // how many chunks each section spans.
  PulseLocationSummary summary{placed, std::move(provenance), pulses.size(), facts.size(),
                               layer_chunk_count(pulses.size()), layer_chunk_count(facts.size())};
  // header_ is a member buffer reused for each location; encode_header clears it first, so it
  // holds only this location's header.
  encode_header(summary);
  KV_CHECK(writer_.append_location<kMaxPulseBytes>(placed, header_, pulses, put_pulse, facts, put_medium_fact));
  locations_.push_back(std::move(summary));
  return {};
}

Result<Location> FluxMediumBuilder::place(const Location& location) const {
  const std::string_view family = declaration_.family;
  if (location.namespace_ != family) {
    return fail(layer_refusal(family, format_text("location is addressed by the profile '{}' where this medium's "
                                                  "frame is declared by '{}'",
                                                  location.namespace_, family)));
  }
  if (location.position.denominator == 0) {
    return fail(layer_refusal(family, format_text("location states the position {}/0, over zero steps, which is no "
                                                  "position",
                                                  location.position.numerator)));
  }
  // Every key is written in lowest terms, the only form a reader accepts: 4/2 is kept as 2/1.
  Location placed = location;
  placed.position = in_lowest_terms(location.position);
  return placed;
}

void FluxMediumBuilder::encode_header(const PulseLocationSummary& summary) {
  header_.clear();
  // Layout: the chunk version byte; the pulse, fact, pulse-chunk and fact-chunk counts as varints;
  // then the provenance record.
  header_.push_back(kLayerChunkVersion);
  put_varint(header_, summary.pulses);
  put_varint(header_, summary.facts);
  put_varint(header_, summary.pulse_chunks);
  put_varint(header_, summary.fact_chunks);
  put_provenance_record(header_, summary.provenance);
}

// Writes the bytes that add_location would write for these cycles as pulses of one strength with
// no seed and no facts. The seed range check therefore has nothing to check.
Status FluxMediumBuilder::add_definite_location(const Location& location, std::span<const std::uint64_t> cycles,
                                                std::uint32_t strength, Provenance provenance) {
  const Location placed = KV_TRY(place(location));
  KV_CHECK(check_cycles_on_circle(declaration_.family, cycles, declaration_.frame.cycles_per_rotation));
  PulseLocationSummary summary{placed, std::move(provenance), cycles.size(), 0, layer_chunk_count(cycles.size()), 0};
  encode_header(summary);
  // Written as put_pulse writes a pulse of this strength without a seed.
  const auto put_cycle = [strength](std::uint8_t* out, const std::uint64_t& cycle, const std::uint64_t* previous) {
    out = put_leb128_at(out, previous ? cycle - *previous : cycle);
    out = put_leb128_at(out, strength);
    *out++ = 0;
    return out;
  };
  KV_CHECK(writer_.append_location<kMaxPulseBytes>(placed, header_, cycles, put_cycle,
                                                   std::span<const MediumFact>{}, put_medium_fact));
  locations_.push_back(std::move(summary));
  return {};
}

Result<SealedFluxMedium> FluxMedium::seal(FluxMediumBuilder&& builder) {
  // The writer is finished first, and its refusal returns before any medium is built from the
  // declaration and summaries.
  FinishedBacking backing = KV_TRY(std::move(builder.writer_).finish());
  return SealedFluxMedium{FluxMedium(std::move(builder.declaration_), std::move(builder.locations_)),
                          std::move(backing)};
}

FluxMedium::FluxMedium(FluxMediumDeclaration declaration, std::vector<PulseLocationSummary> locations)
    : declaration_(std::move(declaration)), locations_(std::move(locations)),
      access_(declaration_.family, "medium has no backing to read its pulses from, so nothing was ever written for "
                                   "it to serve") {}

void FluxMedium::open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, std::uint64_t cache_bytes) {
  // Until this runs, reads go to an access object built with only the no-backing refusal text.
  access_.open(std::move(source), backing_length, cache_bytes);
}

Result<std::vector<std::uint8_t>> FluxMedium::read_backing(const LocationSectionKey& key) const {
  return access_.read(key);
}

Result<std::vector<Pulse>> FluxMedium::read_pulses(const PulseLocationSummary& location) const {
  std::vector<Pulse> pulses;
  KV_CHECK(read_pulses_into(location, pulses));
  return pulses;
}

Status FluxMedium::read_pulses_into(const PulseLocationSummary& location, std::vector<Pulse>& pulses) const {
  pulses.clear();
  pulses.reserve(location.pulses);
  const SectionRun run =
      access_.read_run(location.location, static_cast<std::uint8_t>(LayerSection::Records), location.pulse_chunks);
  // Only a chunk the fast decoder declines is decoded again with get_pulse, whose refusal ends the
  // read. The fast decoder leaves pulses as they were when it declines, so nothing is appended
  // twice.
  for (std::size_t chunk = 0; chunk < run.ends.size(); ++chunk) {
    if (append_pulses_fast(run.section(chunk), pulses)) continue;
    KV_CHECK(decode_layer_chunk(family(), run.section(chunk), kPulseChunk, pulses, get_pulse));
  }
  // The run's refusal is checked after its delivered chunks are decoded, so a decode refusal in
  // those chunks is the one reported first.
  if (run.refused) return fail(*run.refused);
  return {};
}

bool FluxMedium::read_definite_cycles_into(const PulseLocationSummary& location, std::vector<std::uint64_t>& cycles,
                                           std::uint32_t& strength) const {
  cycles.clear();
  cycles.reserve(location.pulses);
  const SectionRun run =
      access_.read_run(location.location, static_cast<std::uint8_t>(LayerSection::Records), location.pulse_chunks);
  // No refusal is reported; any refused run or declined chunk answers false, and cycles may be
  // left partly filled.
  if (run.refused) return false;
  std::optional<std::uint32_t> common;
  for (std::size_t chunk = 0; chunk < run.ends.size(); ++chunk) {
    if (!append_definite_cycles_fast(run.section(chunk), cycles, common)) return false;
  }
  // A location with no pulses leaves common empty and answers a strength of 0.
  strength = common.value_or(0);
  return true;
}

Result<std::vector<MediumFact>> FluxMedium::read_facts(const PulseLocationSummary& location) const {
  const KnownNamespaces known = access_.known();
  // Kinds 0 and 1 carry no fields before the payload, 2 a seam cycle, 3 a neighbour location, and
  // 4 a text with a code of at most 32 bits. Any other kind is refused.
  const auto get_fact = [&](ChunkCursor& cursor, std::vector<MediumFact>& out, bool) -> Status {
    MediumFact fact;
    const std::uint64_t kind = KV_TRY(cursor.varint());
    switch (kind) {
      case 0:
      case 1:
        break;
      case 2:
        fact.cycle = KV_TRY(cursor.varint());
        break;
      case 3:
        fact.location = KV_TRY(cursor.location(known));
        break;
      case 4: {
        fact.text = KV_TRY(cursor.text());
        const std::uint64_t code = KV_TRY(cursor.varint());
        if (code > UINT32_MAX) return fail(cursor.refusal("fact chunk states a code wider than the format holds"));
        fact.code = static_cast<std::uint32_t>(code);
        break;
      }
      default:
        return fail(
            cursor.refusal(format_text("fact chunk states a kind {}, which this version has no reading of", kind)));
    }
    // The cast happens only after the switch has admitted kinds 0 to 4.
    fact.kind = static_cast<MediumFactKind>(kind);
    fact.payload = KV_TRY(cursor.bytes("fact chunk ends inside a payload"));
    fact.provenance = KV_TRY(cursor.provenance(known));
    out.push_back(std::move(fact));
    return {};
  };
  std::vector<MediumFact> facts;
  facts.reserve(location.facts);
  KV_CHECK(read_location_chunks(access_, location.location, LayerSection::Facts, location.fact_chunks, kFactChunk,
                                facts, get_fact));
  return facts;
}

}  // namespace kolvatine
