// The three location layers (flux medium, bitstream, bytestream) over real layer backings: the
// published chunk bytes, the 4,096-record chunk boundary, round trips, and every refusal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/store/section_writer.hpp"
#include "memory_backing_source.hpp"

using namespace kolvatine;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds each of the three layers with its builder over a fresh in-memory backing, seals it, opens
// the sealed layer over a source made from that backing, and then compares read-backs, summaries
// and raw section bytes against fixed expectations. The helpers build locations, provenance and
// backings. RawSections reads sections straight from a finished backing by key, so stored bytes
// the layer API does not expose can be pinned. Order matters: a sealed layer that has not been
// opened refuses reads that must fetch a section. Refusals are checked by exact reason text, so
// any change of wording in a layer fails here.
constexpr const char* kC1541 = "c1541";
// Rotation length in cycles, shared by the medium frame and the bitstream builders; pulses and
// seams must lie strictly below it, so cycle 3199999 is accepted and 3200000 is refused in
// RefusalsOfTheBuilder.
constexpr std::uint64_t kRotation = 3'200'000;

// Builds the position as given, without reducing it, so at(4, 2) and at(2) differ until a builder
// normalizes them; a denominator of 0 yields the "no position" that several refusal cases rely on.
Location at(std::uint64_t numerator, std::uint64_t denominator = 1, std::optional<std::uint64_t> side = std::nullopt,
            const char* family = kC1541) {
  return Location{family, SourcePosition{numerator, denominator}, side};
}

// One statement under the given namespace id; the begin calls refuse a declaring provenance with
// no statements, as the Refusals tests show.
Provenance said(const char* id, std::string statement) { return Provenance{id, {std::move(statement)}}; }

// Non-fatal EXPECT is used because gtest's ASSERT macros return void and cannot sit in a function
// that returns a value.
LayerBacking fresh_backing() {
  auto backing = create_layer_backing();
  EXPECT_TRUE(backing.has_value());
  return std::move(*backing);
}

// The raw sections of a finished backing, read past the layer.
class RawSections {
 public:
  // known_ is declared before reader_, so it is initialized first and the reader receives a filled
  // array; swapping the two member declarations would hand the reader an unset array. The reader
  // is told of the c1541 namespace only.
  explicit RawSections(const FinishedBacking& finished)
      : reader_(backing_source(finished.backing), finished.length, known_, 1 << 20) {}
  // Kind 0 holds a location's header (the empty-location tests compare it with provenance bytes)
  // and kind 1 holds record chunks numbered from 0. A missing section records a failure with the
  // store's error text and returns empty bytes, so the caller's comparison fails instead of
  // dereferencing an error.
  Bytes section(const Location& location, std::uint8_t kind, std::uint64_t chunk) {
    auto bytes = reader_.read_section(LocationSectionKey{location, kind, chunk});
    EXPECT_TRUE(bytes.has_value()) << display_error(bytes.error());
    return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
  }
  // Presence check that records no failure, used to show that a section was never written.
  bool has(const Location& location, std::uint8_t kind, std::uint64_t chunk) {
    return reader_.read_section(LocationSectionKey{location, kind, chunk}).has_value();
  }

 private:
  // The one namespace id handed to reader_; it must stay declared above reader_.
  const char* known_[1] = {kC1541};
  LocationSectionReader reader_;
};

// Serializes provenance through the writer's own routine, so header expectations follow its
// encoding rather than restating it.
Bytes provenance_bytes(const Provenance& provenance) {
  Bytes out;
  put_provenance_record(out, provenance);
  return out;
}

// a is taken by value, so the caller's vector is untouched and the copy is extended and returned.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Flux medium --------------------------------------------------------------------------

FluxMediumDeclaration c1541_declaration() {
  // The frame carries its own provenance under "p64" and the rotation kRotation; the policy
  // provenance under c1541 must hold a statement, since clearing it makes begin refuse (see
  // RefusalsOfTheBuilder).
  return FluxMediumDeclaration{RotationalFrame{said("p64", "the container's own datum"), 16'000'000, 1, kRotation},
                               said(kC1541, "decoded for a test"), kC1541, "flexible-5.25-soft", 2};
}

// Every medium test starts from this declaration over its own empty backing.
FluxMediumBuilder medium_builder() {
  auto builder = FluxMediumBuilder::begin(c1541_declaration(), fresh_backing());
  EXPECT_TRUE(builder.has_value());
  return std::move(*builder);
}

// Sealing hands back both the medium and its finished backing; the medium is opened over a source
// built from that backing before it is returned, because reads on an unopened medium are refused.
// keep, when given, receives the backing for raw inspection.
FluxMedium seal_and_open(FluxMediumBuilder&& builder, FinishedBacking* keep = nullptr) {
  auto sealed = FluxMedium::seal(std::move(builder));
  EXPECT_TRUE(sealed.has_value());
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  if (keep) *keep = sealed->backing;
  return std::move(sealed->medium);
}

