/*
 * Works out what a P64 made from a 1541 flux medium would carry and what it would lose, without
 * writing anything. p64_account first refuses a medium of another family or of another rotational
 * frame. It then walks the medium's locations in the order the medium gives them. Each location
 * becomes one half-track row through p64_half_track_index, and every pulse's strength is checked
 * through p64_strength_code. Whatever the container has no field for is declared as loss in the
 * report's account, which is sorted once every declaration is made, and the evidence lines
 * describe the crossing.
 */
#include "flux/containers/p64_account.hpp"

#include "common/format_text.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

namespace {

// Bits 0 to 6 of the index byte, so half-tracks 0 to 127 are the only ones it can spell.
constexpr std::uint64_t kMostHalfTrack = 127;
// Bit 7 of the index byte, set for side 1.
constexpr std::uint64_t kSideBit = 128;

// Every refusal in this file is an invalid-image error under the "p64" format id.
Error refusal(std::string reason) {
  return invalid_image_error_owned(ErrorCategory::InvalidImage, P64_FORMAT_ID, std::move(reason));
}

}  // namespace

// The index is 2 × numerator / denominator, which must divide exactly, plus 128 for side 1. For
// example, 35/2 on side 1 gives twice = 70, n = 35 and byte 163; 17/1 on side 0 gives 34; 1/3
// gives 2 % 3 ≠ 0 and is refused.
Result<std::uint8_t> p64_half_track_index(const Location& location) {
  if (!location.side) {
    return fail(refusal(
        "a location the medium addresses to no surface cannot be written: the container's index byte carries a side, "
        "and there is no spelling for the absence of one"));
  }
  if (*location.side > 1) {
    return fail(refusal(format_text(
        "the medium addresses side {} and the container's index byte holds one bit of side, so it spells sides 0 and 1 "
        "and no others",
        *location.side)));
  }
  const SourcePosition& position = location.position;
  // Doubling a numerator at or above 2^63 would wrap in 64 bits, so such a numerator is refused
  // before the multiplication.
  if (position.numerator >= (std::uint64_t{1} << 63)) {
    return fail(refusal("a half-track position runs past what exact arithmetic can hold here"));
  }
  const std::uint64_t twice = 2 * position.numerator;
  // The zero test comes first so the modulo never divides by zero.
  if (position.denominator == 0 || twice % position.denominator != 0) {
    return fail(refusal(format_text(
        "the medium addresses {}/{} of a step, and the container addresses half-steps, so there is no index byte that "
        "is that position rather than near it",
        position.numerator, position.denominator)));
  }
  const std::uint64_t n = twice / position.denominator;
  // For example, position 64/1 gives n = 128, one past the seven bits, and is refused.
  if (n > kMostHalfTrack) {
    return fail(refusal(format_text("half-track {} is past the {} the container's index byte addresses", n, kMostHalfTrack)));
  }
  // n is at most 127 here, so adding the side bit still fits in one byte.
  return static_cast<std::uint8_t>(n + (*location.side == 1 ? kSideBit : 0));
}

// Maps the family's three strength indices onto the container's 32-bit values; for those three
// values it is the inverse of p64_strength_index.
Result<std::uint32_t> p64_strength_code(std::uint32_t strength) {
  switch (strength) {
    case P64_ABSENT:
      return 0;
    case P64_WEAK:
      return P64_STRENGTH_WEAK;
    case P64_STRONG:
      return P64_STRENGTH_STRONG;
    default:
      return fail(refusal(format_text(
          "a pulse carries the strength state {}, and the family declares {}; the container's scale is finer than that "
          "vocabulary and this adapter will not choose a point on it that the medium did not state",
          strength, quoted_strength_names(kProfileC1541))));
  }
}

