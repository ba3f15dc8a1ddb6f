// Cells to framed bytes: marks found where the encoding's forbidden clock patterns stand, bytes
// framed from each mark to the next, and every cell no byte covers stated as unframed.
#include <gtest/gtest.h>

#include "flux/ibm/presentation.hpp"
#include "ibm_test_track.hpp"

using namespace kolvatine;
using kvtest::TrackCells;

namespace {

// Collects the cell positions of the Landmark facts in the order the facts list them, so a test
// can check where marks were found while ignoring the unframed facts between them.
std::vector<std::uint64_t> landmark_positions(const IbmFramedLocation& f) {
  std::vector<std::uint64_t> out;
  for (const IbmFramingFact& fact : f.facts)
    if (fact.kind == IbmFramingKind::Landmark) out.push_back(fact.at);
  return out;
}

// The lookup matches the exact profile name: the upper-case spelling finds no encoding, just as
// c1541 does. The presentation call turns that absence into a refusal that names the profile.
TEST(IbmEncodingTest, ProfilesChooseTheirEncoding) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"pc-3.5-hd", "ibm-mfm"},        {"pc-5.25-hd", "ibm-mfm"}, {"heath-h17-4-soft", "ibm-mfm"},
      {"heath-h17-1-soft-dd", "ibm-mfm"}, {"heath-h17-1-soft", "ibm-fm"}, {"c1541", ""},
      {"PC-3.5-HD", ""},
  };
  for (const auto& [profile, encoding] : table) {
    const IbmEncoding* e = ibm_encoding_of(profile);
    EXPECT_EQ(e ? std::string(e->id) : std::string(), encoding) << profile;
  }
  auto refused = ibm_presentation_encoding("c1541");
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: this profile enrols the IBM codec and declares no FM or MFM encoding for it to "
            "read with");
}

TEST(IbmPresentationTest, ThreeSyncMarksEachFrameOneByteAndTheLastRunsToTheNextMark) {
  TrackCells t(true);
  t.bytes(4, 0x4E);
  t.bytes(12, 0x00);
  for (int i = 0; i < 3; ++i) t.mark(0xA1);
  t.byte(0xFE);
  t.byte(0x12);
  t.bytes(2, 0x4E);
  t.raw(0x5, 3);  // three stray cells: the tail covers no whole byte
  t.bytes(12, 0x00);
  t.mark(0xA1);
  t.byte(0x34);
  const std::vector<std::uint8_t>& cells = t.cells();
  // Four gap bytes and twelve sync zeroes make sixteen MFM bytes of sixteen cells each, so the
  // first mark starts at cell 256.
  const std::uint64_t first = 16 * 16;
  const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), cells, 0);
  // This counts seven bytes (three marks, FE, 12 and two gap bytes), then the three stray cells,
  // then twelve zeroes: 256 + 112 + 3 + 192 = 563.
  const std::uint64_t second = first + 16 * 7 + 3 + 16 * 12;
  EXPECT_EQ(landmark_positions(f), (std::vector<std::uint64_t>{first, first + 16, first + 32, second}));
  std::vector<std::uint8_t> values;
  for (const IbmFramedByte& b : f.bytes) values.push_back(b.value);
  // The third mark frames on through FE, 12, two gap bytes, the 12 sync zeroes' worth of cells
  // up to where whole bytes stop short of the next mark.
  ASSERT_GE(values.size(), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(values.begin(), values.begin() + 6),
            (std::vector<std::uint8_t>{0xA1, 0xA1, 0xA1, 0xFE, 0x12, 0x4E}));
  EXPECT_EQ(f.bytes[0].position, first);
  // Each mark frames itself as one byte, so FE comes right after the third mark, three bytes or 48
  // cells past the first.
  EXPECT_EQ(f.bytes[3].position, first + 48);
  EXPECT_EQ(f.bytes.back().value, 0x34);
  EXPECT_EQ(f.bytes.back().position, second + 16);
  // The leading span, and the tail of the third mark's run that no whole byte covers.
  ASSERT_EQ(f.facts.front().kind, IbmFramingKind::Unframed);
  EXPECT_EQ(f.facts.front().at, 0u);
  EXPECT_EQ(f.facts.front().length, first);
  // The third mark's run is 563 - 288 = 275 cells. That is seventeen whole bytes with 3 cells left
  // over, and those 3 cells form the tail fact.
  const std::uint64_t run = second - (first + 32);
  // Facts come in position order: the leading span, the three landmarks, then this tail just
  // before the fourth landmark.
  const IbmFramingFact& tail = f.facts[4];
  EXPECT_EQ(tail.kind, IbmFramingKind::Unframed);
  EXPECT_EQ(tail.length, run % 16);
  EXPECT_EQ(tail.at + tail.length, second);
  // The 256 leading cells plus the 3-cell tail give 259.
  EXPECT_EQ(f.unframed_cells, first + run % 16);
  EXPECT_EQ(f.marks, 4u);
  EXPECT_EQ(f.longest_landmark_bits(), 16u);
  EXPECT_EQ(f.statement(), "framed from 4 address mark(s) in the location's " + std::to_string(cells.size()) +
                               " clocked cells");
}