TEST(FluxMediumLayer, PulseChunksHaveTheirPublishedBytesAndReadBack) {
  FluxMediumBuilder builder = medium_builder();
  // Cycles strictly increase and stay below kRotation, as the builder requires; only the middle
  // pulse carries a seed.
  const std::vector<Pulse> pulses = {{100, 2, std::nullopt}, {300, 1, 7}, {16000, 2, std::nullopt}};
  // Locations go in ascending key order (18 before 19), since the store refuses a section that
  // does not sort after the one before it.
  ASSERT_TRUE(builder.add_location(at(18), pulses, {}, said(kC1541, "three pulses")).has_value());
  ASSERT_TRUE(builder.add_location(at(19), {}, {}, said(kC1541, "nothing here")).has_value());
  FinishedBacking backing;
  const FluxMedium medium = seal_and_open(std::move(builder), &backing);

  RawSections raw(backing);
  // The exact chunk bytes are pinned, so any change to the pulse encoding must be deliberate and
  // shows up here first.
  EXPECT_EQ(raw.section(at(18), 1, 0), (Bytes{0x01, 0x03, 0x64, 0x02, 0x00, 0xC8, 0x01, 0x01, 0x08, 0xD4, 0x7A, 0x02, 0x00}));
  // An empty location writes only its header.
  EXPECT_EQ(raw.section(at(19), 0, 0),
            concat(Bytes{0x01, 0x00, 0x00, 0x00, 0x00}, provenance_bytes(said(kC1541, "nothing here"))));
  // The empty location has a header but no chunk 0 of kind 1.
  EXPECT_FALSE(raw.has(at(19), 1, 0));

  ASSERT_EQ(medium.locations().size(), 2u);
  EXPECT_EQ(*medium.read_pulses(medium.locations()[0]), pulses);
  // An empty location reads back as empty pulse and fact lists rather than as an error.
  EXPECT_TRUE(medium.read_pulses(medium.locations()[1])->empty());
  EXPECT_TRUE(medium.read_facts(medium.locations()[1])->empty());
}

TEST(FluxMediumLayer, AStrengthSeedOfZeroIsStoredAsOneAndAnAbsentSeedAsZero) {
  FluxMediumBuilder builder = medium_builder();
  // UINT64_MAX - 1 is the largest seed accepted here; UINT64_MAX itself is refused in
  // RefusalsOfTheBuilder as beyond what the wire form can carry.
  const std::vector<Pulse> pulses = {{5, 1, 0}, {6, 1, std::nullopt}, {7, 1, UINT64_MAX - 1}};
  ASSERT_TRUE(builder.add_location(at(1), pulses, {}, said(kC1541, "seeds")).has_value());
  FinishedBacking backing;
  const FluxMedium medium = seal_and_open(std::move(builder), &backing);
  const Bytes chunk = RawSections(backing).section(at(1), 1, 0);
  // Only the leading 8 bytes are pinned, covering the zero and absent seeds; the long third seed
  // is checked through the round trip on the next line.
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 8), (Bytes{0x01, 0x03, 0x05, 0x01, 0x01, 0x01, 0x01, 0x00}));
  EXPECT_EQ(*medium.read_pulses(medium.locations()[0]), pulses);
}

TEST(FluxMediumLayer, FactsOfEveryKindReadBack) {
  FluxMediumBuilder builder = medium_builder();
  std::vector<MediumFact> facts(5);
  for (std::size_t k = 0; k < facts.size(); ++k) {
    // Each index 0 through 4 is used as a fact kind value, one fact per kind.
    facts[k].kind = static_cast<MediumFactKind>(k);
    // Fact k gets k bytes of 0xA0 + k, so fact 0 has an empty payload and each payload is
    // distinct.
    facts[k].payload = Bytes(k, static_cast<std::uint8_t>(0xA0 + k));
    facts[k].provenance = said(kC1541, "fact " + std::to_string(k));
  }
  // The largest cycle still below the rotation.
  facts[2].cycle = kRotation - 1;
  facts[3].location = at(35, 2, 1);
  facts[4].text = "named";
  // Full-width code value, to show that no bits are lost on the round trip.
  facts[4].code = UINT32_MAX;
  ASSERT_TRUE(builder.add_location(at(2), {}, facts, said(kC1541, "facts")).has_value());
  const FluxMedium medium = seal_and_open(std::move(builder));
  const auto read = medium.read_facts(medium.locations()[0]);
  ASSERT_TRUE(read.has_value()) << display_error(read.error());
  ASSERT_EQ(read->size(), facts.size());
  for (std::size_t k = 0; k < facts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*read)[k].kind, facts[k].kind);
    EXPECT_EQ((*read)[k].cycle, facts[k].cycle);
    EXPECT_EQ((*read)[k].location, facts[k].location);
    EXPECT_EQ((*read)[k].text, facts[k].text);
    EXPECT_EQ((*read)[k].code, facts[k].code);
    EXPECT_EQ((*read)[k].payload, facts[k].payload);
    EXPECT_EQ((*read)[k].provenance.statements, facts[k].provenance.statements);
    // The id is a const char*, so STREQ compares contents rather than pointers.
    EXPECT_STREQ((*read)[k].provenance.id, kC1541);
  }
}

