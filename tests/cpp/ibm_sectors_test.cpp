// Records recognized from tracks the test encoder wrote: addresses, both checks of each field,
// the pairing of id and data fields through the marks, and the read refusals.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/ibm/presentation.hpp"
#include "flux/ibm/sectors.hpp"
#include "ibm_test_track.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::TestSector;
using kvtest::TrackCells;

namespace {

// One location handed to the recognizer: `number` becomes its location number, `side` its surface
// (which may be absent), and `cells` the raw clock-and-data cells from the test encoder.
struct Track {
  std::uint64_t number = 0;
  std::optional<std::uint64_t> side = 0;
  std::vector<std::uint8_t> cells;
};

// Maps "pc" to "pc-3.5-hd" and every other name, including the "fm" the tests use, to
// "heath-h17-1-soft". Each track is framed from cell 0 under that profile's encoding and added in
// order with a third address field of 1. `finish` consumes the recognizer, so it is called once,
// after every location has been added.
IbmSectors recognize(const std::string& profile, const std::vector<Track>& tracks) {
  auto recognizer = begin_ibm_recognition(profile == "pc" ? "pc-3.5-hd" : "heath-h17-1-soft");
  EXPECT_TRUE(recognizer);
  for (const Track& t : tracks) {
    const IbmFramedLocation f = frame_ibm_location(*ibm_encoding_of(profile == "pc" ? "pc-3.5-hd" : "heath-h17-1-soft"),
                                                   t.cells, 0);
    recognizer->add_location({t.side, t.number, 1}, f.bytes, f.facts);
  }
  return std::move(*recognizer).finish();
}

// The first cell of the framed byte at `index` of an MFM location.
std::uint64_t cell_of_byte(const std::vector<std::uint8_t>& cells, std::uint64_t index) {
  // Frames the whole location again on every call and returns one byte's position. `at` throws
  // when the index is past the last framed byte, so callers must name a byte the location holds.
  return frame_ibm_location(ibm_mfm_encoding(), cells, 0).bytes.at(index).position;
}

// The data length is 128 << code, with the code capped at 7: code 2 gives 512 bytes, and codes 7
// and 9 both give 16384. The seed c*1000 + h*100 + r (3105 for cylinder 3, head 1, sector 5) gives
// each address in these tests its own bytes, so a record served under the wrong address would not
// compare equal.
TestSector sector(std::uint8_t c, std::uint8_t h, std::uint8_t r, std::uint8_t code = 2) {
  TestSector s{c, h, r, code};
  s.data = kvtest::random_bytes(std::size_t{128} << std::min<int>(code, 7), c * 1000u + h * 100u + r);
  return s;
}

// The refusal of an address whose answering claim does not read.
std::string not_readable(std::uint8_t c, std::uint8_t h, std::uint8_t r, const IbmSectorClaim& claim) {
  // Rebuilds the exact refusal text from the claim's own four checks. `{:#06x}` pads each check to
  // four hex digits after the 0x, as in 0x00ab. The same text is expected whether the data check
  // failed or no data field was paired.
  return format_text("invalid ibm disk image: cylinder {}, head {}, sector {} is stated and not readable: its id check "
                     "is {:#06x} against {:#06x} computed, and its data check {:#06x} against {:#06x}; nothing is "
                     "repaired and nothing is filled in",
                     c, h, r, claim.header_checksum_stated, claim.header_checksum_computed, claim.data_checksum_stated,
                     claim.data_checksum_computed);
}

// Runs the same nine-sector layout under MFM with size code 2 (512 bytes) and under FM with code 1
// (256 bytes), and expects one claim per id field, in track order.
TEST(IbmSectorsTest, EveryRecordOfAWholeTrackReadsBackInBothEncodings) {
  for (const bool mfm : {true, false}) {
    std::vector<TestSector> sectors;
    for (std::uint8_t r = 1; r <= 9; ++r) sectors.push_back(sector(3, 1, r, mfm ? 2 : 1));
    const IbmSectors layer = recognize(mfm ? "pc" : "fm", {{3, 1, kvtest::encode_test_track(mfm, sectors)}});
    ASSERT_EQ(layer.claim_count(), 9u) << mfm;
    for (std::size_t i = 0; i < 9; ++i) {
      const IbmSectorClaim& c = layer.claims()[i];
      EXPECT_EQ(c.surface, std::optional<std::uint64_t>(1));
      EXPECT_EQ(c.location, 3u);
      EXPECT_EQ(c.sector, i + 1);
      EXPECT_TRUE(c.readable);
      EXPECT_FALSE(c.data_deleted);
      // The stated id check must equal the encoder's independent CRC over mark 0xFE and the four
      // id bytes. The computed data check must equal the CRC over mark 0xFB and the payload.
      EXPECT_EQ(c.header_checksum_stated, kvtest::test_field_crc(mfm, 0xFE, {3, 1, c.sector, c.size_code}));
      EXPECT_EQ(c.data_checksum_computed, kvtest::test_field_crc(mfm, 0xFB, sectors[i].data));
      // Each data field lies after its own id field on the track.
      EXPECT_GT(c.data_at_byte, c.at_byte);
      auto read = ibm_read_sector(layer, 3, 1, c.sector);
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, sectors[i].data);
    }
    EXPECT_TRUE(layer.declared_loss().empty());
    EXPECT_EQ(layer.evidence()[0],
              std::string("9 record(s) recognized under ") + (mfm ? "IBM System 34 modified frequency modulation"
                                                                  : "IBM System 3740 frequency modulation") +
                  ", framed at the marks the layer below located rather than at bytes that merely read like them");
  }
}

