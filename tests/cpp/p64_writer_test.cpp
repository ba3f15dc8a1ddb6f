// The P64 writer and its account: a written file is exactly what the test-side encoder (written
// from the published format) makes of the same pulses, reads back through the P64 reader, and
// states its losses; the index byte and strength mappings and every refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "c1541_test_support.hpp"
#include "flux/containers/p64_account.hpp"
#include "flux/containers/p64_reader.hpp"
#include "flux/containers/p64_writer.hpp"
#include "flux/profile/drive_profile.hpp"
#include "physical_image_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::refusal_text;
namespace fs = std::filesystem;

// Builds a Provenance from an id and its statements.
Provenance said(const char* id, std::vector<std::string> statements) { return Provenance{id, std::move(statements)}; }

// One location of a test medium: its address, pulses, facts and the statements recorded as its
// provenance.
struct TestLocation {
  Location location;
  std::vector<Pulse> pulses;
  std::vector<MediumFact> facts;
  std::vector<std::string> statements;
};

// Declares a medium at 16,000,000/1 Hz with a rotation of `rotation` cycles, adds each location,
// then seals and opens it over its backing. The default of 3,200,000 cycles matches the container.
// Failures are only recorded with EXPECT, so later steps still run on a failed build.
FluxMedium medium_of(const std::vector<TestLocation>& locations, const char* family = "c1541",
                     std::uint64_t rotation = 3'200'000, std::vector<std::string> policy = {"decoded for a test"}) {
  const FluxMediumDeclaration declaration{RotationalFrame{said(family, {"index"}), 16'000'000, 1, rotation},
                                          said(family, std::move(policy)), family, "flexible-5.25-soft", 0};
  auto builder = FluxMediumBuilder::begin(declaration, std::move(*create_layer_backing()));
  EXPECT_TRUE(builder) << refusal_text(builder);
  for (const TestLocation& l : locations) {
    const auto added = builder->add_location(l.location, l.pulses, l.facts, said(family, l.statements));
    EXPECT_TRUE(added) << refusal_text(added);
  }
  auto sealed = FluxMedium::seal(std::move(*builder));
  EXPECT_TRUE(sealed);
  // Opening over the sealed backing before returning lets write_p64 and p64_account read the
  // pulses afterwards.
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  return std::move(sealed->medium);
}

// A c1541 location. The side defaults to 0, and std::nullopt means the location is on no surface.
Location at(std::uint64_t numerator, std::uint64_t denominator, std::optional<std::uint64_t> side = 0) {
  return Location{"c1541", {numerator, denominator}, side};
}

// The medium-to-container strength mapping: strong (2) becomes 0xFFFFFFFF, while absent (0) and
// weak (1) keep their values, matching p64_strength_code.
std::uint32_t stored(std::uint32_t strength) { return strength == 2 ? 0xFFFFFFFFu : strength; }

// The prefix the refusal text adds to every P64 image refusal.
std::string p64_text(const std::string& reason) { return "invalid p64 disk image: " + reason; }

