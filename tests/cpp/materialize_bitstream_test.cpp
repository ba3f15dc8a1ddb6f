// A whole flux medium clocked into its bitstream: the report, the loss account, the provenance,
// the cells and facts written for each location, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flux/ladder/clock.hpp"
#include "flux/ladder/materialize_bitstream.hpp"
#include "flux/store/section_reader.hpp"

using namespace kolvatine;

namespace {

// Used as the location family, the provenance id and the frame's id, and the refusal test expects
// every error to carry this same name.
constexpr const char* kC1541 = "c1541";
constexpr std::uint64_t kRotation = 3'200'000;

// The position is the fraction numerator/denominator, so at(35, 2) is position 17.5, which the
// tests expect the density map not to cover.
Location at(std::uint64_t numerator, std::uint64_t denominator = 1, const char* family = kC1541) {
  return Location{family, SourcePosition{numerator, denominator}, std::nullopt};
}

Provenance said(const char* id, std::string statement) { return Provenance{id, {std::move(statement)}}; }

struct MediumLocation {
  Location location;
  std::vector<Pulse> pulses;
  std::vector<MediumFact> facts;
};

// Builds, seals and opens a medium in one backing; a builder or seal failure is recorded through
// EXPECT rather than stopping the test. The family argument sets both the declaration and the
// provenance id, which lets a test build a medium of a family other than the profile's.
FluxMedium medium_of(const std::vector<MediumLocation>& locations, const char* family = kC1541) {
  const FluxMediumDeclaration declaration{RotationalFrame{said(family, "index"), 16'000'000, 1, kRotation},
                                          said(family, "decoded for a test"), family, "flexible-5.25-soft", 0};
  auto backing = create_layer_backing();
  auto builder = FluxMediumBuilder::begin(declaration, std::move(*backing));
  EXPECT_TRUE(builder.has_value());
  for (const MediumLocation& l : locations) {
    EXPECT_TRUE(builder->add_location(l.location, l.pulses, l.facts, said(family, "a location")).has_value());
  }
  auto sealed = FluxMedium::seal(std::move(*builder));
  EXPECT_TRUE(sealed.has_value());
  // The sealed medium is opened over its own backing before it is returned, so the tests read back
  // exactly what the builder wrote.
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  return std::move(sealed->medium);
}

// Every fact gets the same location, payload and provenance; the expected section bytes in the
// first test show none of them survive carrying, so only the kind and, for a seam, the cycle
// matter.
MediumFact fact_of(MediumFactKind kind, std::uint64_t cycle = 0) {
  MediumFact fact;
  fact.kind = kind;
  fact.cycle = cycle;
  fact.location = at(1);
  fact.payload = {1, 2, 3};
  fact.provenance = said(kC1541, "stated by the source");
  return fact;
}

// Concatenates the location's cell chunks in chunk order; a chunk that fails to read is flagged
// and skipped, which leaves the result short and fails the comparison.
std::vector<Cell> all_cells(const Bitstream& bitstream, const CellLocationSummary& location) {
  std::vector<Cell> out;
  for (std::uint64_t chunk = 0; chunk < location.cell_chunks; ++chunk) {
    const auto cells = bitstream.layer.read_cell_chunk(location.location, chunk);
    EXPECT_TRUE(cells.has_value());
    if (cells) out.insert(out.end(), cells->begin(), cells->end());
  }
  return out;
}

TEST(MaterializeBitstream, ClocksEveryZonedLocationAndAccountsForWhatItCannotCarry) {
  // Strengths 2, 2 and 0, then forty strength-1 pulses at 1500, 2500, ... 40500; the expected loss
  // below counts the lone strength-0 pulse as never triggering and treats the forty as varying.
  std::vector<Pulse> track1 = {{104, 2, std::nullopt}, {130, 2, std::nullopt}, {400, 0, std::nullopt}};
  for (std::uint64_t i = 1; i <= 40; ++i) track1.push_back({1000 * i + 500, 1, std::nullopt});
  const std::vector<MediumFact> facts = {fact_of(MediumFactKind::Statement),
                                         fact_of(MediumFactKind::CarriedStatement),
                                         fact_of(MediumFactKind::Seam, 777),
                                         fact_of(MediumFactKind::Neighbour),
                                         fact_of(MediumFactKind::NamedCode)};
  // Three locations: track 1 with pulses, the unzoned 17.5 whose single pulse appears in no loss
  // count, and track 18 with no pulses but five facts, of which only the carried statement and the
  // seam survive, giving the medium-fact count of 3.
  const FluxMedium medium =
      medium_of({{at(1), track1, {}}, {at(35, 2), {{50, 2, std::nullopt}}, {}}, {at(18), {}, facts}});
  const auto result = materialize_bitstream(medium, kProfileC1541, kProfileC1541.read_channel, 1 << 20);
  ASSERT_TRUE(result.has_value()) << display_error(result.error());
  const Bitstream& bitstream = **result;

  // The clock's own answers for the two zoned locations, which the bitstream must hold.
  const auto one = clock_location(kProfileC1541, kProfileC1541.read_channel, {1, 1}, kRotation, track1);
  const auto eighteen = clock_location(kProfileC1541, kProfileC1541.read_channel, {18, 1}, kRotation, {});
  // Both the outer result and the inner optional must be present, since a missing zone would leave
  // the inner one empty.
  ASSERT_TRUE(one && *one && eighteen && *eighteen);

  // Only two rows, because the unzoned location produces no report row.
  ASSERT_EQ(bitstream.report.size(), 2u);
  const BitstreamLocationRow& row = bitstream.report[0];
  EXPECT_EQ(row.position_numerator, 1u);
  EXPECT_EQ(row.zone, 0u);
  EXPECT_EQ(row.cell_numerator, 52u);
  EXPECT_EQ(row.cells, (*one)->cells.size());
  EXPECT_EQ(row.one_bits, (*one)->ones);
  EXPECT_EQ(row.resolved_bits, (*one)->resolved_pulses);
  // Each cell is either recorded straight from a pulse or resolved by the strength rule, so the
  // two counts add up to the cell total.
  EXPECT_EQ(row.recorded_bits + row.resolved_bits, row.cells);
  EXPECT_EQ(row.wrap_slack, (*one)->wrap_slack);
  EXPECT_EQ(bitstream.report[1].zone, 1u);
  EXPECT_EQ(bitstream.report[1].cells, kRotation / 56);
  // Track 18 has no pulses, so all 57,142 cells are zero and form one run.
  EXPECT_EQ(bitstream.report[1].longest_zero_run, kRotation / 56);

  ASSERT_EQ(bitstream.layer.location_count(), 2u);
  EXPECT_EQ(all_cells(bitstream, bitstream.layer.locations()[0]), (*one)->cells);
  EXPECT_EQ(all_cells(bitstream, bitstream.layer.locations()[1]), (*eighteen)->cells);
  EXPECT_EQ(bitstream.layer.locations()[0].provenance.statements,
            std::vector<std::string>{"clocked from the medium's own pulses at the zone 0 cell of 52/1 reference cycles"});

  // Strictly between 0 and 40, so the resolution rule both detected and dropped some weak pulses
  // and each of the two pulse losses is exercised.
  const std::uint64_t weak_detected = (*one)->resolved_pulses;
  EXPECT_GT(weak_detected, 0u);
  EXPECT_LT(weak_detected, 40u);
  const LossAccount expected = {
      {"medium-fact", "facts the medium states about a location that a clocked bit sequence has no place for", 3},
      {"never-triggering-pulse",
       "pulses the medium states never trigger, which the channel does not detect and no cell records",
       1 + 40 - weak_detected},
      {"unexpressed-pulse-strength",
       "pulses the medium states do not read the same every time, resolved to a definite bit by the declared rule; a "
       "cell reads one or zero and carries no strength of its own",
       weak_detected},
      {"unzoned-location", "locations the family's density map does not cover, which no declared rate reaches", 1},
  };
  EXPECT_EQ(bitstream.loss, expected);

  // The channel's own statements come first, followed by one line that names the medium's declared
  // statement.
  std::vector<std::string> statements = channel_statements(kProfileC1541, kProfileC1541.read_channel);
  statements.push_back("the medium beneath it: decoded for a test");
  EXPECT_EQ(bitstream.provenance, statements);
  EXPECT_EQ(bitstream.layer.provenance().statements, statements);
  EXPECT_EQ(bitstream.profile, &kProfileC1541);
  EXPECT_EQ(bitstream.profile_name, "Commodore 1541");
  EXPECT_EQ(bitstream.cycles_per_rotation, kRotation);
  EXPECT_EQ(bitstream.reference_clock_hz, 16'000'000u);

  // Track 18's facts: the clock's long run, then the carried statement and the carried seam;
  // a carried fact keeps neither the medium's payload nor its provenance.
  std::vector<std::uint8_t> chunk = {0x01, 0x03, 0x02, 0x00};
  // The run length, 57,142, matches the report's longest_zero_run.
  put_varint(chunk, kRotation / 56);
  put_provenance_record(chunk, said(kC1541, "a run of " + std::to_string(kRotation / 56) +
                                                " cells without a transition, where the family's encoding admits 2"));
  chunk.push_back(0x01);
  put_provenance_record(chunk, said(kC1541, "carried from the medium"));
  chunk.push_back(0x00);
  put_varint(chunk, 777);
  put_provenance_record(chunk, said(kC1541, "carried from the medium as the angle it is; it frames nothing"));
  EXPECT_EQ(*bitstream.layer.read_backing(LocationSectionKey{at(18), 2, 0}), chunk);
}

// All three cases are refused with the same error name, the profile's, even when the medium
// belongs to another family.
TEST(MaterializeBitstream, AMediumWithNothingToClockIsRefused) {
  struct Case {
    const char* name;
    FluxMedium medium;
    const DriveProfile* profile;
    const char* reason;
  };
  Case cases[] = {
      {"every location unzoned", medium_of({{at(35, 2), {}, {}}, {at(36), {}, {}}}), &kProfileC1541,
       "no location of the medium was clocked, so there is no bitstream to hold"},
      {"no location", medium_of({}), &kProfileC1541,
       "no location of the medium was clocked, so there is no bitstream to hold"},
      {"another family", medium_of({{at(1, 1, "heath-h17-1-soft"), {}, {}}}, "heath-h17-1-soft"), &kProfileC1541,
       "the medium is addressed by the profile 'heath-h17-1-soft' and this presentation is declared by 'c1541'; a "
       "drive reads the family it is"},
  };
  for (Case& c : cases) {
    // Labels any failure with the case's name, since the loop shares one set of assertions.
    SCOPED_TRACE(c.name);
    const auto refused = materialize_bitstream(c.medium, *c.profile, c.profile->read_channel, 1 << 20);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "c1541");
    EXPECT_EQ(refused.error().reason, c.reason);
  }
}

