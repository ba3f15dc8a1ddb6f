// The served projection of an image onto the 1541 circle: placement on the half-track grid,
// cycles rounded as exact fractions (reference values from Python's fractions), collisions,
// what is declared and what is refused.
#include <gtest/gtest.h>

#include "flux/physical/half_track_grid.hpp"
#include "flux/physical/served_projection.hpp"
#include "physical_image_support.hpp"

namespace {

using namespace kolvatine;
using kvtest::alternating;
using kvtest::grid_radius;
using kvtest::image_of;
using kvtest::refusal_text;

// One-letter names for the four point states, so each point in the tables below fits as {angle,
// state, widths}.
constexpr PointState P = PointState::Positive;
constexpr PointState N = PointState::Negative;
constexpr PointState U = PointState::Unaligned;
constexpr PointState I = PointState::Inert;
// Write widths given to one point per orbit in the tables below; every other point leaves its
// widths empty.
constexpr WriteWidths kWidths{60, 80};

// Image refusals are compared as their whole display text, so this builds that text with its fixed
// prefix.
std::string image_text(const std::string& reason) { return "invalid kolvatine disk image: " + reason; }

// Flattens a loss account into (code, count) pairs in account order, so one comparison checks
// which losses were declared, how often, and in what order.
std::vector<std::pair<std::string, std::uint64_t>> codes(const LossAccount& account) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const DeclaredLoss& loss : account) out.emplace_back(loss.code, loss.count);
  return out;
}

TEST(ServedProjection, OrbitsArePlacedOnTheHalfTrackGrid) {
  // Seven orbits on surface 0. Four of them land on the grid, as the expected list shows. The
  // other three (57,152, 57,300 and grid_radius(201)) are dropped and appear only as one
  // "orbit-off-grid" entry with a count of 3.
  const auto image = image_of({{0, 57150, alternating(2)},
                               {0, 56885, alternating(2)},
                               {0, 57152, alternating(2)},
                               {0, 57300, alternating(2)},
                               {0, grid_radius(200), alternating(2)},
                               {0, grid_radius(201), alternating(2)},
                               {0, 57149, alternating(2)}});
  LossAccount account;
  // The account is filled while the orbits are placed, so it is read only after this call.
  const auto placed = orbit_half_track(image, account);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  // Pairs each placed orbit's radius with its half-track, so one comparison checks the placement
  // and the order together.
  for (const PlacedOrbit& p : placed) got.emplace_back(p.orbit->radius, p.half_track);
  // Ascending index; 57,149 and 57,150 share index 0 and keep their orbit order.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                     {57149, 0}, {57150, 0}, {56885, 1}, {grid_radius(200), 200}}));
  EXPECT_EQ(codes(account), (std::vector<std::pair<std::string, std::uint64_t>>{{"orbit-off-grid", 3}}));
}