// Writes a three-location medium and requires the file to equal what the test-side encoder makes
// of the same pulses. It then checks that the file reads back, and that the write's report matches
// the account plus one destination line.
TEST(P64Writer, WritesWhatThePublishedFormatStatesAndReadsBack) {
  std::vector<Pulse> spaced;
  // 500 strong pulses every 3200 cycles from 1000 onward. The last one falls at 1000 + 3200*499 =
  // 1,597,800.
  for (std::uint64_t i = 0; i < 500; ++i) spaced.push_back({1000 + 3200 * i, 2, std::nullopt});
  // Mixes all three strengths and uses the last valid cycle, 3,199,999. The pulse at 40 is the
  // only one with its third field set, and the expected losses below include one strength-seed.
  const std::vector<Pulse> mixed = {{0, 2, std::nullopt}, {40, 1, 7}, {80, 0, std::nullopt}, {200, 2, std::nullopt},
                                    {3'199'999, 1, std::nullopt}};
  MediumFact protect{MediumFactKind::Statement, 0, {}, "write protected", 0, {}, said("c1541", {"a notch"})};
  MediumFact seam{MediumFactKind::Seam, 10, {}, "", 0, {}, said("c1541", {"a seam"})};
  // Their index bytes are 2 (1/1), 131 (3/2 = index 3, plus 128 for side 1) and 4 (2/1, empty).
  // Sorted by position these are 1, 3/2, 2, the same order as listed, which the read-back loop
  // relies on.
  const std::vector<TestLocation> locations = {{at(1, 1), spaced, {}, {"one", "two"}},
                                               {at(3, 2, 1), mixed, {protect, seam}, {"three"}},
                                               {at(2, 1), {}, {}, {}}};
  const FluxMedium medium = medium_of(locations);
  kvtest::TempDir dir;
  const std::string path = (dir / "disk.p64").string();
  const auto written = write_p64(medium, path);
  ASSERT_TRUE(written) << refusal_text(written);

  // The same pulses through the test-side encoder give the same file, byte for byte.
  std::vector<kvtest::P64TestChunk> chunks;
  for (const auto& [l, index] : {std::pair{&locations[0], 2}, std::pair{&locations[1], 131}, std::pair{&locations[2], 4}}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const Pulse& pulse : l->pulses) pairs.emplace_back(pulse.cycle, stored(pulse.strength));
    chunks.push_back(kvtest::p64_track_chunk(static_cast<std::uint8_t>(index), kvtest::p64_deltas(pairs)));
  }
  kvtest::P64FileOptions options;
  // Flag value 3: the reader reports this file as both write-protected and double-sided.
  options.flags = 3;
  const std::vector<std::uint8_t> file = kvtest::read_file(path);
  EXPECT_EQ(file, kvtest::p64_file(chunks, options));

  kvtest::BytesProbe probe(file);
  const auto contents = p64_read_contents(probe, "'disk.p64'");
  ASSERT_TRUE(contents) << refusal_text(contents);
  ASSERT_EQ(contents->pulses.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<P64Pulse> expected;
    for (const Pulse& pulse : locations[i].pulses) {
      // The reader gives cycles as 32-bit values and strength in the same 0 to 2 vocabulary, so
      // narrowing casts reproduce the expected pulses.
      expected.push_back({static_cast<std::uint32_t>(pulse.cycle), static_cast<std::uint8_t>(pulse.strength)});
    }
    EXPECT_EQ(contents->pulses[i], expected) << i;
    EXPECT_EQ(contents->report.half_tracks[i], written->half_tracks[i]) << i;
  }
  EXPECT_TRUE(contents->report.write_protected);
  EXPECT_TRUE(contents->report.double_sided);

  // The write's report is the account with the destination named; nothing else is left beside it.
  const auto described = p64_account(medium, std::nullopt);
  ASSERT_TRUE(described);
  EXPECT_EQ(written->declared_loss, described->declared_loss);
  ASSERT_EQ(written->evidence.size(), 6u);
  ASSERT_EQ(described->evidence.size(), 5u);
  EXPECT_TRUE(std::equal(described->evidence.begin(), described->evidence.end(), written->evidence.begin()));
  EXPECT_EQ(written->evidence[0], "writing P64 format version 0x00000000, the version this release claims");
  EXPECT_EQ(written->evidence[3],
            "strength written in the container's own three named values: strong as 0xffffffff, weak as 0x00000001, "
            "absent as 0x00000000; a state outside the family's vocabulary is refused rather than placed on the "
            "container's finer scale");
  EXPECT_EQ(written->evidence[5], "written to '" + path +
                                      "', which is created under this library's own claim and never an overwrite of "
                                      "something already there");
  std::vector<std::pair<std::string, std::uint64_t>> losses;
  for (const DeclaredLoss& loss : written->declared_loss) losses.emplace_back(loss.code, loss.count);
  // An ordered comparison, so the writer must list its losses in this order. There are three
  // location-provenance losses for the three locations.
  EXPECT_EQ(losses, (std::vector<std::pair<std::string, std::uint64_t>>{{"derivation", 1},
                                                                        {"located-origin", 1},
                                                                        {"location-provenance", 3},
                                                                        {"medium-fact", 1},
                                                                        {"reduction-policy", 1},
                                                                        {"strength-seed", 1}}));
  // The second location: side 1 at 3/2, five pulses of which two are strong, two weak and one
  // absent, at index byte 131.
  EXPECT_EQ(written->half_tracks[1], (P64HalfTrack{1, 3, 2, 5, 2, 2, 1, 131}));
  // Only disk.p64 remains in the directory, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Checks the index byte or refusal for each location, then the strength codes. 5/4 is not a