TEST(FluxMediumLayer, RefusalsOfTheBuilder) {
  struct Case {
    Location location;
    std::vector<Pulse> pulses;
    std::vector<MediumFact> facts;
    const char* reason;
  };
  // A seam at exactly kRotation, one cycle past the last angle allowed.
  MediumFact late_seam;
  late_seam.kind = MediumFactKind::Seam;
  late_seam.cycle = kRotation;
  MediumFact nowhere;
  nowhere.kind = MediumFactKind::Neighbour;
  // Denominator zero, so the fact names no position and is refused.
  nowhere.location = at(7, 0);
  // Each case is refused on its own; display_error prefixes every reason with "invalid c1541 disk
  // image: ".
  const std::vector<Case> cases = {
      {at(3, 1, std::nullopt, "heath-h17-1-soft"), {}, {},
       "location is addressed by the profile 'heath-h17-1-soft' where this medium's frame is declared by 'c1541'"},
      {at(3), {{kRotation - 1, 2, std::nullopt}, {kRotation, 2, std::nullopt}}, {},
       "pulse 1 at cycle 3200000 is not below the 3200000 cycles of one rotation, so it is not an angle on this "
       "circle"},
      {at(3), {{10, 2, std::nullopt}, {10, 2, std::nullopt}}, {},
       "pulse 1 at cycle 10 does not advance past the preceding cycle 10"},
      {at(3), {{10, 2, UINT64_MAX}}, {},
       "pulse 0 states the strength seed 18446744073709551615, which the medium's wire form cannot carry"},
      {at(3), {}, {late_seam},
       "seam at cycle 3200000 is not below the 3200000 cycles of one rotation, so it is not an angle on this circle"},
      {at(3, 0), {}, {}, "location states the position 3/0, over zero steps, which is no position"},
      {at(3), {}, {MediumFact{}, nowhere}, "fact 1 refers to the position 7/0, over zero steps, which is no position"},
  };
  // One builder serves every case, because a refused add leaves it unchanged: the later at(3)
  // still succeeds as the first accepted location.
  FluxMediumBuilder builder = medium_builder();
  for (const Case& c : cases) {
    const auto refused = builder.add_location(c.location, c.pulses, c.facts, said(kC1541, "refused"));
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(display_error(refused.error()), std::string("invalid c1541 disk image: ") + c.reason);
  }
  // The builder is still usable; a location out of order, or again, is refused by the store.
  ASSERT_TRUE(builder.add_location(at(3), std::vector<Pulse>{{kRotation - 1, 2, std::nullopt}}, {}, said(kC1541, "fine")).has_value());
  // at(3) equals the key just written, and at(5, 2) is 2.5, which sorts before 3, so the store
  // refuses both.
  for (const Location& again : {at(3), at(5, 2)}) {
    const auto refused = builder.add_location(again, {}, {}, said(kC1541, "again"));
    ASSERT_FALSE(refused.has_value());
    // Only .reason is compared, since the store's refusal is checked without the display prefix.
    EXPECT_EQ(refused.error().reason,
              "a section does not sort after the one appended before it, so the backing is not being emitted in key "
              "order");
  }
  // None of the refused adds left anything behind: one location with its one pulse.
  const FluxMedium medium = seal_and_open(std::move(builder));
  ASSERT_EQ(medium.locations().size(), 1u);
  EXPECT_EQ(medium.read_pulses(medium.locations()[0])->size(), 1u);

  FluxMediumDeclaration silent = c1541_declaration();
  // A policy with no statements makes begin refuse instead of falling back to a default.
  silent.policy.statements.clear();
  const auto refused = FluxMediumBuilder::begin(silent, fresh_backing());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason,
            "medium states no policy for the reduction that produced it, and a reduction no policy names is a refusal "
            "rather than a default");
  // A frame of zero rotation cycles is refused at construction, under the family id given, here
  // "mfi".
  const auto zero = new_rotational_frame("mfi", 16'000'000, 1, 0, said("mfi", "index"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(display_error(zero.error()),
            "invalid mfi disk image: frame declares a rotation of zero cycles, which states no circle to place an angle "
            "on");
}

// A reader accepts a position only in lowest terms, so the builder keys every location, and
// writes every neighbour fact, in that form: nothing it accepts is refused when read back.
TEST(FluxMediumLayer, PositionsAreKeptInLowestTerms) {
  FluxMediumBuilder builder = medium_builder();
  const std::vector<Pulse> pulses = {{10, 2, std::nullopt}, {20, 2, std::nullopt}};
  MediumFact neighbour;
  neighbour.kind = MediumFactKind::Neighbour;
  // 70/4 on side 1 must come back reduced as 35/2 on side 1.
  neighbour.location = at(70, 4, 1);
  neighbour.provenance = said(kC1541, "the track beside it");
  MediumFact origin = neighbour;
  // 0/9 reduces to 0/1.
  origin.location = at(0, 9);
  ASSERT_TRUE(builder.add_location(at(4, 2), pulses, std::vector<MediumFact>{neighbour, origin}, said(kC1541, "4/2"))
                  .has_value());
  // 6/3 is the location just added, so the store refuses it as out of order.
  const auto again = builder.add_location(at(6, 3), {}, {}, said(kC1541, "6/3"));
  // 6/3 reduces to 2/1, the same key as 4/2, so the store sees an equal key and refuses it.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().reason,
            "a section does not sort after the one appended before it, so the backing is not being emitted in key "
            "order");
  const std::vector<std::uint64_t> cycles = {5, 6, 7};
  // 15/6 reduces to 5/2, which sorts after 2, so it is accepted next.
  ASSERT_TRUE(builder.add_definite_location(at(15, 6), cycles, 2, said(kC1541, "15/6")).has_value());
  // Both terms lie near the top of 64 bits and reduce to 3/1, which sorts after 5/2.
  ASSERT_TRUE(builder.add_location(at(0xC000000000000000, 0x4000000000000000), {}, {}, said(kC1541, "3·2^62/2^62"))
                  .has_value());
  FinishedBacking backing;
  const FluxMedium medium = seal_and_open(std::move(builder), &backing);

  // Locations keep the order they were added in, which is also ascending reduced position: 2, 5/2,
  // 3.
  ASSERT_EQ(medium.locations().size(), 3u);
  EXPECT_EQ(medium.locations()[0].location, at(2));
  EXPECT_EQ(medium.locations()[1].location, at(5, 2));
  EXPECT_EQ(medium.locations()[2].location, at(3));
  RawSections raw(backing);
  // Raw sections are keyed by the reduced form, so a reader asking for 2/1 finds them.
  EXPECT_TRUE(raw.has(at(2), 1, 0));
  EXPECT_TRUE(raw.has(at(5, 2), 1, 0));
  const auto read = medium.read_pulses(medium.locations()[0]);
  ASSERT_TRUE(read.has_value()) << display_error(read.error());
  EXPECT_EQ(*read, pulses);
  const auto definite = medium.read_pulses(medium.locations()[1]);
  ASSERT_TRUE(definite.has_value()) << display_error(definite.error());
  // Only the count is compared for the definite location: three cycles give three pulses.
  EXPECT_EQ(definite->size(), cycles.size());
  const auto facts = medium.read_facts(medium.locations()[0]);
  ASSERT_TRUE(facts.has_value()) << display_error(facts.error());
  ASSERT_EQ(facts->size(), 2u);
  EXPECT_EQ((*facts)[0].location, at(35, 2, 1));
  EXPECT_EQ((*facts)[1].location, at(0, 1));
}

