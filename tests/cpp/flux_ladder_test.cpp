// The ladder's rungs: each materialized once through the medium's own profile, kept, and shared;
// a refused rung keeps nothing; the family codec is reached only through the profile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flux/ladder/flux_ladder.hpp"

using namespace kolvatine;

namespace {

constexpr const char* kC1541 = "c1541";
constexpr std::uint64_t kRotation = 3'200'000;

Provenance said(const char* id, std::string statement) { return Provenance{id, {std::move(statement)}}; }

std::shared_ptr<const FluxMedium> small_medium() {
  // The medium is declared under the c1541 profile with the rotation length kRotation, so a ladder
  // can clock it through that profile.
  const FluxMediumDeclaration declaration{RotationalFrame{said(kC1541, "index"), 16'000'000, 1, kRotation},
                                          said(kC1541, "decoded for a test"), kC1541, "flexible-5.25-soft", 0};
  auto builder = FluxMediumBuilder::begin(declaration, std::move(*create_layer_backing()));
  // The single location holds a single pulse; the medium is only carried through the ladder, never
  // decoded.
  EXPECT_TRUE(builder->add_location(Location{kC1541, {1, 1}, std::nullopt}, std::vector<Pulse>{{104, 2, std::nullopt}},
                                    {}, said(kC1541, "one"))
                  .has_value());
  auto sealed = FluxMedium::seal(std::move(*builder));
  // Once sealed, the medium is opened over its backing with a 1,048,576-byte cache and shared, so
  // the ladder can hold it.
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  return std::make_shared<const FluxMedium>(std::move(sealed->medium));
}

// A stand-in family: it frames nothing but counts its calls, and refuses while told to.
struct StandIn {
  // These statics are shared by every test. The tests that rely on framed or refuse set them
  // before building a ladder.
  static inline int framed = 0;
  static inline bool refuse = false;
  static inline int dummy = 0;

  // Counts each call before looking at refuse, so refused attempts are counted too. On success it
  // frames an empty bytestream and copies the bitstream's profile onto it, which lets later
  // profile-driven calls on that bytestream reach this codec again.
  static Result<std::shared_ptr<const Bytestream>> materialize(const Bitstream& bitstream, std::uint64_t cache_bytes) {
    ++framed;
    if (refuse) return fail(invalid_image_error(ErrorCategory::InvalidImage, "c1541", "the stand-in refuses"));
    auto builder = BytestreamBuilder::begin(kC1541, "stand-in", said(kC1541, "framed by the stand-in"),
                                            std::move(*create_layer_backing()));
    auto sealed = BytestreamLayer::seal(std::move(*builder));
    sealed->layer.open(backing_source(sealed->backing.backing), sealed->backing.length, cache_bytes);
    auto out = std::make_shared<Bytestream>(Bytestream{std::move(sealed->layer)});
    out->profile = bitstream.profile;
    return std::shared_ptr<const Bytestream>(std::move(out));
  }
  // Answers an IBM layer; its pointer only needs to be one, never to be read.
  static Result<SectorRecognition> recognize(const Bytestream&, std::uint64_t) {
    // This uses the aliasing constructor: the shared_ptr owns a fresh int while pointing at dummy,
    // so releasing it frees only the int.
    return SectorRecognition{std::shared_ptr<const IbmSectors>(std::make_shared<int>(0),
                                                               reinterpret_cast<const IbmSectors*>(&dummy))};
  }
};

// The codec's entries are a family name, a framing function and a recognizing function.
const FamilyCodec kStandInCodec{"stand-in", &StandIn::materialize, &StandIn::recognize};

DriveProfile stand_in_profile() {
  // Copying the C1541 profile keeps its clocking unchanged; only the codec reached after clocking
  // is swapped.
  DriveProfile profile = kProfileC1541;
  profile.codec = &kStandInCodec;
  return profile;
}

TEST(FluxLadder, EachRungIsMaterializedOnceAndKept) {
  const DriveProfile profile = stand_in_profile();
  StandIn::framed = 0;
  StandIn::refuse = false;
  FluxLadder ladder{small_medium(), &profile, 1 << 20};

  // Asking for the bytestream first builds the bitstream rung, which the ladder keeps.
  const auto bytes = bytestream_rung(ladder);
  ASSERT_TRUE(bytes.has_value()) << display_error(bytes.error());
  ASSERT_NE(ladder.bitstream, nullptr);
  const auto bits = bitstream_rung(ladder);
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(bits->get(), ladder.bitstream.get());
  EXPECT_EQ(bytestream_rung(ladder)->get(), bytes->get());
  // Two bytestream_rung calls framed only once, so the second call returned the kept rung.
  EXPECT_EQ(StandIn::framed, 1);
  EXPECT_EQ(bitstream_rung(ladder)->get(), bits->get());

  // A bytestream made on request is new each time and not the ladder's.
  const auto other = materialize_bytestream_by_profile(**bits, 1 << 20);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), bytes->get());
  EXPECT_EQ(ladder.bytestream.get(), bytes->get());
  EXPECT_EQ(StandIn::framed, 2);
}

