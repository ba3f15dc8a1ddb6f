/*
 * Projects an image onto a c1541 flux medium. After the one-surface gate it builds a frame of
 * 3,200,000 cycles per rotation on a 16 MHz reference and places the orbits on the half-track
 * grid. For each placed orbit it reads the points, keeps the coherent ones and rounds their angles
 * to ascending pulse cycles, then adds one location to the medium builder. Whatever the medium
 * cannot hold is counted into one loss account. The sealed medium is then opened with the caller's
 * cache bound.
 */
#include "flux/physical/served_projection.hpp"

#include <numeric>

#include "common/format_text.hpp"
#include "flux/physical/half_track_grid.hpp"
#include "flux/physical/image_error.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kReferenceClock = 16'000'000;
// 3,200,000 cycles of a 16,000,000 Hz reference is 0.2 seconds, one turn at 300 turns per minute.
constexpr std::uint64_t kCyclesPerRotation = 3'200'000;
constexpr std::uint64_t kLastCycle = kCyclesPerRotation - 1;
// Half-track indices past this (h = n + 2 above 85) have no number in the container grammar.
constexpr std::uint64_t kLastServedH = 85;
// 2 matches the position of "strong" in the drive profiles' strength names.
constexpr std::uint32_t kStrong = 2;

// The nearest cycle to the angle, half up: floor((a x 3,200,000 + 2^27) / 2^28), exact (the
// product of an angle below 2^28 and the rotation stays below 2^50).
std::uint64_t cycle_of(std::uint64_t angle) {
  // A half turn, angle 2^27, gives exactly 1,600,000; adding 2^27 before the floor makes it round
  // half up.
  return (angle * kCyclesPerRotation + (kAngularDivisions >> 1)) / kAngularDivisions;
}

}  // namespace

Result<ServedProjection> served_projection(const PhysicalDiskImage& image, std::uint64_t cache_bytes) {
  KV_CHECK(require_one_surface(image));
  const char* family = kProfileC1541.id.data();
  RotationalFrame frame = KV_TRY(new_rotational_frame(
      kOrbitNamespace, kReferenceClock, 1, kCyclesPerRotation,
      with_statement_str(Provenance{kOrbitNamespace, {}}, "the image's angular origin is the capture's index datum")));
  // The medium's policy restates every statement of the image's own provenance before adding the
  // projection's own.
  Provenance policy{kOrbitNamespace, image.provenance.statements};
  policy = with_statement_str(std::move(policy), "served projection of a kolvatine image: angle times 3,200,000 over 2^28");
  policy = with_statement_str(std::move(policy), "coherent points only; full strength — uncertainty rides the report");

  LayerBacking backing = KV_TRY(create_layer_backing());
  FluxMediumBuilder builder = KV_TRY(FluxMediumBuilder::begin(
      FluxMediumDeclaration{std::move(frame), std::move(policy), family, kProfileC1541.article_id, 0},
      std::move(backing)));

  LossAccount losses;
  const std::vector<PlacedOrbit> placed = orbit_half_track(image, losses);
  std::uint64_t nudged = 0;
  std::uint64_t served = 0;
  std::vector<Pulse> pulses;
  for (const PlacedOrbit& place : placed) {
    // Index n maps to h = n + 2 half tracks, so index 0 is h 2, which is track 1.
    const std::uint64_t h = place.half_track + 2;
    if (h > kLastServedH) {
      declare_loss(losses, "orbit-beyond-grammar", "orbits inside the innermost half-track the container numbers", 1);
      continue;
    }
    const std::vector<FluxPoint> points = KV_TRY(read_orbit_points(image, *place.orbit));
    pulses.clear();
    std::uint64_t not_coherent = 0;
    for (const FluxPoint& point : points) {
      if (!is_coherent(point.state)) {
        ++not_coherent;
        continue;
      }
      // The clamp matters at the end of the turn: angle 2^28 - 1 rounds to 3,200,000, one past the
      // last cycle, and lands on 3,199,999.
      std::uint64_t cycle = std::min(cycle_of(point.angle), kLastCycle);
      // When two angles round to one cycle, say both to 1,000, the second moves to 1,001 so pulses
      // stay strictly ascending. If no cycle is left after the previous pulse, the orbit is
      // refused.
      if (!pulses.empty() && cycle <= pulses.back().cycle) {
        if (pulses.back().cycle >= kLastCycle) {
          return fail(image_refusal(format_text("half-track {} overruns the revolution on a rounding collision", h)));
        }
        cycle = pulses.back().cycle + 1;
        ++nudged;
      }
      pulses.push_back(Pulse{cycle, kStrong, std::nullopt});
    }
    declare_loss(losses, "points-not-coherent",
                 "transitions the image declines to read; the container stores a pulse or nothing, and "
                 "indeterminacy has no spelling in it",
                 not_coherent);
    if (pulses.empty()) {
      declare_loss(losses, "orbit-not-served",
                   "orbits holding no coherent transition, left absent rather than written empty; an empty chunk "
                   "would claim erased where the image claims never-written",
                   1);
      continue;
    }
    // Reduces h / 2: h = 4 becomes 2/1, while h = 3 stays 3/2.
    const std::uint64_t g = std::gcd(h, std::uint64_t{2});
    const Location location{family, {h / g, 2 / g}, 0};
    KV_CHECK(builder.add_location(
        location, pulses, {},
        with_statement(Provenance{kOrbitNamespace, {}},
                       format_text("projected from the orbit at {} microns", place.orbit->radius))));
    ++served;
  }
  if (served == 0) return fail(image_refusal("the image holds no on-grid orbit with any coherent point to serve"));
  if (nudged > 0) {
    declare_loss(losses, "pulse-nudged",
                 "pulses whose rounded cycle collided with the one before it and were advanced by one; the angle they "
                 "were rounded from does not survive",
                 nudged);
  }
  declare_loss(losses, "write-geometry",
               "the plateau and guard widths the image states; a container of pulse positions has no field for how "
               "wide the crystal wrote them",
               1);
  declare_loss(losses, "measured-radius",
               "each orbit's centre radius in microns, which the projection replaces with the half-track a 96 tpi "
               "drive would find it at",
               1);
  SealedFluxMedium sealed = KV_TRY(FluxMedium::seal(std::move(builder)));
  sealed.medium.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes);
  return ServedProjection{std::move(sealed.medium), std::move(losses)};
}

}  // namespace kolvatine