TEST(FluxMediumLayer, ReadsNeedAnOpenedMediumAndAFactsOwnNamespace) {
  FluxMediumBuilder builder = medium_builder();
  MediumFact foreign;
  // The builder accepts a fact under a foreign namespace; the refusal comes only when that fact is
  // read.
  foreign.provenance = said("kryoflux", "someone else's");
  ASSERT_TRUE(builder.add_location(at(4), std::vector<Pulse>{{1, 2, std::nullopt}}, std::vector<MediumFact>{foreign}, said(kC1541, "one")).has_value());
  auto sealed = FluxMedium::seal(std::move(builder));
  ASSERT_TRUE(sealed.has_value());
  // Before open, pulse reads fail with the no-backing reason.
  const auto unopened = sealed->medium.read_pulses(sealed->medium.locations()[0]);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().reason,
            "medium has no backing to read its pulses from, so nothing was ever written for it to serve");
  // backing_bytes reports 0 until open and then the finished backing's length.
  EXPECT_EQ(sealed->medium.backing_bytes(), 0u);
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  EXPECT_EQ(sealed->medium.backing_bytes(), sealed->backing.length);
  const auto facts = sealed->medium.read_facts(sealed->medium.locations()[0]);
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error().reason,
            "backing states the provenance namespace kryoflux, which this reader cannot place, so the backing is not "
            "the one this layer wrote");
}

// --- The 4,096-record chunk boundary, for every layer ---------------------------------------

