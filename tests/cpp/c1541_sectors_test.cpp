// Sector recognition over framed runs built here byte by byte: the pairing of header and data
// blocks, every claim rule with its sentence, the losses and the contested addresses; then the
// read rules of the layer by address.
#include <gtest/gtest.h>

#include <optional>

#include "common/format_text.hpp"
#include "flux/c1541/density_map.hpp"
#include "flux/c1541/sectors.hpp"

using namespace kolvatine;

namespace {

// Bytes holds ints rather than bytes so that this -1, which no byte can take, can stand in a run;
// frame turns it into a record whose outcome is Unresolved instead of a value.
constexpr int kUnresolved = -1;
using Bytes = std::vector<int>;

// An 8-byte header block: the 0x08 marker, the XOR of track, sector and both id bytes, then
// sector, track, id low, id high and two 0x0F bytes. For header(18, 8) the sum is 18 ^ 8 = 0x1A,
// then 0x1A ^ (0x42 ^ 0x41) = 0x19, the value the checksum case below expects the recognizer to
// compute.
Bytes header(int track, int sector, int id_low = 0x42, int id_high = 0x41) {
  return {0x08, track ^ sector ^ id_low ^ id_high, sector, track, id_low, id_high, 0x0F, 0x0F};
}

// Byte i is seed * 31 + i * 7 reduced modulo 256. Each seed gives a distinct 256-byte payload, so
// a test can tell which data block a claim was paired with.
std::vector<std::uint8_t> payload_of(std::uint8_t seed) {
  std::vector<std::uint8_t> out(256);
  for (int i = 0; i < 256; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return out;
}

// A 260-byte data block: the 0x07 marker, the 256 payload bytes, their XOR at index 257, then two
// zero bytes. This length is the one the truncation sentence names.
Bytes data(std::uint8_t seed) {
  Bytes run = {0x07};
  int checksum = 0;
  for (std::uint8_t b : payload_of(seed)) {
    run.push_back(b);
    checksum ^= b;
  }
  // The checksum lands at index 257, which is the byte spoil and the checksum tests alter.
  run.insert(run.end(), {checksum, 0, 0});
  return run;
}

// Returns a copy with one byte replaced. The value may be kUnresolved, which marks that byte as a
// pattern the table does not assign.
Bytes with(Bytes run, std::size_t at, int value) {
  run[at] = value;
  return run;
}

// A data block whose stated checksum is not the one its bytes compute.
Bytes spoil(Bytes run) {
  // XOR with 0xFF always changes the byte, so the stated sum never matches the one the payload
  // computes.
  run[257] ^= 0xFF;
  return run;
}

// Shortens a block so that framing ends inside it. The recognizer then sees a run with fewer bytes
// than the block's fixed length.
Bytes cut(Bytes run, std::size_t length) {
  run.resize(length);
  return run;
}

// The byte records and framing facts of one location, in the form c1541_recognize_location takes
// them.
struct Framed {
  std::vector<ByteRecord> records;
  std::vector<FramingFact> facts;
};

// Each run behind a 40-bit landmark, its bytes ten bits apart; `gaps[i]`, where given, is how
// many bits lie between run i - 1's last byte and run i's landmark (3 otherwise), and `tail`, where
// given, ends the framed circle with an unframed stretch that long after the last run.
Framed frame(const std::vector<Bytes>& runs, const std::vector<std::uint64_t>& gaps = {},
             std::optional<std::uint64_t> tail = std::nullopt) {
  // at is a bit position on the location's circle. Each landmark takes 40 bits, each byte 10, and
  // each run ends with 3 trailing bits.
  Framed out;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Bytes& run = runs[i];
    // For i > 0, at already holds the 3 trailing bits of run i - 1, so only gaps[i] - 3 is added.
    // The landmark then starts gaps[i] bits after the end of that run's last byte. For i == 0 the
    // gap is simply the landmark's start. Example: a header at landmark 0 has bytes at 40..110,
    // ending at 120. A gap of 920 puts the next landmark at 1040, which is 1000 bits after the
    // header's first byte.
    if (i < gaps.size()) at += gaps[i] - (i == 0 ? 0 : 3);
    // Every run begins with a landmark fact. That is how the recognizer tells where one run ends
    // and the next opens.
    out.facts.push_back(FramingFact{FramingKind::Landmark, at, 40, {}});
    at += 40;
    for (int b : run) {
      ByteRecord record;
      record.position = at;
      // An unresolved byte has no value, only the Unresolved outcome and pattern 0.
      if (b == kUnresolved) {
        record.outcome = ByteOutcome::Unresolved;
        record.pattern = 0;
      } else {
        record.value = static_cast<std::uint8_t>(b);
      }
      out.records.push_back(record);
      at += 10;
    }
    // A 3-bit gap separates each run's last byte from whatever follows. Without it the next
    // landmark would abut that byte.
    at += 3;
  }
  // The unframed stretch begins at at - 3, right where the last byte's ten bits end, undoing the
  // trailing gap.
  if (tail) out.facts.push_back(FramingFact{FramingKind::Unframed, at - 3, *tail, {}});
  return out;
}

// One expected claim, in the order the recognizer states claims. A null rule means the claim must
// read and carry no refusal. A null refusal leaves the sentence unchecked. payload_seed, when
// given, names the payload the claim must serve.
struct ExpectedClaim {
  int track;
  int sector;
  bool has_data;
  const char* rule;       // null for a readable claim
  const char* refusal;
  std::optional<std::uint8_t> payload_seed = std::nullopt;
};

// runs_without and outside default to zero. They are compared with summary.runs_without_a_record
// and with the count of the "byte-outside-a-record" loss.
struct PairingCase {
  const char* name;
  std::vector<Bytes> runs;
  std::vector<ExpectedClaim> claims;
  std::uint64_t runs_without = 0;
  std::uint64_t outside = 0;
};

class Pairing : public ::testing::TestWithParam<PairingCase> {};

// Every case is recognized at half-track 18/1 with 19 records declared, the sector count of track
// 18.
TEST_P(Pairing, StatesEveryRecordAsAClaim) {
  const PairingCase& c = GetParam();
  const Framed framed = frame(c.runs);
  LossAccount account;
  const RecognizedLocation location =
      c1541_recognize_location(HalfTrackPlace{18, 1, 0}, 19, framed.records, framed.facts, account);
  ASSERT_EQ(location.claims.size(), c.claims.size());
  // Payloads are held only for readable claims, in claim order. This counter is therefore the
  // index of the current claim's payload.
  std::size_t readable = 0;
  for (std::size_t i = 0; i < c.claims.size(); ++i) {
    const SectorClaim& got = location.claims[i];
    const ExpectedClaim& want = c.claims[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(got.track, want.track);
    EXPECT_EQ(got.sector, want.sector);
    EXPECT_EQ(got.has_data, want.has_data);
    EXPECT_EQ(got.readable, want.rule == nullptr);
    EXPECT_EQ(got.rule ? std::string(got.rule) : "", want.rule ? want.rule : "");
    if (!want.rule) EXPECT_FALSE(got.refusal);
    if (want.refusal) EXPECT_EQ(got.refusal.value_or(""), want.refusal);
    if (want.payload_seed) {
      ASSERT_LT(readable, location.payloads.size());
      const std::vector<std::uint8_t> expected = payload_of(*want.payload_seed);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), location.payloads[readable].begin()));
    }
    // A bool adds as 0 or 1, so only readable claims advance the payload index.
    readable += got.readable;
  }
  EXPECT_EQ(location.payloads.size(), readable);
  EXPECT_EQ(location.summary.runs_without_a_record, c.runs_without);
  EXPECT_EQ(location.summary.headers, c.claims.size());
  // The account's first entry is the outside-a-record loss. It is present even where its count is
  // zero, as in the a_header_without_data case.
  ASSERT_FALSE(account.empty());
  EXPECT_EQ(account[0].code, "byte-outside-a-record");
  EXPECT_EQ(account[0].count, c.outside);
}

