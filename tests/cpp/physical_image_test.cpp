// The physical-disk image: the point and orbit rules, the hole rules, admission into a real
// backing (header and chunk bytes computed here from the layout), and serving orbits back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flux/physical/image_builder.hpp"
#include "flux/physical/physical_disk_image.hpp"
#include "flux/physical/point_chunk.hpp"
#include "flux/store/section_writer.hpp"
#include "physical_image_support.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;
using kvtest::alternating;

// Single-letter names for the four point states, used to keep the cases short.
constexpr PointState P = PointState::Positive;
constexpr PointState N = PointState::Negative;
constexpr PointState U = PointState::Unaligned;
constexpr PointState I = PointState::Inert;
// Plateau 60 and guard 80, which satisfies the rule that the guard is at least the plateau.
constexpr WriteWidths kWidths{60, 80};

std::string refusal_of(const auto& result) { return result ? std::string("accepted") : display_error(result.error()); }
std::string image_text(const std::string& reason) { return "invalid kolvatine disk image: " + reason; }

using kvtest::test_provenance;

// The test provenance carries one statement, which `ImageBuilder::start` requires; without it
// start refuses, as shown below. Holes are checked for order when the builder starts.
ImageBuilder new_builder(std::vector<ImageHole> holes = {}) {
  auto backing = create_layer_backing();
  EXPECT_TRUE(backing);
  auto builder = ImageBuilder::start(FormFactor::FiveQuarterInch, std::move(holes), test_provenance(), std::move(*backing));
  EXPECT_TRUE(builder) << refusal_of(builder);
  return std::move(*builder);
}

// `finish` consumes the builder. The point cache is attached only afterwards, with `cache_bytes`
// as its bound.
PhysicalDiskImage sealed(ImageBuilder builder, std::uint64_t cache_bytes = 1 << 20) {
  auto image = std::move(builder).finish();
  EXPECT_TRUE(image) << refusal_of(image);
  attach_point_cache(*image, cache_bytes);
  return std::move(*image);
}