TEST(LayerChunks, FourThousandNinetySixRecordsMakeOneChunkAndOneMoreMakesTwo) {
  // 4096 records fill exactly one chunk and 4097 spill a single record into a second; both counts
  // go through all three layers.
  for (const std::size_t count : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(count);
    const std::uint64_t chunks = count == 4096 ? 1 : 2;

    FluxMediumBuilder medium = medium_builder();
    std::vector<Pulse> pulses;
    // Cycles 100 + 7i reach at most 100 + 7·4096 = 28772, well below kRotation.
    for (std::size_t i = 0; i < count; ++i) pulses.push_back({100 + 7 * i, 2, std::nullopt});
    ASSERT_TRUE(medium.add_location(at(1), pulses, {}, said(kC1541, "many")).has_value());
    FinishedBacking medium_backing;
    const FluxMedium sealed_medium = seal_and_open(std::move(medium), &medium_backing);
    EXPECT_EQ(sealed_medium.locations()[0].pulse_chunks, chunks);
    EXPECT_EQ(*sealed_medium.read_pulses(sealed_medium.locations()[0]), pulses);

    auto bits = BitstreamBuilder::begin(kC1541, 16'000'000, kRotation, said(kC1541, "clocked"), fresh_backing());
    ASSERT_TRUE(bits.has_value());
    std::vector<Cell> cells;
    // Positions are 52·(i+1), one cell of 52 cycles apart, reaching 52·4097 = 213044; the bit
    // alternates 0 and 1.
    for (std::size_t i = 0; i < count; ++i) cells.push_back({52 * (i + 1), 0, static_cast<std::uint8_t>(i % 2), CellKind::Recorded});
    // The 52 and 1 give the cell length as 52/1 cycles, and the following 0 is the wrap slack
    // (compare the summary test, where 7 is read back as wrap_slack).
    ASSERT_TRUE(bits->add_location(at(1), 0, 52, 1, 0, cells, {}, said(kC1541, "cells")).has_value());
    auto sealed_bits = BitstreamLayer::seal(std::move(*bits));
    ASSERT_TRUE(sealed_bits.has_value());
    sealed_bits->layer.open(backing_source(sealed_bits->backing.backing), sealed_bits->backing.length, 1 << 20);
    EXPECT_EQ(sealed_bits->layer.locations()[0].cell_chunks, chunks);

    auto bytes = BytestreamBuilder::begin(kC1541, "c1541-gcr", said(kC1541, "framed"), fresh_backing());
    ASSERT_TRUE(bytes.has_value());
    std::vector<ByteRecord> records;
    // The value is i truncated to a byte; positions are 10i.
    for (std::size_t i = 0; i < count; ++i) records.push_back({ByteOutcome::Byte, static_cast<std::uint8_t>(i), 0, 10 * i});
    ASSERT_TRUE(bytes->add_location(at(1), records, {}, said(kC1541, "bytes")).has_value());
    auto sealed_bytes = BytestreamLayer::seal(std::move(*bytes));
    ASSERT_TRUE(sealed_bytes.has_value());
    sealed_bytes->layer.open(backing_source(sealed_bytes->backing.backing), sealed_bytes->backing.length, 1 << 20);
    EXPECT_EQ(sealed_bytes->layer.locations()[0].byte_chunks, chunks);
    EXPECT_EQ(*sealed_bytes->layer.byte_records(sealed_bytes->layer.locations()[0]), records);

    // Each layer's chunks decode alone: the last chunk starts its deltas afresh.
    std::vector<Cell> read_cells;
    // Chunks are read one at a time and concatenated, which only matches the cells if each chunk
    // decodes without its predecessor.
    for (std::uint64_t c = 0; c < chunks; ++c) {
      const auto chunk = sealed_bits->layer.read_cell_chunk(at(1), c);
      ASSERT_TRUE(chunk.has_value());
      read_cells.insert(read_cells.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(read_cells, cells);
    RawSections raw_medium(medium_backing);
    RawSections raw_bits(sealed_bits->backing);
    RawSections raw_bytes(sealed_bytes->backing);
    if (count == 4097) {
      Bytes lone_pulse = {0x01, 0x01};
      // The lone pulse in chunk 1 carries its full cycle, 28772, encoded as a varint, not a delta
      // from the record before it, which shows the delta restarts at each chunk.
      put_varint(lone_pulse, pulses.back().cycle);
      lone_pulse.insert(lone_pulse.end(), {0x02, 0x00});
      EXPECT_EQ(raw_medium.section(at(1), 1, 1), lone_pulse);
      Bytes lone_cell = {0x01, 0x01};
      // Likewise the lone cell carries its absolute position, 213044.
      put_varint(lone_cell, cells.back().position);
      lone_cell.push_back(0x00);
      EXPECT_EQ(raw_bits.section(at(1), 1, 1), lone_cell);
      Bytes lone_byte = {0x01, 0x01};
      // And the lone byte record its absolute position, 40960.
      put_varint(lone_byte, records.back().position);
      lone_byte.insert(lone_byte.end(), {0x00, 0x00});
      EXPECT_EQ(raw_bytes.section(at(1), 1, 1), lone_byte);
    }
    // No layer writes a chunk at index `chunks`, one past the last.
    for (RawSections* raw : {&raw_medium, &raw_bits, &raw_bytes}) EXPECT_FALSE(raw->has(at(1), 1, chunks));
    // Reading the chunk past the last is the store's refusal.
    const auto past = sealed_bits->layer.read_cell_chunk(at(1), chunks);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().reason, "backing holds no section under the address asked for");
  }
}

// --- Bitstream -------------------------------------------------------------------------------

TEST(BitstreamLayer, CellChunksHaveTheirPublishedBytesAndTheSummaryCounts) {
  auto builder = BitstreamBuilder::begin(kC1541, 16'000'000, kRotation, said(kC1541, "clocked"), fresh_backing());
  ASSERT_TRUE(builder.has_value());
  // Bit values 1, 0, 1 give the one_bits count of 2; the last cell is Seeded.
  const std::vector<Cell> cells = {{10, 0, 1, CellKind::Recorded}, {14, 0, 0, CellKind::Recorded},
                                   {18, 0x1541, 1, CellKind::Seeded}};
  const std::vector<BitstreamFact> facts = {{BitstreamFactKind::ShortCell, 1, 0, said(kC1541, "short")},
                                            {BitstreamFactKind::LongRun, 0, 9, said(kC1541, "long")}};
  ASSERT_TRUE(builder->add_location(at(1), 0, 52, 1, 7, cells, facts, said(kC1541, "loc")).has_value());
  // An empty location is accepted even with a wrap slack of a full rotation.
  ASSERT_TRUE(builder->add_location(at(2), 0, 52, 1, kRotation, {}, {}, said(kC1541, "none")).has_value());
  auto sealed = BitstreamLayer::seal(std::move(*builder));
  ASSERT_TRUE(sealed.has_value());
  RawSections raw(sealed->backing);
  // Exact cell chunk bytes are pinned, as for pulses.
  EXPECT_EQ(raw.section(at(1), 1, 0), (Bytes{0x01, 0x03, 0x0A, 0x01, 0x04, 0x00, 0x04, 0x05, 0xC1, 0x2A}));
  // Summaries are available before open, because they are built when the builder seals rather than
  // read from the backing.
  const CellLocationSummary& first = sealed->layer.locations()[0];
  EXPECT_EQ(first.cells, 3u);
  EXPECT_EQ(first.one_bits, 2u);
  EXPECT_EQ(first.resolved_cells, 1u);
  EXPECT_EQ(first.short_cells, 1u);
  EXPECT_EQ(first.wrap_slack, 7u);
  EXPECT_EQ(sealed->layer.locations()[1].cells, 0u);
  // An empty location has no cell chunks at all.
  EXPECT_EQ(sealed->layer.locations()[1].cell_chunks, 0u);

  // Chunk reads, unlike summaries, need the backing and are refused before open.
  const auto unopened = sealed->layer.read_cell_chunk(at(1), 0);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().reason,
            "bitstream has no backing to read its cells from, so nothing was ever written for it to serve");
  sealed->layer.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  EXPECT_EQ(*sealed->layer.read_cell_chunk(at(1), 0), cells);
  EXPECT_EQ(sealed->layer.location_count(), 2u);
  EXPECT_GT(sealed->layer.resident_bytes(), 0u);
  EXPECT_EQ(sealed->layer.backing_bytes(), sealed->backing.length);
}