// Reads a clean recording first, to learn where sector 2's data field starts and what its stated
// check is, then flips one cell and reads the track again.
TEST(IbmSectorsTest, ACorruptedDataByteIsKeptWithBothChecksAndRefused) {
  std::vector<TestSector> sectors = {sector(0, 0, 1), sector(0, 0, 2)};
  std::vector<std::uint8_t> cells = kvtest::encode_test_track(true, sectors);
  const IbmSectors clean = recognize("pc", {{0, 0, cells}});
  const IbmSectorClaim good = clean.claims()[1];
  // Flip a data cell of sector 2's 100th data byte.
  const std::size_t at = cell_of_byte(cells, good.data_at_byte + 1 + 100) + 7;
  cells[at] ^= 1;
  const IbmSectors layer = recognize("pc", {{0, 0, cells}});
  ASSERT_EQ(layer.claim_count(), 2u);
  const IbmSectorClaim& bad = layer.claims()[1];
  EXPECT_FALSE(bad.readable);
  EXPECT_TRUE(bad.has_data);
  // Only a body cell changed, so the stated check is the one the clean read saw, while the
  // recomputed check disagrees with it.
  EXPECT_EQ(bad.data_checksum_stated, good.data_checksum_stated);
  EXPECT_NE(bad.data_checksum_computed, bad.data_checksum_stated);
  auto read = ibm_read_sector(layer, 0, 0, 2);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().category, ErrorCategory::Unavailable);
  // The id field is untouched, so the refusal rests on the data check alone.
  EXPECT_EQ(bad.header_checksum_computed, bad.header_checksum_stated);
  EXPECT_EQ(display_error(read.error()), not_readable(0, 0, 2, bad));
  // The damage stays inside its own record: sector 1 still reads.
  EXPECT_TRUE(ibm_read_sector(layer, 0, 0, 1));
  ASSERT_EQ(layer.declared_loss().size(), 1u);
  EXPECT_EQ(layer.declared_loss()[0].code, "unreadable-record");

  // An address that no id field states is NotFound, which is distinct from the Unavailable of an
  // address that is stated but unreadable.
  auto missing = ibm_read_sector(layer, 0, 0, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(display_error(missing.error()),
            "invalid ibm disk image: no record of this recording states cylinder 0, head 0, sector 3");
}