Bytes leb(std::uint64_t value) {
  Bytes out;
  do {
    // The continuation bit is set while the value is still 0x80 or more before the shift, the same
    // spelling as the builder header's put_leb.
    out.push_back((value & 0x7F) | (value >= 0x80 ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return out;
}

struct OrbitCase {
  const char* name;
  std::vector<FluxPoint> points;
  // An empty refusal means the case must be accepted.
  std::string refusal;  // empty: accepted
};

TEST(PhysicalImage, OrbitRulesAcceptAndRefuseAsStated) {
  const std::vector<OrbitCase> cases = {
      {"alternating", {{1, P, kWidths}, {2, N, {}}, {3, P, {}}}, ""},
      {"repeat with widths begins anew", {{1, P, kWidths}, {2, P, kWidths}}, ""},
      {"unaligned between", {{1, P, kWidths}, {2, U, {}}, {3, P, {}}}, ""},
      {"inert between", {{1, N, kWidths}, {2, I, {}}, {3, N, {}}}, ""},
      {"no coherent point", {{1, U, {}}, {5, I, {}}}, ""},
      {"empty", {}, ""},
      {"repeat without widths",
       {{1, P, kWidths}, {2, N, {}}, {7, N, {}}},
       "adjacent coherent points must alternate, but angles 2 and 7 are both negative; the second states a state "
       "already in force"},
      {"first coherent bare though later ones state widths",
       {{1, U, {}}, {4, P, {}}, {9, N, kWidths}},
       "the first coherent point must state write widths; found none at angle 4"},
      {"first-coherent rule outranks an earlier pair fault",
       {{5, I, {}}, {5, I, {}}, {8, P, {}}},
       "the first coherent point must state write widths; found none at angle 8"},
      {"equal angles", {{1, P, kWidths}, {3, I, {}}, {3, I, {}}}, "point angles must be strictly increasing: 3 then 3"},
      {"descending angles", {{9, U, {}}, {4, U, {}}}, "point angles must be strictly increasing: 9 then 4"},
      {"first pair fault wins",
       {{1, P, kWidths}, {2, P, {}}, {1, I, {}}},
       "adjacent coherent points must alternate, but angles 1 and 2 are both positive; the second states a state "
       "already in force"},
  };
  for (const OrbitCase& c : cases) {
    const auto checked = check_orbit_points(c.points);
    EXPECT_EQ(refusal_of(checked), c.refusal.empty() ? "accepted" : image_text(c.refusal)) << c.name;
  }
}

TEST(PhysicalImage, PointWidthAndHoleChecks) {
  // 268,435,456 is itself outside a revolution; the largest valid angle is one less, accepted
  // next.
  EXPECT_EQ(refusal_of(check_flux_point(kAngularDivisions, P, kWidths)),
            image_text("angle 268435456 is not inside a revolution of 268435456 divisions"));
  EXPECT_TRUE(check_flux_point(kAngularDivisions - 1, I, {}));
  EXPECT_EQ(refusal_of(check_flux_point(5, U, kWidths)), image_text("write widths belong on coherent points, not unaligned"));
  EXPECT_EQ(refusal_of(check_flux_point(5, I, kWidths)), image_text("write widths belong on coherent points, not inert"));
  EXPECT_EQ(refusal_of(check_write_widths(0, 5)), image_text("a write plateau must be a positive width"));
  EXPECT_EQ(refusal_of(check_write_widths(7, 6)), image_text("a guard of 6 microns cannot be narrower than its plateau of 7"));
  // A guard equal to its plateau is accepted, so the guard rule is "not narrower", not "wider".
  EXPECT_TRUE(check_write_widths(7, 7));

  const std::string centre = image_text("a hole's centre angle must fall inside one revolution");
  const std::string extent = image_text("a hole's angular extent must fall in (0, 1] of one revolution");
  // A centre of 1/1 is a full turn and falls outside; centres lie in [0, 1).
  EXPECT_EQ(refusal_of(check_image_hole({1, 1}, {1, 2})), centre);
  EXPECT_EQ(refusal_of(check_image_hole({0, 5}, {0, 3})), extent);
  EXPECT_EQ(refusal_of(check_image_hole({0, 5}, {3, 2})), extent);
  // An extent of exactly one turn is accepted: the range is closed at 1 and open at 0.
  EXPECT_TRUE(check_image_hole({0, 5}, {1, 1}));
  // A zero numerator keeps its stated denominator instead of becoming 0/1.
  EXPECT_EQ(reduce_turn_fraction(0, 5), (TurnFraction{0, 5}));
  EXPECT_EQ(reduce_turn_fraction(2, 8), (TurnFraction{1, 4}));

  // Centres 1/4 and 2/8 (kept unreduced here) share an angle; the order is exact: 1/4 and
  // (2^61 + 1)/2^63 are one double apart from nothing, yet ordered.
  const ImageHole quarter{{1, 4}, {1, 100}};
  const ImageHole same{{2, 8}, {1, 100}};
  // (2^61 + 1)/2^63 exceeds 1/4 by only 2^−63, which a double would round to 0.25. The order check
  // still ranks it after 1/4.
  const ImageHole later{{(1ull << 61) + 1, 1ull << 63}, {1, 100}};
  EXPECT_EQ(refusal_of(check_hole_order(std::vector{quarter, same})),
            image_text("holes must be ordered by centre angle, with no two sharing one"));
  EXPECT_TRUE(check_hole_order(std::vector{quarter, later}));
  EXPECT_EQ(refusal_of(check_hole_order(std::vector{later, quarter})),
            image_text("holes must be ordered by centre angle, with no two sharing one"));
}

TEST(PhysicalImage, AnImageNeedsAStatementAndOrderedHoles) {
  auto backing = create_layer_backing();
  ASSERT_TRUE(backing);
  // A provenance with no statements is refused before any hole or orbit is looked at.
  EXPECT_EQ(refusal_of(ImageBuilder::start(FormFactor::EightInch, {}, Provenance{"kolvatine", {}}, *backing)),
            image_text("an image carries the account of what produced it, so a policy with nothing to say cannot "
                       "build one"));
  // The centres 1/2 then 1/4 descend, so `start` itself refuses.
  EXPECT_EQ(refusal_of(ImageBuilder::start(FormFactor::EightInch, {{{1, 2}, {1, 8}}, {{1, 4}, {1, 8}}},
                                           test_provenance(), *backing)),
            image_text("holes must be ordered by centre angle, with no two sharing one"));
}

TEST(PhysicalImage, OrbitsAreWrittenAsTheLayoutSaysAndServedBack) {
  ImageBuilder builder = new_builder();
  // One point of each state. The unaligned point at 70000 follows the negative at 4000, and the
  // inert point at 70001 follows it.
  const std::vector<FluxPoint> small = {{100, P, WriteWidths{3, 200}}, {4000, N, {}}, {70000, U, {}}, {70001, I, {}}};
  ASSERT_TRUE(builder.admit_orbit(0, 30000, small));
  const auto full = alternating(4096);
  // 4096 points fill one chunk exactly; 4097 spill into a second.
  const auto spill = alternating(4097, 1000);
  ASSERT_TRUE(builder.admit_orbit(0, 40000, full));
  ASSERT_TRUE(builder.admit_orbit(1, 20000, spill));
  // An orbit of nothing but unaligned points, and one with no points, leave no trace.
  ASSERT_TRUE(builder.admit_orbit(1, 30000, std::vector<FluxPoint>{{5, U, {}}, {6, U, {}}}));
  // The empty orbit on surface 2 writes no sections either, so surface 2 is absent from the
  // summary.
  ASSERT_TRUE(builder.admit_orbit(2, 30000, std::vector<FluxPoint>{}));
  // One inert point is kept.
  ASSERT_TRUE(builder.admit_orbit(3, 10000, std::vector<FluxPoint>{{0, I, {}}}));
  PhysicalDiskImage image = sealed(std::move(builder));

  ASSERT_EQ(image.orbits.size(), 4u);
  EXPECT_EQ(image.orbits[0], (OrbitSummary{0, 30000, 4, 2, 1, 1}));
  EXPECT_EQ(image.orbits[1], (OrbitSummary{0, 40000, 4096, 4096, 0, 1}));
  EXPECT_EQ(image.orbits[2], (OrbitSummary{1, 20000, 4097, 4097, 0, 2}));
  // One point and no coherent ones, in one chunk.
  EXPECT_EQ(image.orbits[3], (OrbitSummary{3, 10000, 1, 0, 0, 1}));
  const ImageSummary summary = summarize_image(image);
  EXPECT_EQ(summary.surfaces, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(summary.form_factor, "5.25-inch");
  EXPECT_EQ(summary.angular_divisions, 268435456u);
  EXPECT_EQ(summary.provenance.statements, std::vector<std::string>{"made by a test"});

  // The sections, read straight from the backing: header, then the chunks.
  constexpr const char* kKnown[] = {"kolvatine"};
  // Reads the raw backing, bypassing the image. Keys are (surface, radius, section kind, index):
  // kind 0 is the header and kind 1 the chunks.
  OrbitSectionReader reader(backing_source(image.backing.backing), image.backing.length, kKnown, 1 << 20);
  auto header = reader.read_section({0, 30000, 0, 0});
  ASSERT_TRUE(header) << refusal_of(header);
  // A leading 1, then the summary's four counts (4, 2, 1, 1), each a one-byte LEB here.
  EXPECT_EQ(Bytes(header->begin(), header->end()), (Bytes{1, 4, 2, 1, 1}));
  auto chunk = reader.read_section({0, 30000, 1, 0});
  ASSERT_TRUE(chunk) << refusal_of(chunk);
  // 100 << 4 | 4 | 0 = 0x644, then plateau 3 and guard 200 (C8 01); 4000 << 4 | 1 = 0xFA01;
  // 70000 << 4 | 2 = 0x111702; 70001 << 4 | 3 = 0x111713.
  EXPECT_EQ(Bytes(chunk->begin(), chunk->end()),
            (Bytes{0x44, 0x06, 0, 0, 3, 0xC8, 0x01, 0x01, 0xFA, 0, 0, 0x02, 0x17, 0x11, 0, 0x13, 0x17, 0x11, 0}));
  auto spill_header = reader.read_section({1, 20000, 0, 0});
  ASSERT_TRUE(spill_header);
  Bytes expected_header = {1};
  for (std::uint64_t v : {4097, 4097, 0, 2}) {
    const Bytes part = leb(v);
    expected_header.insert(expected_header.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Bytes(spill_header->begin(), spill_header->end()), expected_header);
  // Chunk index 1 holds the 4097th point alone.
  auto last = reader.read_section({1, 20000, 1, 1});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 4u);  // one point, no widths
  // The dropped orbits left neither header nor chunks.
  EXPECT_FALSE(reader.read_section({1, 30000, 0, 0}));
  EXPECT_FALSE(reader.read_section({2, 30000, 0, 0}));

  for (const auto& [orbit, points] : {std::pair{0, small}, std::pair{1, full}, std::pair{2, spill}}) {
    const auto back = read_orbit_points(image, image.orbits[orbit]);
    ASSERT_TRUE(back) << refusal_of(back);
    EXPECT_EQ(*back, points);
  }
  EXPECT_GT(image_resident_bytes(image), 0u);
  close_image(image);
  // Closing releases every resident byte, and serving is refused afterwards.
  EXPECT_EQ(image_resident_bytes(image), 0u);
  EXPECT_EQ(refusal_of(read_orbit_points(image, image.orbits[0])),
            image_text("image holds no backing, so its points cannot be served"));
}

TEST(PhysicalImage, AdmissionRefusesDuplicatesAndKeyDisorder) {
  {
    ImageBuilder builder = new_builder();
    ASSERT_TRUE(builder.admit_orbit(0, 100, alternating(3)));
    ASSERT_TRUE(builder.admit_orbit(0, 200, alternating(3)));
    // Radius 100 is refused as a duplicate even though radius 200 was admitted between the two.
    EXPECT_EQ(refusal_of(builder.admit_orbit(0, 100, alternating(2))),
              image_text("two orbits claim surface 0 radius 100; one radius, one recording"));
    // An orbit of unaligned points only claims nothing, so it is no duplicate.
    EXPECT_TRUE(builder.admit_orbit(0, 200, std::vector<FluxPoint>{{1, U, {}}}));
  }
  {
    ImageBuilder builder = new_builder();
    ASSERT_TRUE(builder.admit_orbit(1, 100, alternating(3)));
    // Surface 0 after surface 1 sorts before the last section appended, so the backing refuses it.
    EXPECT_EQ(refusal_of(builder.admit_orbit(0, 900, alternating(3))),
              image_text("a section does not sort after the one appended before it, so the backing is not being "
                         "emitted in key order"));
  }
}

TEST(PhysicalImage, ServingRefusesChunksThatDoNotMatchTheirSummary) {
  // A backing written section by section, with a chunk cut inside a word.
  auto backing = create_layer_backing();
  ASSERT_TRUE(backing);
  OrbitSectionWriter writer(std::move(*backing));
  // Each header states 1 point, 0 coherent, 0 unaligned and 1 chunk, in the layout checked above.
  ASSERT_TRUE(writer.append({0, 5, 0, 0}, Bytes{1, 1, 0, 0, 1}));
  // Three bytes cannot hold one four-byte word.
  ASSERT_TRUE(writer.append({0, 5, 1, 0}, Bytes{0x03, 0, 0}));
  ASSERT_TRUE(writer.append({0, 6, 0, 0}, Bytes{1, 1, 0, 0, 1}));
  // Word 0x04 is angle 0, positive, with widths. Then plateau 0 and guard 1, so decoding applies
  // the width rule.
  ASSERT_TRUE(writer.append({0, 6, 1, 0}, Bytes{0x04, 0, 0, 0, 0, 1}));  // plateau 0
  ASSERT_TRUE(writer.append({0, 7, 0, 0}, Bytes{1, 1, 0, 0, 1}));
  ASSERT_TRUE(writer.append({0, 7, 1, 0}, Bytes{0x0B, 0, 0, 0}));  // bit 3 is not read: inert at 0
  auto finished = std::move(writer).finish();
  ASSERT_TRUE(finished);
  // The image is assembled by hand: only provenance and backing are set, and the summaries are
  // passed to each read below.
  PhysicalDiskImage image;
  image.provenance = test_provenance();
  image.backing = std::move(*finished);
  attach_point_cache(image, 1 << 20);
  EXPECT_EQ(refusal_of(read_orbit_points(image, {0, 5, 1, 0, 0, 1})),
            image_text("point chunk ends inside a packed word"));
  EXPECT_EQ(refusal_of(read_orbit_points(image, {0, 6, 1, 0, 0, 1})), image_text("a write plateau must be a positive width"));
  const auto inert = read_orbit_points(image, {0, 7, 1, 0, 0, 1});
  ASSERT_TRUE(inert) << refusal_of(inert);
  EXPECT_EQ(*inert, (std::vector<FluxPoint>{{0, I, {}}}));
  // The summary claims 2 points, but the chunks decode 1, and the disagreement is refused.
  EXPECT_EQ(refusal_of(read_orbit_points(image, {0, 7, 2, 0, 0, 1})),
            image_text("orbit at surface 0 radius 7 states 2 points but its chunks decode 1"));
  // A summary naming 2 chunks sends the reader to chunk index 1, which the backing lacks.
  EXPECT_EQ(refusal_of(read_orbit_points(image, {0, 7, 1, 0, 0, 2})),
            image_text("backing holds no section under the address asked for"));
}

TEST(PhysicalImage, ReconstructedOrbitsBuildOneSurfaceFromTheirLastToFirst) {
  const Provenance provenance = with_statement_str(Provenance{"kolvatine", {}}, "reduced by a test");
  // The radii are given descending, as the build admits last to first. The empty orbit at 56620 is
  // dropped.
  const std::vector<ReconstructedOrbit> orbits = {{57150, alternating(5)}, {56885, alternating(3)}, {56620, {}}};
  const auto image = build_image_from_reconstruction(1, provenance, orbits, 1 << 16);
  ASSERT_TRUE(image) << refusal_of(image);
  ASSERT_EQ(image->orbits.size(), 2u);
  // The image lists the kept orbits ascending: 56885 before 57150.
  EXPECT_EQ(image->orbits[0].radius, 56885u);
  EXPECT_EQ(image->orbits[1].radius, 57150u);
  EXPECT_EQ(image->orbits[1].surface, 1u);
  EXPECT_EQ(image->form_factor, FormFactor::FiveQuarterInch);
  EXPECT_TRUE(image->holes.empty());
  const auto points = read_orbit_points(*image, image->orbits[1]);
  ASSERT_TRUE(points) << refusal_of(points);
  EXPECT_EQ(*points, alternating(5));

  const std::vector<ReconstructedOrbit> at_centre = {{100, alternating(2)}, {0, alternating(2)}};
  EXPECT_EQ(refusal_of(build_image_from_reconstruction(0, provenance, at_centre, 1 << 16)),
            image_text("an orbit sits at a positive radius from centre"));
  // Ascending radii reach the backing out of key order, because admission starts from the last.
  const std::vector<ReconstructedOrbit> ascending = {{100, alternating(2)}, {200, alternating(2)}};
  EXPECT_EQ(refusal_of(build_image_from_reconstruction(0, provenance, ascending, 1 << 16)),
            image_text("a section does not sort after the one appended before it, so the backing is not being "
                       "emitted in key order"));
  EXPECT_EQ(refusal_of(build_image_from_reconstruction(0, Provenance{"kolvatine", {}}, orbits, 1 << 16)),
            image_text("an image carries the account of what produced it, so a policy with nothing to say cannot "
                       "build one"));
}

TEST(PhysicalImage, PointCacheStaysWithinItsBound) {
  ImageBuilder builder = new_builder();
  // Eight orbits of 4096 points each, about 16 KiB of words apiece, against a 40,000-byte cache.
  for (std::uint64_t radius = 1; radius <= 8; ++radius) ASSERT_TRUE(builder.admit_orbit(0, radius, alternating(4096)));
  PhysicalDiskImage image = sealed(std::move(builder), 40000);
  for (const OrbitSummary& orbit : image.orbits) {
    ASSERT_TRUE(read_orbit_points(image, orbit));
    // The bound holds after every read, not just at the end.
    EXPECT_LE(image_resident_bytes(image), 40000u);
  }
  // At least 4096 × 4 = 16,384 bytes stay resident, so the cache holds a served orbit's worth
  // instead of emptying.
  EXPECT_GE(image_resident_bytes(image), 4096u * 4);
}

}  // namespace