// The rule codes the recognizer sets on claims it refuses.
const char* const kUnpaired = "record-unpaired";
const char* const kTruncated = "block-truncated";
const char* const kUnresolvedRule = "block-unresolved";
const char* const kChecksum = "block-failed-checksum";

// Worked counts: two leading data blocks with no header before them are 2 runs without a record
// and 2 × 260 = 520 bytes outside one. A 300-byte data run leaves 300 - 260 = 40. In the last case
// the runs {0x55, 0x55}, {unresolved, 0x08} and {0x09} open with no header marker, so 3 runs hold
// 2 + 2 + 1 = 5 bytes outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pairing,
    ::testing::Values(
        // The data block that opens the location belongs to the header that closes it.
        PairingCase{"leading_data_pairs_with_the_last_header",
                    {data(9), header(18, 1), data(1), header(18, 2), data(2), header(18, 3)},
                    {{18, 1, true, nullptr, nullptr, 1}, {18, 2, true, nullptr, nullptr, 2},
                     {18, 3, true, nullptr, nullptr, 9}}},
        PairingCase{"a_header_without_data",
                    {header(18, 1), header(18, 2), data(2)},
                    {{18, 1, false, kUnpaired, "the recording follows this header with no data block"},
                     {18, 2, true, nullptr, nullptr, 2}},
                    0, 0},
        PairingCase{"two_leading_data_blocks",
                    {data(7), data(8), header(18, 4), data(4)},
                    {{18, 4, true, nullptr, nullptr, 4}},
                    2, 520},
        PairingCase{"two_headers_for_one_data_block",
                    {header(18, 5), header(18, 6), data(6)},
                    {{18, 5, false, kUnpaired, "the recording follows this header with no data block"},
                     {18, 6, true, nullptr, nullptr, 6}}},
        PairingCase{"a_header_of_six_bytes",
                    {cut(header(18, 7, 0x31, 0x32), 6), data(7)},
                    {{18, 7, true, kTruncated, "framing ends before the 8-byte header block does"}}},
        PairingCase{"a_header_failing_its_checksum",
                    {with(header(18, 8), 1, 0x55), data(8)},
                    {{18, 8, true, kChecksum, "the header states the checksum 0x55 and its own bytes compute 0x19"}}},
        PairingCase{"an_unresolved_header_byte",
                    {with(header(18, 9), 6, kUnresolved), data(9)},
                    {{18, 9, true, kUnresolvedRule,
                      "1 byte(s) of the header hold a pattern the family's table does not assign"}}},
        PairingCase{"an_unresolved_data_byte",
                    {header(18, 10), with(with(data(10), 17, kUnresolved), 90, kUnresolved)},
                    {{18, 10, true, kUnresolvedRule,
                      "2 byte(s) of the data block hold a pattern the family's table does not assign"}}},
        PairingCase{"a_data_block_failing_its_checksum",
                    {header(18, 11), spoil(data(11))},
                    {{18, 11, true, kChecksum, nullptr}}},
        PairingCase{"a_truncated_data_block",
                    {header(18, 12), cut(data(12), 200)},
                    {{18, 12, true, kTruncated, "framing ends before the 260-byte data block does"}}},
        PairingCase{"a_data_run_of_300_bytes",
                    {header(18, 13), [] {
                       // A valid data block followed by 40 bytes of 0x55 in the same run. The
                       // block still reads, and the extra bytes count as outside a record.
                       Bytes run = data(13);
                       run.resize(300, 0x55);
                       return run;
                     }()},
                    {{18, 13, true, nullptr, nullptr, 13}},
                    0, 40},
        PairingCase{"runs_opening_with_other_bytes",
                    {Bytes{0x55, 0x55}, Bytes{kUnresolved, 0x08}, header(18, 14), data(14), Bytes{0x09}},
                    {{18, 14, true, nullptr, nullptr, 14}},
                    3, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A data block failing its checksum states both sums in its sentence.
TEST(Pairing, DataChecksumSentenceNamesBothSums) {
  // XOR with 0x5A changes only the stated sum. The computed sum is still the original value, so
  // the sentence must name both in that order.
  Bytes bad = data(11);
  const int stated = bad[257];
  bad[257] = stated ^ 0x5A;
  const Framed framed = frame({header(18, 11), bad});
  LossAccount account;
  const RecognizedLocation location = c1541_recognize_location({18, 1, 0}, 19, framed.records, framed.facts, account);
  ASSERT_EQ(location.claims.size(), 1u);
  const SectorClaim& claim = location.claims[0];
  // computed stays the original checksum because the payload bytes are untouched.
  EXPECT_EQ(claim.data_checksum_computed, stated);
  EXPECT_EQ(claim.data_checksum_stated, stated ^ 0x5A);
  EXPECT_EQ(*claim.refusal, format_text("the data block states the checksum {:#04x} and its own bytes compute {:#04x}",
                                        stated ^ 0x5A, stated));
  EXPECT_EQ(location.summary.failed_checksum, 1u);
}

// The cut leaves marker, checksum, sector, track and both id bytes. The two missing 0x0F bytes
// count as unresolved, and the present checksum still equals the XOR of track, sector and ids.
TEST(Pairing, ASixByteHeaderKeepsWhatIsPresent) {
  const Framed framed = frame({cut(header(18, 7, 0x31, 0x32), 6), data(7)});
  LossAccount account;
  const RecognizedLocation location = c1541_recognize_location({18, 1, 0}, 19, framed.records, framed.facts, account);
  ASSERT_EQ(location.claims.size(), 1u);
  const SectorClaim& claim = location.claims[0];
  EXPECT_EQ(claim.id_low, 0x31);
  EXPECT_EQ(claim.id_high, 0x32);
  EXPECT_EQ(claim.unresolved_bytes, 2u);
  EXPECT_EQ(claim.header_checksum_stated, claim.header_checksum_computed);
}

// Header and data bytes stand ten bits apart like one run. The only thing that splits them is a
// landmark ending where the data opens, and the test expects one readable claim from that split.
TEST(Pairing, FramingBreaksARunAtALandmarkEnd) {
  // Header and data back to back, ten bits apart, but a landmark ends where the data opens.
  Framed framed = frame({header(18, 3)});
  // The position the data block's first byte takes: one byte step after the header's last byte.
  const std::uint64_t next = framed.records.back().position + 10;
  framed.facts.push_back(FramingFact{FramingKind::Landmark, next - 40, 40, {}});
  std::uint64_t at = next;
  for (int b : data(3)) {
    ByteRecord record;
    record.position = at;
    record.value = static_cast<std::uint8_t>(b);
    framed.records.push_back(record);
    at += 10;
  }
  LossAccount account;
  const RecognizedLocation location = c1541_recognize_location({18, 1, 0}, 19, framed.records, framed.facts, account);
  ASSERT_EQ(location.claims.size(), 1u);
  EXPECT_TRUE(location.claims[0].readable);
}

// A data block pairs with the header before it only when its landmark begins within 1,000 bits
// of the header's first byte, also where the location's last header meets the block that opens it.
TEST(Pairing, ADataBlockPairsOnlyWithinTheDrivesReach) {
  // paired states whether the last header, sector 1, must claim the data block in its case.
  struct Case {
    const char* name;
    std::vector<Bytes> runs;
    std::vector<std::uint64_t> gaps;
    std::optional<std::uint64_t> tail;
    bool paired;
  };
  // The header's 8 bytes are 80 bits, so a gap of 920 puts the data block's landmark at 1,000.
  const std::vector<Case> cases = {
      {"at_the_reach", {header(18, 1), data(1)}, {0, 920}, std::nullopt, true},
      {"past_the_reach", {header(18, 1), data(1)}, {0, 921}, std::nullopt, false},
      // Leading block, landmark at 5; the circle closes `tail` bits after the last header's bytes.
      {"round_the_circle_at_the_reach", {data(1), header(18, 2), data(2), header(18, 1)}, {5}, 920, true},
      {"round_the_circle_past_the_reach", {data(1), header(18, 2), data(2), header(18, 1)}, {5}, 921, false},
  };
  // Each case frames its own circle and recognizes it at 18/1, independent of the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed framed = frame(c.runs, c.gaps, c.tail);
    LossAccount account;
    const RecognizedLocation location =
        c1541_recognize_location({18, 1, 0}, 19, framed.records, framed.facts, account);
    // In both layouts the sector-1 header is the last claim.
    const SectorClaim& claim = location.claims.back();
    EXPECT_EQ(claim.sector, 1);
    EXPECT_EQ(claim.has_data, c.paired);
    EXPECT_EQ(claim.readable, c.paired);
    EXPECT_EQ(claim.rule ? std::string(claim.rule) : "", c.paired ? "" : "record-unpaired");
    if (c.paired) {
      ASSERT_FALSE(location.payloads.empty());
      const std::vector<std::uint8_t> expected = payload_of(1);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), location.payloads.back().begin()));
    } else {
      EXPECT_EQ(claim.refusal.value_or(""), "the recording follows this header with no data block");
      // The block beyond the reach is one no header of the location claims.
      EXPECT_EQ(location.summary.runs_without_a_record, 1u);
    }
  }
}