TEST(IbmSectorsTest, FieldsPairOnlyThroughTheNextOpener) {
  // MFM: a fourth A1 before the id mark opens a field of value A1, so the id field is not one.
  TrackCells four(true);
  // Twelve sync zeros are followed by four clock-suppressed A1s. After three of them the fourth is
  // taken as the field's value, so 0xFE is only body and no id field opens. No claim may result.
  four.bytes(12, 0x00);
  for (int i = 0; i < 4; ++i) four.mark(0xA1);
  four.byte(0xFE);
  four.bytes(6, 0x01);
  EXPECT_EQ(recognize("pc", {{0, 0, four.cells()}}).claim_count(), 0u);

  // FM: an id field followed by another id field holds no data and is unpaired.
  TestSector lone = sector(0, 0, 1, 0);
  // Code 0 gives 128 bytes. With `no_data` the encoder writes this id field and its gap but no
  // data field, so the next opener after it is sector 2's id mark.
  lone.no_data = true;
  const IbmSectors fm = recognize("fm", {{0, 0, kvtest::encode_test_track(false, {lone, sector(0, 0, 2, 0)})}});
  ASSERT_EQ(fm.claim_count(), 2u);
  EXPECT_FALSE(fm.claims()[0].has_data);
  // An unpaired claim keeps its data offset and both data checks at zero and has an empty payload.
  EXPECT_EQ(fm.claims()[0].data_at_byte, 0u);
  EXPECT_EQ(fm.claims()[0].data_checksum_stated, 0u);
  EXPECT_EQ(fm.claims()[0].data_checksum_computed, 0u);
  EXPECT_FALSE(fm.claims()[0].readable);
  EXPECT_TRUE(fm.claims()[1].readable);
  EXPECT_EQ(fm.payload(0).size(), 0u);
  EXPECT_EQ(fm.payload(1).size(), 128u);
  // The unpaired record is counted twice: once as unpaired, with a count of 1, and once as
  // unreadable.
  ASSERT_EQ(fm.declared_loss().size(), 2u);
  EXPECT_EQ(fm.declared_loss()[0], (DeclaredLoss{"unpaired-record",
                                                 "id fields the recording does not follow with a data field, which "
                                                 "hold no data and say so",
                                                 1}));
  EXPECT_EQ(fm.declared_loss()[1].code, "unreadable-record");
}

// The data field's first sync byte (MFM's first A1, FM's mark) at a distance from the id field's
// check, and marks lost: an id field holds the next data field only within the controllers' reach.
struct ReachCase {
  // Becomes the test's name through the instantiation's name generator.
  const char* name;
  bool mfm;
  std::size_t first_sync_after_check;  // bytes between the id's last check byte and the data's first mark
  // Writes sector 1's data mark as a plain byte, so its data field never opens.
  bool lost_data_mark;
  // Writes sector 2's id mark as a plain byte, so sector 2 is never claimed.
  bool lost_next_id_mark;
  // Whether sector 1's id field is expected to hold the data field.
  bool paired;
};

class IbmReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(IbmReach, AnIdFieldHoldsOnlyTheDataFieldWithinReach) {
  const ReachCase& c = GetParam();
  // The distance counts the gap bytes plus the sync zeros, so the gap is what remains. MFM 34 − 12
  // gives the default 22 and MFM 44 gives 32; FM 28 − 6 gives 22 and FM 31 gives 25.
  const std::size_t sync_zeros = c.mfm ? 12 : 6;
  TestSector first = sector(2, 0, 1, 1);
  first.id_gap = c.first_sync_after_check - sync_zeros;
  first.lost_data_mark = c.lost_data_mark;
  TestSector second = sector(2, 0, 2, 1);
  second.lost_id_mark = c.lost_next_id_mark;
  const IbmSectors layer = recognize(c.mfm ? "pc" : "fm", {{2, 0, kvtest::encode_test_track(c.mfm, {first, second})}});
  // Claim 0 is sector 1's id field in every case here, since it is written first and its id mark
  // is never lost.
  const IbmSectorClaim& claim = layer.claims().at(0);
  EXPECT_EQ(claim.sector, 1);
  EXPECT_EQ(claim.has_data, c.paired);
  // A paired field here always carries a correct check, so pairing and readability go together.
  EXPECT_EQ(claim.readable, c.paired);
  auto read = ibm_read_sector(layer, 2, 0, 1);
  if (c.paired) {
    ASSERT_TRUE(read) << display_error(read.error());
    EXPECT_EQ(*read, first.data);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(display_error(read.error()), not_readable(2, 0, 1, claim));
    // Losses are compared in order as (code, count) pairs: one unpaired record, then the same
    // record again as unreadable. The list is the same when sector 2's id mark is also lost.
    std::vector<std::pair<std::string, std::uint64_t>> losses;
    for (const DeclaredLoss& loss : layer.declared_loss()) losses.emplace_back(loss.code, loss.count);
    EXPECT_EQ(losses, (std::vector<std::pair<std::string, std::uint64_t>>{{"unpaired-record", 1},
                                                                           {"unreadable-record", 1}}));
  }
  // The second record reads whenever its own id field stands.
  EXPECT_EQ(ibm_read_sector(layer, 2, 0, 2).has_value(), !c.lost_next_id_mark);
}