// multiple of 1/2, 64/1 is half-track 128, and 2^63/1 overflows when doubled to a half-track.
TEST(P64Account, IndexBytesAndStrengthCodes) {
  struct Case {
    Location location;
    std::string expected;  // the index byte in decimal, or the refusal
  };
  const std::vector<Case> cases = {
      {at(3, 2, 1), "131"},
      {at(1, 1), "2"},
      {at(0, 1), "0"},
      {at(127, 2), "127"},
      {at(5, 4), p64_text("the medium addresses 5/4 of a step, and the container addresses half-steps, so there is no "
                          "index byte that is that position rather than near it")},
      {at(64, 1), p64_text("half-track 128 is past the 127 the container's index byte addresses")},
      {at(1, 1, std::nullopt),
       p64_text("a location the medium addresses to no surface cannot be written: the container's index byte carries "
                "a side, and there is no spelling for the absence of one")},
      {at(1, 1, 2), p64_text("the medium addresses side 2 and the container's index byte holds one bit of side, so it "
                             "spells sides 0 and 1 and no others")},
      {at(std::uint64_t{1} << 63, 1), p64_text("a half-track position runs past what exact arithmetic can hold here")},
  };
  for (const Case& c : cases) {
    const auto index = p64_half_track_index(c.location);
    // Compares the decimal index or the full refusal text, printing the position when they differ.
    EXPECT_EQ(index ? std::to_string(*index) : refusal_text(index), c.expected) << debug_form(c.location.position);
  }
  EXPECT_EQ(p64_strength_code(0), 0u);
  EXPECT_EQ(p64_strength_code(1), 1u);
  EXPECT_EQ(p64_strength_code(2), 0xFFFFFFFFu);
  // Any state above 2 is refused rather than placed somewhere on the container's 32-bit scale.
  EXPECT_EQ(refusal_text(p64_strength_code(3)),
            p64_text("a pulse carries the strength state 3, and the family declares [\"absent\", \"weak\", \"strong\"]; "
                     "the container's scale is finer than that vocabulary and this adapter will not choose a point on "
                     "it that the medium did not state"));
}

// Each medium is refused identically by the account and by the write. The directory stays empty
// after every case, so nothing is created before the refusal.
TEST(P64Account, MediaTheContainerCannotHoldAreRefusedBeforeAnythingIsWritten) {
  kvtest::TempDir dir;
  const std::string path = (dir / "x.p64").string();
  const std::vector<Pulse> one = {{5, 2, std::nullopt}};
  struct Case {
    FluxMedium medium;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({medium_of({{Location{"pc-3.5-hd", {0, 1}, 0}, one, {}, {}}}, "pc-3.5-hd"),
                   p64_text("the medium is addressed by the 'pc-3.5-hd' profile and this container is the 1541's; a P64 "
                            "is not a container for another family's medium")});
  // The rotation is 3,000,000 cycles, so the only difference from the container is the cycles per
  // rotation.
  cases.push_back({medium_of({{at(1, 1), one, {}, {}}}, "c1541", 3'000'000),
                   p64_text("the medium is expressed against 16000000/1 Hz across 3000000 cycles of one rotation, and "
                            "the container expresses 16000000 Hz across 3200000; re-projecting it is a reduction, and "
                            "reductions belong to the mastering profile rather than here")});
  cases.push_back({medium_of({}), p64_text("the medium claims no location, and a container with no half-track holds "
                                           "no medium")});
  // A strength of 3 during the write gives the same text as p64_strength_code(3).
  cases.push_back({medium_of({{at(1, 1), {{5, 3, std::nullopt}}, {}, {}}}),
                   refusal_text(p64_strength_code(3))});
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_text(p64_account(c.medium, std::nullopt)), c.expected);
    EXPECT_EQ(refusal_text(write_p64(c.medium, path)), c.expected);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// An existing file is left as it was. A missing parent directory fails without creating anything.
TEST(P64Writer, AnExistingDestinationIsNeverReplaced) {
  kvtest::TempDir dir;
  const FluxMedium medium = medium_of({{at(1, 1), {{5, 2, std::nullopt}}, {}, {}}});
  const std::string path = (dir / "there.p64").string();
  kvtest::write_file(path, {1, 2, 3});
  EXPECT_EQ(refusal_text(write_p64(medium, path)),
            "cannot write '" + path +
                "': something is already there, and a destination this library did not create is never overwritten");
  // The three pre-existing bytes are unchanged and no second entry appears.
  EXPECT_EQ(kvtest::read_file(path), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A directory that does not exist fails where the temporary file is created, leaving nothing.
  EXPECT_FALSE(write_p64(medium, (dir / "absent" / "x.p64").string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