// A header is served for the address it states only when it was read within half a track of
// that track: at it, or at a half-track beside it.
TEST(Pairing, AHeaderReadFarFromTheTrackItStatesIsNotServed) {
  // place is the half-track read at and stated the track the header names. From these cases,
  // served holds where the two lie at most half a track apart: 37/2 = 18.5 and 73/4 = 18.25 serve
  // track 18, while 75/4 = 18.75 and 19 do not.
  struct Case {
    HalfTrackPlace place;
    int stated;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{{18, 1, 0}, 18, true},
                                         {{37, 2, 0}, 18, true},
                                         {{35, 2, 0}, 18, true},
                                         {{73, 4, 0}, 18, true},
                                         {{75, 4, 0}, 18, false},
                                         {{19, 1, 0}, 18, false},
                                         {{7, 2, 0}, 6, false},
                                         {{3, 1, 0}, 6, false},
                                         {{1, 1, 0}, 0, false},
                                         {{35, 1, 0}, 36, false},
                                         {{71, 2, 0}, 36, true}}) {
    // Names the case by its place and stated track, so a failing row can be identified.
    SCOPED_TRACE(c1541_place_text(c.place.numerator, c.place.denominator) + " stating " + std::to_string(c.stated));
    // Every header states sector 10 and is paired with data(10), so only the place decides whether
    // it is served.
    const Framed framed = frame({header(c.stated, 10), data(10)});
    LossAccount account;
    const RecognizedLocation location = c1541_recognize_location(c.place, 19, framed.records, framed.facts, account);
    ASSERT_EQ(location.claims.size(), 1u);
    const SectorClaim& claim = location.claims[0];
    EXPECT_TRUE(claim.has_data);
    EXPECT_EQ(claim.readable, c.served);
    // An unserved claim still has its data block but yields no payload.
    EXPECT_EQ(location.payloads.size(), c.served ? 1u : 0u);
    if (!c.served) {
      EXPECT_EQ(std::string(claim.rule), "address-off-track");
      EXPECT_EQ(claim.refusal.value_or(""),
                format_text("the header states track {} and was read at {}, more than half a track from it; a drive "
                            "stepped to track {} does not read what is recorded there",
                            c.stated, c1541_place_text(c.place.numerator, c.place.denominator), c.stated));
    }
  }
}