TEST(IbmPresentationTest, MarksCloserThanAByteFrameNothingFromTheFirst) {
  // 0x4489 overlaps itself seven cells on; zero cells around it form no mark of their own.
  std::vector<std::uint8_t> cells(64, 0);
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 16; ++i) cells[at + i] = (0x4489 >> (15 - i)) & 1;
  };
  put(8);
  put(15);
  // The facts expected here are the 8 leading cells, the mark at 8, that mark's 7-cell run (too
  // short for a byte), and the mark at 15.
  const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), cells, 0);
  ASSERT_EQ(landmark_positions(f), (std::vector<std::uint64_t>{8, 15}));
  ASSERT_GE(f.facts.size(), 4u);
  EXPECT_EQ(f.facts[1].kind, IbmFramingKind::Landmark);
  EXPECT_EQ(f.facts[2].kind, IbmFramingKind::Unframed);
  EXPECT_EQ(f.facts[2].at, 8u);
  EXPECT_EQ(f.facts[2].length, 7u);
  EXPECT_STREQ(f.facts[2].sentence, "cells no whole byte covers, stated rather than padded into one");
  ASSERT_FALSE(f.bytes.empty());
  EXPECT_EQ(f.bytes.front().position, 15u);
  // This is 8 leading cells plus that 7-cell run, plus the 49 cells from cell 15 on, which fill
  // three bytes and leave 1: 16 in all.
  EXPECT_EQ(f.unframed_cells, 8u + 7u + (64u - 15u) % 16u);
}

TEST(IbmPresentationTest, EdgesOfALocation) {
  struct Case {
    std::vector<std::uint8_t> cells;
    std::size_t facts;
    std::uint64_t unframed;
  };
  std::vector<std::uint8_t> at_zero;
  for (int i = 0; i < 16; ++i) at_zero.push_back((0x4489 >> (15 - i)) & 1);
  const std::vector<Case> cases = {
      {{}, 1, 0},                                  // no cells: the no-mark fact, length 0
      {std::vector<std::uint8_t>(15, 1), 1, 15},   // too short to hold a mark
      {at_zero, 1, 0},                             // a mark at cell 0: no leading fact
  };
  for (const Case& c : cases) {
    const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), c.cells, 0);
    ASSERT_EQ(f.facts.size(), c.facts);
    EXPECT_EQ(f.unframed_cells, c.unframed);
    // With no mark, the single fact spans every cell, including zero cells for the empty input.
    if (f.marks == 0) {
      EXPECT_EQ(f.facts[0].length, c.cells.size());
      EXPECT_STREQ(f.facts[0].sentence, "this location carries no address mark, so nothing in it is framed");
      EXPECT_EQ(f.longest_landmark_bits(), 0u);
    } else {
      EXPECT_EQ(f.facts[0].kind, IbmFramingKind::Landmark);
      // A mark at cell 0 with nothing after it still frames itself as the location's one byte, and
      // no leading unframed fact comes before it.
      EXPECT_EQ(f.bytes.size(), 1u);
    }
  }
}

TEST(IbmPresentationTest, FmFindsEachMarkInPositionOrder) {
  TrackCells t(false);
  t.bytes(3, 0xFF);
  t.mark(0xFB);
  t.bytes(2, 0x00);
  t.mark(0xFE);
  t.bytes(1, 0xFF);
  t.mark(0xF8);
  t.byte(0x55);
  const IbmFramedLocation f = frame_ibm_location(ibm_fm_encoding(), t.cells(), 0);
  // FM bytes here also take sixteen cells each. Three FF bytes put the first mark at 48, that mark
  // plus two zeroes put the second at 96, and that mark plus one FF put the third at 128.
  EXPECT_EQ(landmark_positions(f), (std::vector<std::uint64_t>{48, 96, 128}));
  std::vector<std::uint8_t> values;
  for (const IbmFramedByte& b : f.bytes) values.push_back(b.value);
  // Each mark's value is framed as a byte in its own right, ahead of the bytes that follow it.
  EXPECT_EQ(values, (std::vector<std::uint8_t>{0xFB, 0x00, 0x00, 0xFE, 0xFF, 0xF8, 0x55}));
}

TEST(IbmPresentationTest, LossesAddUpOverLocations) {
  LossAccount account;
  TrackCells whole(true);
  whole.mark(0xA1);
  whole.byte(0x00);
  const IbmFramedLocation clean = frame_ibm_location(ibm_mfm_encoding(), whole.cells(), 0);
  declare_ibm_framing_loss(account, clean);
  EXPECT_TRUE(account.empty());  // starts on a mark, ends on a whole byte

  // The last argument is counted under resolved-bit-evidence. The 5 given here and the 2 given to
  // the blank location add up to the 7 checked below.
  const IbmFramedLocation resolved = frame_ibm_location(ibm_mfm_encoding(), whole.cells(), 5);
  const IbmFramedLocation blank = frame_ibm_location(ibm_mfm_encoding(), std::vector<std::uint8_t>(40, 0), 2);
  declare_ibm_framing_loss(account, resolved);
  // Forty zero cells hold no mark, so all 40 are counted as unframed. The clean location added
  // nothing to either code, so only two entries exist.
  declare_ibm_framing_loss(account, blank);
  ASSERT_EQ(account.size(), 2u);
  EXPECT_EQ(account[0].code, "resolved-bit-evidence");
  EXPECT_EQ(account[0].count, 7u);
  EXPECT_EQ(account[1].code, "unframed-cells");
  EXPECT_EQ(account[1].count, 40u);
}

TEST(IbmPresentationTest, EvidenceRestatesTheBitstreamBeneath) {
  const std::vector<std::string> below = {"clocked at 2 us"};
  const std::vector<std::string> lines = ibm_bytestream_evidence(ibm_fm_encoding(), below);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("IBM System 3740 frequency modulation: declared from the published System 3740", 0), 0u);
  // The final line restates the given bitstream line after a fixed prefix.
  EXPECT_EQ(lines[4], "the bitstream beneath it: clocked at 2 us");
}

}  // namespace