TEST(MaterializeBitstream, TheSameMediumClocksTheSameBitsEveryTime) {
  std::vector<Pulse> pulses;
  // Strengths cycle 1, 2, 0, and the last pulse falls at 2,991,000, inside one 3,200,000-cycle
  // rotation.
  for (std::uint64_t i = 1; i <= 3000; ++i) pulses.push_back({i * 997, static_cast<std::uint32_t>(i % 3), std::nullopt});
  const FluxMedium medium = medium_of({{at(7), pulses, {}}, {at(31), pulses, {}}});
  const auto first = materialize_bitstream(medium, kProfileC1541, kProfileC1541.read_channel, 1 << 20);
  // The same medium is clocked again under a 64-byte bound instead of 1 MiB, so any difference in
  // the cells or the loss would come from the bound alone.
  const auto second = materialize_bitstream(medium, kProfileC1541, kProfileC1541.read_channel, 64);
  ASSERT_TRUE(first.has_value() && second.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(all_cells(**first, (*first)->layer.locations()[i]), all_cells(**second, (*second)->layer.locations()[i]));
  }
  EXPECT_EQ((*first)->loss, (*second)->loss);
  // The small bound keeps little resident; the backing is the same size either way.
  EXPECT_LE((*second)->layer.resident_bytes(), 64u + 16'384u);
  EXPECT_EQ((*first)->layer.backing_bytes(), (*second)->layer.backing_bytes());
}

}  // namespace