// From these cases the map gives 21 sectors on tracks 1..17, 19 on 18..24, 18 on 25..30 and 17 on
// 31..35. Tracks 0 and 36 lie outside it.
TEST(Declaration, FollowsTheDensityMap) {
  struct Case {
    int track, sector;
    bool within;
  };
  for (const Case& c : std::vector<Case>{{1, 20, true}, {1, 21, false}, {17, 20, true}, {18, 18, true},
                                         {18, 19, false}, {24, 18, true}, {25, 17, true}, {25, 18, false},
                                         {31, 16, true}, {35, 17, false}, {0, 0, false}, {36, 0, false}})
    EXPECT_EQ(c1541_within_declaration(c.track, c.sector), c.within) << c.track << "/" << c.sector;
}

// ---- the layer: losses, contested addresses and reads ----

struct Layer {
  // Each location's place with the runs framed there, added to the builder in this order.
  std::vector<std::pair<HalfTrackPlace, std::vector<Bytes>>> locations;
};

// Builds a layer over an empty string span with payloads in memory. Only whole-track places get a
// declared sector count; half-tracks pass none.
Result<std::shared_ptr<C1541Sectors>> build(const Layer& layer) {
  C1541SectorsBuilder builder{std::span<const std::string>(), std::make_unique<C1541MemoryPayloadSink>()};
  for (const auto& [place, runs] : layer.locations) {
    const Framed framed = frame(runs);
    const std::optional<std::uint32_t> declared =
        place.denominator == 1 ? std::optional<std::uint32_t>(c1541_track_sectors(place.numerator)) : std::nullopt;
    KV_CHECK(builder.add_location(place, declared, framed.records, framed.facts));
  }
  return std::move(builder).finish(0);
}