// The reach ends at 43 bytes in MFM and at 30 in FM; one byte farther and the id field holds no
// data. The generator turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    IbmSectorsTest, IbmReach,
    ::testing::Values(ReachCase{"mfm_usual_gap", true, 34, false, false, true},
                      ReachCase{"mfm_at_the_reach", true, 43, false, false, true},
                      ReachCase{"mfm_past_the_reach", true, 44, false, false, false},
                      ReachCase{"mfm_data_mark_lost", true, 34, true, false, false},
                      ReachCase{"mfm_data_mark_and_next_id_mark_lost", true, 34, true, true, false},
                      ReachCase{"fm_usual_gap", false, 28, false, false, true},
                      ReachCase{"fm_at_the_reach", false, 30, false, false, true},
                      ReachCase{"fm_past_the_reach", false, 31, false, false, false},
                      ReachCase{"fm_data_mark_lost", false, 28, true, false, false},
                      ReachCase{"fm_data_mark_and_next_id_mark_lost", false, 28, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Code 9 lies above the largest code and reads as 16384 bytes, the same as code 7, which matches
// the helper's cap so that the data check agrees.
TEST(IbmSectorsTest, DataFieldSizesFollowTheCode) {
  struct Case {
    std::uint8_t code;
    std::size_t bytes;
  };
  for (const Case c : {Case{0, 128}, Case{3, 1024}, Case{7, 16384}, Case{9, 16384}}) {
    TestSector s = sector(1, 0, 1, c.code);
    const IbmSectors layer = recognize("pc", {{1, 0, kvtest::encode_test_track(true, {s})}});
    ASSERT_EQ(layer.claim_count(), 1u);
    EXPECT_TRUE(layer.claims()[0].readable) << int(c.code);
    EXPECT_EQ(layer.payload(0).size(), c.bytes);
  }
}

// Truncating the cells inside the data field leaves an id field whose data field opened but never
// ended. It counts only as unreadable, not as unpaired.
TEST(IbmSectorsTest, AFieldCutShortHasNoDataButIsNotUnpaired) {
  TestSector s = sector(0, 0, 1);
  std::vector<std::uint8_t> cells = kvtest::encode_test_track(true, {s});
  const IbmSectors whole = recognize("pc", {{0, 0, cells}});
  // End the location in the middle of the data field.
  cells.resize(cell_of_byte(cells, whole.claims()[0].data_at_byte + 200));
  const IbmSectors cut = recognize("pc", {{0, 0, cells}});
  ASSERT_EQ(cut.claim_count(), 1u);
  EXPECT_FALSE(cut.claims()[0].has_data);
  ASSERT_EQ(cut.declared_loss().size(), 1u);
  EXPECT_EQ(cut.declared_loss()[0].code, "unreadable-record");
}

// A data field under mark 0xF8 still reads and serves its bytes. The claim flags the deletion, and
// it is counted as a declared loss rather than refused.
TEST(IbmSectorsTest, DeletedDataIsServedAndCounted) {
  TestSector s = sector(0, 0, 1);
  s.deleted = true;
  const IbmSectors layer = recognize("pc", {{0, 0, kvtest::encode_test_track(true, {s})}});
  ASSERT_EQ(layer.claim_count(), 1u);
  EXPECT_TRUE(layer.claims()[0].data_deleted);
  EXPECT_TRUE(layer.claims()[0].readable);
  EXPECT_EQ(*ibm_read_sector(layer, 0, 0, 1), s.data);
  ASSERT_EQ(layer.declared_loss().size(), 1u);
  EXPECT_EQ(layer.declared_loss()[0].code, "deleted-data-mark");
}

// When an address is stated more than once, reads are answered by the first claim whose id check
// holds, even if its data check fails and a later record would read.
TEST(IbmSectorsTest, TheFirstClaimOfAnAddressWithASoundIdDecides) {
  // A sound id with a bad data check decides even though a later record of the address reads.
  TestSector bad_data = sector(0, 0, 1);
  // The encoder XORs the data check with 0x5A5A, so the stated and computed checks always differ.
  bad_data.bad_data_crc = true;
  const IbmSectors first_decides =
      recognize("pc", {{0, 0, kvtest::encode_test_track(true, {bad_data, sector(0, 0, 1)})}});
  ASSERT_EQ(first_decides.claim_count(), 2u);
  EXPECT_TRUE(first_decides.claims()[1].readable);
  auto refused = ibm_read_sector(first_decides, 0, 0, 1);
  ASSERT_FALSE(refused);
  const IbmSectorClaim& first = first_decides.claims()[0];
  EXPECT_NE(first.data_checksum_stated, first.data_checksum_computed);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unavailable);
  EXPECT_EQ(display_error(refused.error()), not_readable(0, 0, 1, first));

  // An id whose check fails vouches for no address: the sound record after it answers, and an
  // address only damaged ids state is refused with the first of them's checks.
  TestSector bad_id = sector(0, 0, 1), also_bad = sector(0, 0, 2), later_bad = sector(0, 0, 2);
  // The track holds, in order, bad sector 1, bad sector 2, good sector 1 and bad sector 2. Sector
  // 1 passes over the damaged id and reads `good`. Sector 2 has only damaged ids and is refused
  // with the checks of claims[1], the first of them, not those of claims[3].
  bad_id.bad_id_crc = also_bad.bad_id_crc = later_bad.bad_id_crc = true;
  const TestSector good = sector(0, 0, 1);
  const IbmSectors layer =
      recognize("pc", {{0, 0, kvtest::encode_test_track(true, {bad_id, also_bad, good, later_bad})}});
  // Ids whose checks fail are still listed as claims.
  ASSERT_EQ(layer.claim_count(), 4u);
  auto read = ibm_read_sector(layer, 0, 0, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, good.data);
  auto damaged = ibm_read_sector(layer, 0, 0, 2);
  ASSERT_FALSE(damaged);
  const IbmSectorClaim& stated = layer.claims()[1];
  EXPECT_NE(stated.header_checksum_stated, stated.header_checksum_computed);
  EXPECT_EQ(display_error(damaged.error()), not_readable(0, 0, 2, stated));
}

TEST(IbmSectorsTest, ALocationWithoutMarksStatesNothing) {
  // 5000 cells of ones hold no mark, and the second location has no cells and no side. Neither
  // adds a claim or a loss, but each gets its own evidence line.
  const IbmSectors layer = recognize("pc", {{0, 0, std::vector<std::uint8_t>(5000, 1)}, {1, std::nullopt, {}}});
  EXPECT_EQ(layer.claim_count(), 0u);
  EXPECT_TRUE(layer.declared_loss().empty());
  ASSERT_EQ(layer.evidence().size(), 2u);
  EXPECT_EQ(layer.evidence()[0].rfind("0 record(s) recognized under", 0), 0u);
  const IbmSectorReport report = inspect(layer);
  // The report names the profile `recognize` chose for "pc" and its MFM encoding.
  EXPECT_EQ(report.profile_id, "pc-3.5-hd");
  EXPECT_EQ(report.encoding_id, "ibm-mfm");
}

TEST(IbmSectorsTest, ClaimsBetweenTracksStateLocationZero) {
  auto recognizer = begin_ibm_recognition("pc-3.5-hd");
  const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), kvtest::encode_test_track(true, {sector(5, 0, 1)}), 0);
  // Location 11 is added with third field 2 and no side. The claim's location comes back as 0 and
  // its surface as empty, while its cylinder, 5, is read from the id field.
  recognizer->add_location({std::nullopt, 11, 2}, f.bytes, f.facts);
  const IbmSectors layer = std::move(*recognizer).finish();
  ASSERT_EQ(layer.claim_count(), 1u);
  EXPECT_EQ(layer.claims()[0].location, 0u);
  EXPECT_EQ(layer.claims()[0].surface, std::nullopt);
  EXPECT_EQ(layer.claims()[0].cylinder, 5u);
}