TEST(FluxLadder, ARefusedCodecKeepsNothingAndIsTriedAgain) {
  const DriveProfile profile = stand_in_profile();
  StandIn::framed = 0;
  StandIn::refuse = true;
  FluxLadder ladder{small_medium(), &profile, 1 << 20};
  // The bitstream clocks, then the codec refuses. The bytestream stays empty, but the bitstream
  // made first is kept.
  const auto refused = bytestream_rung(ladder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "the stand-in refuses");
  EXPECT_EQ(ladder.bytestream, nullptr);
  const Bitstream* kept = ladder.bitstream.get();
  ASSERT_NE(kept, nullptr);
  StandIn::refuse = false;
  ASSERT_TRUE(bytestream_rung(ladder).has_value());
  // After refuse is cleared, the retry calls the codec a second time and reuses the kept bitstream
  // instead of clocking again.
  EXPECT_EQ(StandIn::framed, 2);
  EXPECT_EQ(ladder.bitstream.get(), kept);
}

TEST(FluxLadder, ARefusedClockKeepsNothing) {
  const DriveProfile profile = stand_in_profile();
  // The pc-3.5-hd profile refuses to clock this c1541 medium, and the error is named after that
  // profile.
  FluxLadder ladder{small_medium(), &kProfilePc35Hd, 1 << 20};
  const auto refused = bitstream_rung(ladder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().name, "pc-3.5-hd");
  EXPECT_EQ(ladder.bitstream, nullptr);
  // Nothing was kept after the refusal, so switching the profile pointer lets the next call clock
  // from the start.
  ladder.profile = &profile;
  EXPECT_TRUE(bitstream_rung(ladder).has_value());
}

TEST(FluxLadder, RecognitionIsKeptOnlyForTheFamilyAskedFor) {
  const DriveProfile profile = stand_in_profile();
  StandIn::refuse = false;
  FluxLadder ladder{small_medium(), &profile, 1 << 20};
  const auto bytes = bytestream_rung(ladder);
  ASSERT_TRUE(bytes.has_value());
  // Here the codec answers an IBM layer, so narrowing it to C1541 yields null, and a second
  // recognition narrowed to IBM yields the layer.
  auto first = recognize_sectors_by_profile(**bytes, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(expect_c1541_sectors(std::move(*first)), nullptr);
  auto second = recognize_sectors_by_profile(**bytes, 0);
  EXPECT_NE(expect_ibm_sectors(std::move(*second)), nullptr);
}

TEST(FluxLadder, AFamilyWhoseCodecIsNotBuiltIsRefusedRatherThanCalled) {
  DriveProfile profile = kProfileC1541;
  // A codec whose function pointers are null counts as not built.
  const FamilyCodec empty{"c1541", nullptr, nullptr};
  profile.codec = &empty;
  FluxLadder ladder{small_medium(), &profile, 1 << 20};
  const auto refused = bytestream_rung(ladder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  // Clocking succeeds before the codec is reached, so the bitstream rung stays kept even though
  // framing was refused as Unsupported.
  EXPECT_NE(ladder.bitstream, nullptr);
}

}  // namespace