TEST(ServedProjection, CyclesAreTheNearestWithCollisionsNudged) {
  // Cycles of 0, 41, 42, 100000, 134217728, 268435400 and 268435455 by exact rounding: 0, 0,
  // 1, 1192, 1600000, 3199999 and 3200000 (held to 3,199,999).
  const std::vector<FluxPoint> points = {{0, P, kWidths},     {41, N, {}},         {42, P, {}},
                                         {50, U, {}},         {100000, N, {}},     {100001, I, {}},
                                         {134217728, P, {}},  {268435400, N, {}}};
  const std::vector<FluxPoint> last = {{268435455, P, kWidths}};
  // Four orbits. The one at grid_radius(5) holds only unaligned and inert points, so it has no
  // coherent point to serve. Only the 57,150 and grid_radius(83) orbits become locations, as the
  // size check below expects.
  const auto image = image_of({{0, 57150, points}, {0, grid_radius(83), last}, {0, grid_radius(84), alternating(3)},
                               {0, grid_radius(5), {{7, U, {}}, {9, I, {}}}}});
  const auto projection = served_projection(image);
  ASSERT_TRUE(projection) << refusal_text(projection);
  const FluxMedium& medium = projection->medium;
  EXPECT_EQ(medium.family(), "c1541");
  EXPECT_EQ(medium.frame().timing_numerator, 16000000u);
  EXPECT_EQ(medium.frame().timing_denominator, 1u);
  EXPECT_EQ(medium.frame().cycles_per_rotation, 3200000u);
  EXPECT_EQ(medium.frame().origin.statements,
            std::vector<std::string>{"the image's angular origin is the capture's index datum"});
  EXPECT_EQ(medium.policy().statements,
            (std::vector<std::string>{"made by a test",
                                      "served projection of a kolvatine image: angle times 3,200,000 over 2^28",
                                      "coherent points only; full strength — uncertainty rides the report"}));
  // Two locations: the first comes from the orbit at 57,150 and the second from the orbit at
  // grid_radius(83).
  ASSERT_EQ(medium.locations().size(), 2u);
  const PulseLocationSummary& first = medium.locations()[0];
  EXPECT_EQ(first.location, (Location{"c1541", {1, 1}, 0}));
  EXPECT_EQ(first.provenance.statements, std::vector<std::string>{"projected from the orbit at 57150 microns"});
  const auto pulses = medium.read_pulses(first);
  ASSERT_TRUE(pulses) << refusal_text(pulses);
  std::vector<std::uint64_t> cycles;
  // Every served pulse has strength 2 and no seed, matching the policy's full-strength statement.
  for (const Pulse& pulse : *pulses) {
    cycles.push_back(pulse.cycle);
    EXPECT_EQ(pulse.strength, 2u);
    EXPECT_FALSE(pulse.strength_seed);
  }
  // Angles 0 and 41 both round to cycle 0, and 42 rounds to 1. The result 0, 1, 2 shows each
  // colliding pulse pushed one cycle later, past the pulse before it. The unaligned and inert
  // points leave no pulse.
  EXPECT_EQ(cycles, (std::vector<std::uint64_t>{0, 1, 2, 1192, 1600000, 3199999}));
  EXPECT_EQ(medium.locations()[1].location, (Location{"c1541", {85, 2}, 0}));
  const auto end = medium.read_pulses(medium.locations()[1]);
  ASSERT_TRUE(end);
  // Angle 268,435,455 would round to 3,200,000, a whole rotation, so it is held at the last cycle.
  EXPECT_EQ(end->at(0).cycle, 3199999u);

  // Declared in order: the placed orbits by index (0, 5, 83, 84), then the last three.
  EXPECT_EQ(codes(projection->losses), (std::vector<std::pair<std::string, std::uint64_t>>{
                                           {"points-not-coherent", 4},
                                           {"orbit-not-served", 1},
                                           {"orbit-beyond-grammar", 1},
                                           {"pulse-nudged", 2},
                                           {"write-geometry", 1},
                                           {"measured-radius", 1}}));
}

TEST(ServedProjection, RefusalsOfTheProjection) {
  // All three angles lie within 3 of 2^28, so each rounds to the held last cycle 3,199,999.
  // Nudging the second and third past it would leave the revolution, so the projection is refused.
  const auto overrun = image_of({{0, 57150, {{268435453, P, kWidths}, {268435454, N, {}}, {268435455, P, {}}}}});
  EXPECT_EQ(refusal_text(served_projection(overrun)),
            image_text("half-track 2 overruns the revolution on a rounding collision"));
  // Nothing here can be served: 57,152 is off the grid, the orbit at grid_radius(84) gives no
  // location, and the one at 57,150 holds only an inert point.
  const auto nothing = image_of({{0, 57152, alternating(3)}, {0, grid_radius(84), alternating(3)},
                                 {0, 57150, {{5, I, {}}}}});
  EXPECT_EQ(refusal_text(served_projection(nothing)),
            image_text("the image holds no on-grid orbit with any coherent point to serve"));
  // Orbits on two surfaces are refused as Unsupported, even though each surface on its own would
  // place.
  const auto two_sides = image_of({{1, 57150, alternating(3)}, {3, 57150, alternating(3)}, {3, 56885, alternating(2)}});
  const auto refused = served_projection(two_sides);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(display_error(refused.error()),
            image_text("the image holds orbits on surface 3 as well as on surface 1, and a 1541 reads one surface: "
                       "rendered together, the second surface's orbits would be laid over the first's"));
  // One surface other than 0 is served on side 0.
  const auto side_one = image_of({{1, 57150, alternating(3)}});
  // A single surface is served on side 0 whatever its number, as the location below expects.
  const auto served = served_projection(side_one);
  ASSERT_TRUE(served) << refusal_text(served);
  EXPECT_EQ(served->medium.locations()[0].location, (Location{"c1541", {1, 1}, 0}));
}

}  // namespace