TEST(IbmSectorsTest, ProfilesWithoutAnIbmEncodingAreRefused) {
  // The c1541 profile declares no FM or MFM encoding, so recognition cannot begin.
  auto refused = begin_ibm_recognition("c1541");
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: this profile enrols the IBM record grammar and declares no FM or MFM encoding "
            "for it to read with");
}

TEST(IbmSectorsTest, FramedBytesAnswerOnlyWholeResolvedSpans) {
  // Four framed bytes given as position, value and resolved; the third byte, value 3, is
  // unresolved.
  const std::vector<IbmFramedByte> bytes = {{0, 1, true}, {16, 2, true}, {32, 3, false}, {48, 4, true}};
  struct Case {
    std::uint64_t offset, length;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // Offsets and lengths count framed bytes, not cells. A span answers only if every byte in it
  // exists and is resolved. A zero length answers empty even at offset 5, past the end, and
  // UINT64_MAX with length 2 must not wrap around into a hit.
  const std::vector<Case> cases = {
      {0, 2, std::vector<std::uint8_t>{1, 2}},
      {3, 1, std::vector<std::uint8_t>{4}},
      {4, 0, std::vector<std::uint8_t>{}},
      {1, 2, std::nullopt},  // an unresolved byte
      {3, 2, std::nullopt},  // past the end
      {5, 0, std::vector<std::uint8_t>{}},
      {UINT64_MAX, 2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(framed_bytes_at(bytes, c.offset, c.length), c.want) << c.offset;
}

}  // namespace