TEST(BitstreamLayer, Refusals) {
  // A channel provenance with no statements is refused at begin.
  const auto silent = BitstreamBuilder::begin(kC1541, 16'000'000, kRotation, Provenance{kC1541, {}}, fresh_backing());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().reason,
            "bitstream states no read channel for the presentation that produced it, and a channel no policy names is "
            "a refusal rather than a default");
  // A rotation of zero cycles is refused at begin.
  const auto flat = BitstreamBuilder::begin(kC1541, 16'000'000, 0, said(kC1541, "x"), fresh_backing());
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().reason, "bitstream declares a rotation of zero cycles, which states no circle to clock");

  auto builder = BitstreamBuilder::begin(kC1541, 16'000'000, kRotation, said(kC1541, "clocked"), fresh_backing());
  ASSERT_TRUE(builder.has_value());
  struct Case {
    Location location;
    std::uint64_t num, den;
    std::vector<Cell> cells;
    const char* reason;
  };
  // The cell length must have both a nonzero numerator and a nonzero denominator, and cell
  // positions must strictly increase.
  const std::vector<Case> cases = {
      {at(1, 1, std::nullopt, "pc-3.5-hd"), 52, 1, {},
       "location is addressed by the profile 'pc-3.5-hd' where this bitstream's channel is declared by 'c1541'"},
      {at(1), 1, 0, {}, "location is clocked at a cell of 1/0 cycles, which states no cell"},
      {at(1), 0, 1, {}, "location is clocked at a cell of 0/1 cycles, which states no cell"},
      {at(1), 52, 1, {{52, 0, 0, CellKind::Recorded}, {52, 0, 1, CellKind::Recorded}},
       "cell 1 closes at 52 which does not advance past the preceding 52"},
  };
  // One builder serves every case, since refused adds leave it unchanged.
  for (const Case& c : cases) {
    const auto refused = builder->add_location(c.location, 0, c.num, c.den, 0, c.cells, {}, said(kC1541, "x"));
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(refused.error().reason, c.reason);
  }
  // A cell of a kind this version does not write is stored as flags 06 and refused on reading.
  ASSERT_TRUE(builder->add_location(at(1), 0, 52, 1, 0, std::vector<Cell>{{52, 0, 0, static_cast<CellKind>(3)}}, {},
                                    said(kC1541, "odd"))
                  .has_value());
  // Sealing does not check cell kinds; the unknown kind surfaces only when its chunk is decoded.
  auto sealed = BitstreamLayer::seal(std::move(*builder));
  ASSERT_TRUE(sealed.has_value());
  sealed->layer.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  const auto odd = sealed->layer.read_cell_chunk(at(1), 0);
  ASSERT_FALSE(odd.has_value());
  // display_error adds the family prefix to this decode refusal.
  EXPECT_EQ(display_error(odd.error()),
            "invalid c1541 disk image: cell chunk states the evidence 3, which this version has no reading of");
}

// A backing holding hand-made chunks under the keys a layer's location map names, so the
// layer's decoders meet bytes its writer never produces.
std::unique_ptr<BackingSource> forged(const std::vector<std::pair<LocationSectionKey, Bytes>>& sections,
                                      std::uint64_t& length) {
  // Writes the given payloads under the given keys straight into a backing, bypassing every layer
  // encoder; length receives the finished size for the layer's open call.
  LocationSectionWriter writer(fresh_backing());
  for (const auto& [key, payload] : sections) EXPECT_TRUE(writer.append(key, payload).has_value());
  auto finished = std::move(writer).finish();
  EXPECT_TRUE(finished.has_value());
  length = finished->length;
  return backing_source(finished->backing);
}