// Returns 0 when the account holds no loss of that code.
std::uint64_t loss_count(const LossAccount& account, std::string_view code) {
  for (const DeclaredLoss& loss : account)
    if (loss.code == code) return loss.count;
  return 0;
}

// Half-track 18 holds five headers. 18/20 meets another header, so it is the one unpaired claim.
// Off-track are 0/0 and 36/1 read at 18, plus the two headers read at 19: 4 in all. Outside the
// declaration are 18/19, 18/20, 0/0 and 36/1: 4 in all. The truncated block sits under an
// off-track header, and no truncation loss is declared.
TEST(Layer, DeclaresRuleLossesAndContestedAddresses) {
  Result<std::shared_ptr<C1541Sectors>> sectors =
      build({{{{18, 1, 0}, {header(18, 0), data(1), header(18, 19), data(2), header(18, 20), header(0, 0), data(3),
                            header(36, 1), data(4)}},
              {{37, 2, 0}, {header(18, 0), data(6), header(18, 1), spoil(data(2))}},
              {{19, 1, 0}, {header(18, 0), data(5), header(18, 1), cut(data(2), 9)}}}});
  ASSERT_TRUE(sectors);
  const SectorReport& report = (*sectors)->inspect();
  EXPECT_EQ(report.claims.size(), 9u);
  // Track 19 lies a whole track from track 18, so what it states of track 18 is not served.
  EXPECT_EQ(report.contested, (std::vector<ContestedAddress>{{18, 0, 2}}));
  EXPECT_EQ(loss_count(report.declared_loss, "record-unpaired"), 1u);
  EXPECT_EQ(loss_count(report.declared_loss, "block-failed-checksum"), 1u);
  EXPECT_EQ(loss_count(report.declared_loss, "block-truncated"), 0u);
  EXPECT_EQ(loss_count(report.declared_loss, "address-off-track"), 4u);
  EXPECT_EQ(loss_count(report.declared_loss, "address-outside-declaration"), 4u);
  EXPECT_TRUE(std::is_sorted(report.declared_loss.begin(), report.declared_loss.end(),
                             [](const DeclaredLoss& a, const DeclaredLoss& b) { return a.code < b.code; }));
  ASSERT_EQ(report.locations.size(), 3u);
  EXPECT_EQ(report.locations[0].records_declared, 19u);
  EXPECT_EQ(report.locations[0].headers, 5u);
  EXPECT_EQ(report.locations[0].records, 4u);
  EXPECT_EQ(report.locations[0].readable, 2u);
  EXPECT_EQ(report.locations[1].failed_checksum, 1u);
  EXPECT_EQ(report.locations[2].readable, 0u);
  const SectorClaim& far = report.claims[7];
  EXPECT_EQ(std::pair(far.track, far.sector), std::pair(std::uint8_t{18}, std::uint8_t{0}));
  EXPECT_TRUE(far.has_data);
  EXPECT_EQ(far.refusal.value_or(""),
            "the header states track 18 and was read at half-track 19, more than half a track from it; a drive "
            "stepped to track 18 does not read what is recorded there");

  // Two readable claims of 18/0, one of them holding other bytes.
  Result<std::vector<std::uint8_t>> disagreed = (*sectors)->read_sector(18, 0);
  // The two served claims of 18/0 carry data(1) and data(6). Their payloads differ, so the read
  // refuses instead of choosing one.
  ASSERT_FALSE(disagreed);
  EXPECT_EQ(disagreed.error().rule, std::string_view("address-disagrees"));
  EXPECT_EQ(disagreed.error().category, ErrorCategory::Unavailable);
  EXPECT_EQ(disagreed.error().reason,
            "track 18 sector 0 is recorded readably at half-track 18, half-track 37/2 and they do not hold the same "
            "bytes; which one the disk means is not something this evidence answers");
  // Track 0 and track 36 are stated only far from where they were read: refused by that rule.
  for (const auto& [track, sector] : {std::pair(0, 0), std::pair(36, 1)}) {
    // Each read is refused by the rule of its off-track claims; the reason is only checked for the
    // half-track phrase.
    Result<std::vector<std::uint8_t>> far_read = (*sectors)->read_sector(track, sector);
    ASSERT_FALSE(far_read);
    EXPECT_EQ(far_read.error().rule, std::string_view("address-not-readable"));
    EXPECT_NE(far_read.error().reason.find("more than half a track from it"), std::string::npos);
  }
}