Result<P64Report> p64_account(const FluxMedium& medium, const std::optional<std::string>& destination) {
  // Only a medium under the c1541 profile is accepted; any other family is refused before any of
  // its locations is read.
  if (medium.family() != kProfileC1541.id) {
    return fail(refusal(format_text(
        "the medium is addressed by the '{}' profile and this container is the 1541's; a P64 is not a container for "
        "another family's medium",
        medium.family())));
  }
  // The numerator, the denominator and the cycle count are compared separately. So a frame written
  // as 32000000/2 Hz is refused even though it is the same rate: only 16000000/1 with 3,200,000
  // cycles passes.
  const RotationalFrame& frame = medium.frame();
  if (frame.timing_numerator != P64_REFERENCE_CLOCK_HZ || frame.timing_denominator != 1 ||
      frame.cycles_per_rotation != P64_CYCLES_PER_ROTATION) {
    return fail(refusal(format_text(
        "the medium is expressed against {}/{} Hz across {} cycles of one rotation, and the container expresses {} Hz "
        "across {}; re-projecting it is a reduction, and reductions belong to the mastering profile rather than here",
        frame.timing_numerator, frame.timing_denominator, frame.cycles_per_rotation, P64_REFERENCE_CLOCK_HZ,
        P64_CYCLES_PER_ROTATION)));
  }

  P64Report report;
  LossAccount& account = report.declared_loss;
  for (const PulseLocationSummary& location : medium.locations()) {
    P64HalfTrack row;
    // The first location that cannot be spelled as an index byte ends the whole account with that
    // refusal.
    row.index = KV_TRY(p64_half_track_index(location.location));
    // A missing side cannot reach this line, because the index step above has already refused it;
    // value_or only unwraps.
    row.side = location.location.side.value_or(0);
    row.numerator = location.location.position.numerator;
    row.denominator = location.location.position.denominator;
    const std::vector<Pulse> pulses = KV_TRY(medium.read_pulses(location));
    std::uint64_t tails = 0;
    for (const Pulse& pulse : pulses) {
      // The converted code is discarded; the call serves only to refuse a strength outside the
      // three named values.
      KV_CHECK(p64_strength_code(pulse.strength));
      ++row.pulses;
      if (pulse.strength == P64_STRONG) ++row.strong;
      if (pulse.strength == P64_WEAK) ++row.weak;
      if (pulse.strength == P64_ABSENT) ++row.absent;
      // Counts the pulses that carry a strength seed; the rows have no place to keep one.
      if (pulse.strength_seed) ++tails;
    }
    if (tails > 0) {
      // Declared only for a location that has at least one seeded pulse, with that location's
      // count.
      declare_loss(account, "strength-seed",
                   "pulses whose strength names the domain that makes its variation reproducible, which the container "
                   "has no field for",
                   tails);
    }
    std::uint64_t other_facts = 0;
    for (const MediumFact& fact : KV_TRY(medium.read_facts(location))) {
      // A Statement-kind fact marks the whole report write-protected; every other kind is counted
      // as lost for this location.
      if (fact.kind == MediumFactKind::Statement) {
        report.write_protected = true;
      } else {
        ++other_facts;
      }
    }
    if (other_facts > 0) {
      declare_loss(account, "medium-fact",
                   "facts the medium states about a location — where its seam sits, whether its content matched a "
                   "neighbour's — which the container carries no field for",
                   other_facts);
    }
    // The count is the number of provenance statements attached to this location.
    if (!location.provenance.statements.empty()) {
      declare_loss(account, "location-provenance",
                   "how each half-track's content came to be known, which the container records nothing of",
                   location.provenance.statements.size());
    }
    // A single row on side 1 is enough to mark the report double-sided.
    if (row.side == 1) report.double_sided = true;
    report.half_tracks.push_back(row);
  }
  // Each location either adds a row or ends the call, so this fires only when the medium has no
  // locations at all.
  if (report.half_tracks.empty()) {
    return fail(refusal("the medium claims no location, and a container with no half-track holds no medium"));
  }
  if (!medium.policy().statements.empty()) {
    declare_loss(account, "reduction-policy",
                 "the declared policy the medium carries, every input of it; the container records no policy and a P64 "
                 "says nothing about how it came to be",
                 medium.policy().statements.size());
  }
  // Declared on every successful account, with a count of one, whatever the medium holds.
  declare_loss(account, "located-origin",
               "the rule that placed the circle's start and the evidence behind it; the container's cycle zero is a "
               "datum and states nothing about what put it there",
               1);
  // Also unconditional, with a count of one, for the same reason as the origin loss above.
  declare_loss(account, "derivation",
               "the medium's statement that it was derived rather than recorded; a container that holds it makes no "
               "such statement, and a reader of the file learns nothing about it",
               1);
  // Sorted only after every declaration, including the per-location ones made inside the loop.
  account = sort_declared_loss(std::move(account));

  report.evidence = {
      format_text("writing P64 format version {:#010x}, the version this release claims", P64_VERSION),
      format_text("{} half-tracks addressed by the container's index byte, twice the family's position, with bit 7 "
                  "the side",
                  report.half_tracks.size()),
      format_text("positions written as angles on the {}-cycle circle of the container's {} Hz reference, which is "
                  "the frame the medium is already expressed in; nothing is re-projected",
                  P64_CYCLES_PER_ROTATION, P64_REFERENCE_CLOCK_HZ),
      format_text("strength written in the container's own three named values: strong as {:#010x}, weak as {:#010x}, "
                  "absent as {:#010x}; a state outside the family's vocabulary is refused rather than placed on the "
                  "container's finer scale",
                  P64_STRENGTH_STRONG, P64_STRENGTH_WEAK, 0u),
      "every chunk carries its own checksum and the header carries the chunk stream's, so the file states its own "
      "integrity",
  };
  // The destination changes nothing but this one evidence line; without it the report describes
  // the crossing and no write.
  if (destination) {
    report.evidence.push_back(format_text(
        "written to '{}', which is created under this library's own claim and never an overwrite of something already "
        "there",
        *destination));
  }
  return report;
}

}  // namespace kolvatine