TEST(LayerChunks, ForgedChunksAreRefusedByTheirLayersDecoders) {
  struct Case {
    const char* layer;
    Bytes chunk;
    const char* reason;
  };
  // Each forged chunk is stored under at(1), kind 1, chunk 0. The reasons cover three checks: an
  // unknown chunk version, positions that accumulate past one rotation, and a decode that leaves
  // bytes over, which means the chunk does not match the index.
  const std::vector<Case> cases = {
      {"bits", {0x02, 0x00}, "backing states cell chunk version 2, which this build has no reading of"},
      {"bits", {0x01, 0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       "cell chunk accumulates past one rotation"},
      {"bits", {0x01, 0x01, 0x05, 0x00, 0x00}, "cell chunk decodes 1 cells out of 4 of its 5 bytes, so it is not the chunk the index describes"},
      {"bytes", {0x01, 0x01, 0x00, 0x00, 0x80, 0x02}, "byte chunk states a value wider than a byte"},
      {"bytes", {0x01, 0x01, 0x00, 0x02, 0x00}, "byte chunk states an outcome 2, which this version has no reading of"},
      {"bytes", {0x03}, "backing states byte chunk version 3, which this build has no reading of"},
      {"pulses", {0x01, 0x02, 0x05, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x00},
       "pulse chunk accumulates past one rotation"},
      {"pulses", {0x01, 0x01, 0x05, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "pulse chunk states a strength wider than its vocabulary"},
      {"pulses", {0x01, 0x01, 0x05, 0x02, 0x00, 0x00},
       "pulse chunk decodes 1 pulses out of 5 of its 6 bytes, so it is not the chunk the index describes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::uint64_t length = 0;
    std::unique_ptr<BackingSource> source = forged({{LocationSectionKey{at(1), 1, 0}, c.chunk}}, length);
    // A real location is built first so the layer's map names chunk 0 of at(1); the sealed layer
    // is then opened over the forged source instead of its own backing.
    if (std::string(c.layer) == "bits") {
      auto builder = BitstreamBuilder::begin(kC1541, 16'000'000, kRotation, said(kC1541, "x"), fresh_backing());
      ASSERT_TRUE(builder->add_location(at(1), 0, 52, 1, 0, std::vector<Cell>{{52, 0, 0, CellKind::Recorded}}, {},
                                        said(kC1541, "x"))
                      .has_value());
      auto sealed = BitstreamLayer::seal(std::move(*builder));
      sealed->layer.open(std::move(source), length, 1 << 20);
      const auto refused = sealed->layer.read_cell_chunk(at(1), 0);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().reason, c.reason);
    } else if (std::string(c.layer) == "bytes") {
      auto builder = BytestreamBuilder::begin(kC1541, "c1541-gcr", said(kC1541, "x"), fresh_backing());
      // One default record, because a location with no records has no chunk to decode.
      ASSERT_TRUE(builder->add_location(at(1), std::vector<ByteRecord>{{}}, {}, said(kC1541, "x")).has_value());
      auto sealed = BytestreamLayer::seal(std::move(*builder));
      sealed->layer.open(std::move(source), length, 1 << 20);
      const auto refused = sealed->layer.byte_records(sealed->layer.locations()[0]);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().reason, c.reason);
    } else {
      FluxMediumBuilder builder = medium_builder();
      ASSERT_TRUE(builder.add_location(at(1), std::vector<Pulse>{{1, 2, std::nullopt}}, {}, said(kC1541, "x")).has_value());
      auto sealed = FluxMedium::seal(std::move(builder));
      sealed->medium.open(std::move(source), length, 1 << 20);
      const auto refused = sealed->medium.read_pulses(sealed->medium.locations()[0]);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().reason, c.reason);
    }
  }
}

// --- Bytestream ------------------------------------------------------------------------------

struct BuiltBytestream {
  // Shared so the views returned by bytestream_location can refer to the same Bytestream.
  std::shared_ptr<Bytestream> bytestream;
  FinishedBacking backing;
};

// The same facts are attached to every location given.
BuiltBytestream bytestream_of(const std::vector<std::pair<Location, std::vector<ByteRecord>>>& locations,
                              std::vector<FramingFact> facts = {}) {
  auto builder = BytestreamBuilder::begin(kC1541, "c1541-gcr", said(kC1541, "framed"), fresh_backing());
  EXPECT_TRUE(builder.has_value());
  for (const auto& [location, records] : locations) {
    EXPECT_TRUE(builder->add_location(location, records, facts, said(kC1541, "bytes")).has_value());
  }
  auto sealed = BytestreamLayer::seal(std::move(*builder));
  EXPECT_TRUE(sealed.has_value());
  sealed->layer.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  // The sealed layer is wrapped in a Bytestream with the c1541 profile and one report entry per
  // location, holding the position's numerator.
  auto out = std::make_shared<Bytestream>(Bytestream{std::move(sealed->layer)});
  out->profile_id = kC1541;
  for (const auto& [location, records] : locations) out->report.push_back({location.position.numerator});
  return {out, sealed->backing};
}

TEST(BytestreamLayer, ByteChunksHaveTheirPublishedBytesAndFactsReadBack) {
  // The unresolved record keeps a nonzero third field, 9, so its encoding is visible in the pinned
  // bytes.
  const std::vector<ByteRecord> records = {{ByteOutcome::Byte, 0xA1, 0, 32}, {ByteOutcome::Unresolved, 0, 9, 42}};
  const std::vector<FramingFact> facts = {{FramingKind::Landmark, 0, 12, said(kC1541, "a run")},
                                          {FramingKind::Unframed, 52, 3, said(kC1541, "tail")}};
  // Both locations get the facts; at(2) has no records.
  const BuiltBytestream built = bytestream_of({{at(1), records}, {at(2), {}}}, facts);
  RawSections raw(built.backing);
  // Exact byte chunk bytes are pinned.
  EXPECT_EQ(raw.section(at(1), 1, 0), (Bytes{0x01, 0x02, 0x20, 0x00, 0xA1, 0x01, 0x0A, 0x01, 0x09}));
  const auto& layer = built.bytestream->layer;
  const ByteLocationSummary& first = layer.locations()[0];
  EXPECT_EQ(first.resolved_bytes, 1u);
  EXPECT_EQ(first.unresolved_bytes, 1u);
  // alignments 1 and unframed_bits 3 match the one Landmark fact and the Unframed fact of length
  // 3.
  EXPECT_EQ(first.alignments, 1u);
  EXPECT_EQ(first.unframed_bits, 3u);
  EXPECT_EQ(*layer.byte_records(first), records);
  const auto read_facts = layer.read_fact_chunks(first);
  ASSERT_TRUE(read_facts.has_value());
  ASSERT_EQ(read_facts->size(), 2u);
  EXPECT_EQ((*read_facts)[1].kind, FramingKind::Unframed);
  EXPECT_EQ((*read_facts)[1].at, 52u);
  EXPECT_EQ((*read_facts)[1].length, 3u);
  // Fact provenance statements come back in full from the fact chunks.
  EXPECT_EQ((*read_facts)[1].provenance.statements, std::vector<std::string>{"tail"});
}