// Neither run opens with a header marker, so finish refuses to build any layer.
TEST(Layer, RefusesABytestreamWithoutAnyHeader) {
  Result<std::shared_ptr<C1541Sectors>> sectors = build({{{{1, 1, 0}, {data(1), Bytes{0x55}}}}});
  ASSERT_FALSE(sectors);
  EXPECT_EQ(sectors.error().rule, std::string_view("no-record-recognized"));
  EXPECT_EQ(sectors.error().name, "c1541");
  EXPECT_EQ(sectors.error().reason,
            "no run of this bytestream opens with a byte the family's record grammar names, so there is no sector "
            "layer to hold");
}

// seed set means the read must answer with that payload. Otherwise rule, category and reason
// describe the refusal, with category defaulting to InvalidImage.
struct ReadCase {
  const char* name;
  Layer layer;
  int track, sector;
  // An answer (the payload seed), or a refusal.
  std::optional<std::uint8_t> seed;
  const char* rule = nullptr;
  ErrorCategory category = ErrorCategory::InvalidImage;
  const char* reason = nullptr;
};

class Reads : public ::testing::TestWithParam<ReadCase> {};

// Every case builds its own layer, which must succeed before the read is tested.
TEST_P(Reads, AnswerOnlyWhereTheRecordingIsUnambiguous) {
  const ReadCase& c = GetParam();
  Result<std::shared_ptr<C1541Sectors>> sectors = build(c.layer);
  ASSERT_TRUE(sectors) << display_error(sectors.error());
  Result<std::vector<std::uint8_t>> read =
      (*sectors)->read_sector(static_cast<std::uint8_t>(c.track), static_cast<std::uint8_t>(c.sector));
  if (c.seed) {
    ASSERT_TRUE(read) << display_error(read.error());
    EXPECT_EQ(*read, payload_of(*c.seed));
    return;
  }
  ASSERT_FALSE(read);
  // Whatever the rule, the variant is InvalidImage and the error is named "c1541".
  EXPECT_EQ(read.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(read.error().name, "c1541");
  EXPECT_EQ(read.error().rule, std::string_view(c.rule));
  EXPECT_EQ(read.error().category, c.category);
  EXPECT_EQ(read.error().reason, c.reason);
}

// In three_unreadable_claims the refusal quotes only the first claim's sentence, though it counts
// all 3 places. In a_header_cut_short_states_track_zero only marker and checksum remain, so the
// address reads as track 0 sector 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reads,
    ::testing::Values(
        ReadCase{"two_equal_claims", {{{{18, 1, 0}, {header(18, 0), data(4)}}, {{37, 2, 0}, {header(18, 0), data(4)}}}},
                 18, 0, 4},
        ReadCase{"two_claims_one_byte_apart",
                 {{{{18, 1, 0}, {header(18, 0), data(4)}},
                   {{37, 2, 0}, {header(18, 0), [] {
                                   // Flipping bit 0 of byte 100, a payload byte, and of the
                                   // checksum keeps the block's sum valid. Both claims stay
                                   // readable yet differ in one byte.
                                   Bytes run = data(4);
                                   run[100] ^= 1;
                                   run[257] ^= 1;
                                   return run;
                                 }()}}}},
                 18, 0, std::nullopt, "address-disagrees", ErrorCategory::Unavailable,
                 "track 18 sector 0 is recorded readably at half-track 18, half-track 37/2 and they do not hold the "
                 "same bytes; which one the disk means is not something this evidence answers"},
        ReadCase{"a_readable_and_an_unreadable_claim",
                 {{{{18, 1, 0}, {header(18, 1), spoil(data(6))}}, {{37, 2, 0}, {header(18, 1), data(6)}}}},
                 18, 1, 6},
        ReadCase{"three_unreadable_claims",
                 {{{{18, 1, 0}, {header(18, 1), header(18, 1), cut(data(6), 3), header(18, 1)}}}},
                 18, 1, std::nullopt, "address-not-readable", ErrorCategory::Unavailable,
                 "the recording states track 18 sector 1 at 3 place(s) and no claim of it reads: the recording follows "
                 "this header with no data block"},
        ReadCase{"no_track_40", {{{{18, 1, 0}, {header(18, 1), data(6)}}}}, 40, 0, std::nullopt, "no-such-address",
                 ErrorCategory::NotFound,
                 "no record of this recording states track 40 sector 0; the family declares no track 40 at all: its "
                 "density map stops short of it"},
        ReadCase{"no_sector_30_on_track_20", {{{{18, 1, 0}, {header(18, 1), data(6)}}}}, 20, 30, std::nullopt,
                 "no-such-address", ErrorCategory::NotFound,
                 "no record of this recording states track 20 sector 30; the family declares 19 sectors on track 20, "
                 "numbered from zero"},
        // A header cut before its sector and track bytes states track 0 sector 0.
        ReadCase{"a_header_cut_short_states_track_zero", {{{{18, 1, 0}, {cut(header(18, 1), 2), data(6)}}}}, 0, 0,
                 std::nullopt, "address-not-readable", ErrorCategory::Unavailable,
                 "the recording states track 0 sector 0 at 1 place(s) and no claim of it reads: framing ends before "
                 "the 8-byte header block does"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole half-track is named by its numerator alone; any other denominator is written as
// numerator/denominator.
TEST(Reads, NameAClaimsPlace) {
  SectorClaim claim;
  claim.half_track_numerator = 36;
  claim.half_track_denominator = 1;
  EXPECT_EQ(c1541_claim_place(claim), "half-track 36");
  claim.half_track_numerator = 71;
  claim.half_track_denominator = 2;
  EXPECT_EQ(c1541_claim_place(claim), "half-track 71/2");
}

// Equal names pass. A different first name gives the family sentence, and a different second name
// gives the profile sentence.
TEST(Reads, ARefusalOfTheBytestreamsFamily) {
  EXPECT_TRUE(c1541_check_bytestream_family("c1541", "c1541"));
  Status other = c1541_check_bytestream_family("pc-5.25-hd", "c1541");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().reason,
            "the bytestream was resolved for the family 'pc-5.25-hd' and these are the                  'c1541' "
            "record grammar's sectors; a recording states its records in the                  terms its own family "
            "declares");
  Status stated = c1541_check_bytestream_family("c1541", "heath-h17-1-soft");
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error().reason,
            "the bytestream is addressed by the profile 'heath-h17-1-soft' and this grammar is declared by 'c1541'; a "
            "recording is read by the family it is");
}

}  // namespace