TEST(BytestreamLayer, AnEmptyLocationHasOnlyItsHeaderAndNoBytes) {
  const BuiltBytestream built = bytestream_of({{at(1), {}}});
  // The bytestream header has a longer fixed prefix than the medium's, followed by the same
  // provenance encoding.
  EXPECT_EQ(RawSections(built.backing).section(at(1), 0, 0),
            concat(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, provenance_bytes(said(kC1541, "bytes"))));
  const auto view = bytestream_location(*built.bytestream, 1, 1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 0u);
  Bytes none;
  // A zero-length read at offset 0 of an empty track succeeds.
  EXPECT_TRUE(location_bytes_read_at(*view, 0, none).has_value());
  Bytes one(1);
  // A one-byte read needs byte 0, which does not exist, so it is refused.
  const auto refused = location_bytes_read_at(*view, 0, one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason,
            "track 1 holds 0 framed bytes and the read wants 0..1: nothing before the first frame is a byte at all, "
            "and nothing past the circle's last frame is either");
}

TEST(BytestreamLayer, ReadsServeResolvedBytesAndRefuseAnUnresolvedOne) {
  std::vector<ByteRecord> records;
  // Values 0x7E + i at positions 10i, so every byte differs from its neighbours.
  for (std::uint64_t i = 0; i < 10; ++i) records.push_back({ByteOutcome::Byte, static_cast<std::uint8_t>(0x7E + i), 0, 10 * i});
  // Index 6 becomes unresolved, so any read covering offset 6 must be refused.
  records[6] = {ByteOutcome::Unresolved, 0, 0x3FF, 60};
  const BuiltBytestream built = bytestream_of({{at(35, 2), records}, {at(18), records}});
  const auto view = bytestream_location(*built.bytestream, 18, 1);
  ASSERT_TRUE(view.has_value());

  // Offsets 0 through 5 are all resolved, so these six bytes are served.
  Bytes before(6);
  ASSERT_TRUE(location_bytes_read_at(*view, 0, before).has_value());
  EXPECT_EQ(before, (Bytes{0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83}));
  // Offsets 5 through 7 include index 6, so the read is refused, and the error names the whole
  // span 5..8.
  Bytes across(3);
  const auto refused = location_bytes_read_at(*view, 5, across);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: a byte in 5..8 of track 18 holds a pattern the family's table does not assign: "
            "it is stated as unresolved in the stream's account, and serving a value for it would invent one");
  // An offset of UINT64_MAX plus a length of 2 does not fit, so the span check refuses it before
  // any byte is looked at.
  const auto overflow = check_location_bytes_span(*view, UINT64_MAX, 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().reason, "the read's extent does not fit in an offset");

  // Positions compare exactly: the half-track is neither track 17 nor 18, and a track not held
  // is absent.
  const auto half = bytestream_location(*built.bytestream, 35, 2);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->location.location.position, (SourcePosition{35, 2}));
  // The lookup reduces 70/4 to 35/2 and finds the half-track.
  EXPECT_EQ(bytestream_location(*built.bytestream, 70, 4)->location.location.position, (SourcePosition{35, 2}));
  // Track 17 is not held, so the lookup is refused as NotFound rather than served as a blank
  // track.
  const auto missing = bytestream_location(*built.bytestream, 17, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(display_error(missing.error()),
            "this bytestream holds no track 17: the medium beneath it carried 2 locations, and a track it does not "
            "hold is absent rather than blank");
}

TEST(BytestreamLayer, Refusals) {
  // A codec provenance with no statements is refused at begin.
  const auto silent = BytestreamBuilder::begin(kC1541, "c1541-gcr", Provenance{kC1541, {}}, fresh_backing());
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().reason,
            "bytestream states no codec for the presentation that produced it, and a code no policy names is a "
            "refusal rather than a default");
  auto builder = BytestreamBuilder::begin(kC1541, "c1541-gcr", said(kC1541, "framed"), fresh_backing());
  // A location under another family's profile is refused; the builder remains usable, as the next
  // add shows.
  const auto foreign = builder->add_location(at(1, 1, std::nullopt, "pc-5.25-hd"), {}, {}, said(kC1541, "x"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().reason,
            "location is addressed by the profile 'pc-5.25-hd' where this bytestream's codec is declared by 'c1541'");
  ASSERT_TRUE(builder->add_location(at(1), {}, {}, said(kC1541, "x")).has_value());
  auto sealed = BytestreamLayer::seal(std::move(*builder));
  // Byte records for a location with no chunks need no backing, so this unopened read succeeds.
  const auto unopened = sealed->layer.byte_records(sealed->layer.locations()[0]);
  EXPECT_TRUE(unopened.has_value());  // no chunks: nothing to read
  // A direct section read does need the backing and is refused before open.
  const auto unopened_key = sealed->layer.read_backing(LocationSectionKey{at(1), 0, 0});
  ASSERT_FALSE(unopened_key.has_value());
  EXPECT_EQ(unopened_key.error().reason,
            "bytestream has no backing to read its bytes from, so nothing was ever written for it to serve");
}

}  // namespace
