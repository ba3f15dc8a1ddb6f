// HxC MFM containers built field by field: the header refusals and the bit-rate and RPM checks
// against each profile, with their exact texts, and how cells become pulses on the circle.
#include <gtest/gtest.h>

#include <cstring>

#include "flux/containers/hxc_mfm_reader.hpp"
#include "flux/ibm/sectors.hpp"
#include "ibm_test_track.hpp"
#include "support.hpp"
#include "flux_test_pipeline.hpp"

using namespace kolvatine;

namespace {

// One entry of the track list, plus the cell bytes that make_hxc writes into the data area; the
// size of cells becomes the entry's stated length in bytes.
struct HxcTrack {
  std::uint16_t track = 0;
  std::uint8_t side = 0;
  std::vector<std::uint8_t> cells;  // eight cells a byte, most significant first
};

// Fields are in header order, so brace lists such as {1, 2, 0, 495} fill tracks, sides, rpm and
// kbps, leaving the rest at their defaults.
struct HxcHeader {
  std::uint16_t tracks = 1;
  std::uint8_t sides = 2;
  std::uint16_t rpm = 0;
  std::uint16_t kbps = 500;
  std::uint8_t mode = 7;
};

// The layout is a 7-byte signature, then tracks (2 bytes), sides (1), rpm (2), kbps (2), mode (1)
// and a 4-byte list offset, 19 bytes in all. Then come 11-byte list entries (track 2, side 1,
// length 4, offset 4), then every track's cells back to back.
std::vector<std::uint8_t> make_hxc(const HxcHeader& h, const std::vector<HxcTrack>& tracks) {
  std::vector<std::uint8_t> out = {'H', 'X', 'C', 'M', 'F', 'M', 0};
  // Writes the low n bytes of v, least significant first.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(h.tracks, 2);
  le(h.sides, 1);
  le(h.rpm, 2);
  le(h.kbps, 2);
  le(h.mode, 1);
  // The track list starts right after the 19-byte header.
  le(19, 4);
  // The first cell offset lies past the whole list: for two tracks, 19 + 22 = 41.
  std::uint64_t data = 19 + 11 * tracks.size();
  for (const HxcTrack& t : tracks) {
    le(t.track, 2);
    le(t.side, 1);
    le(t.cells.size(), 4);
    le(data, 4);
    // Offsets advance by each track's length, so the data is packed in list order with no gaps.
    data += t.cells.size();
  }
  for (const HxcTrack& t : tracks) out.insert(out.end(), t.cells.begin(), t.cells.end());
  return out;
}

Result<FluxContainerRead> read(const std::vector<std::uint8_t>& bytes, const FluxContainerProfile& profile,
                               kvtest::KeepingSink& sink) {
  return read_hxc_mfm(bytes, "'d.mfm'", profile, sink);
}

// Collapses a read to "read" or its exact error text, so the table below can compare strings.
std::string outcome(const std::vector<std::uint8_t>& bytes, const FluxContainerProfile& profile) {
  kvtest::KeepingSink sink;
  auto got = read(bytes, profile, sink);
  return got ? "read" : display_error(got.error());
}

TEST(HxcMfmReaderTest, HeaderRefusals) {
  const FluxContainerProfile pc = kvtest::test_profile("pc-3.5-hd");
  const HxcTrack t0{0, 0, {0x80}}, t1{0, 1, {0x80}};
  std::vector<std::uint8_t> sig = make_hxc({}, {t0, t1});
  sig[3] = 'X';
  std::vector<std::uint8_t> short_header = make_hxc({}, {});
  // 18 bytes, one short of the 19-byte header.
  short_header.resize(18);
  std::vector<std::uint8_t> short_list = make_hxc({}, {t0, t1});
  // 34 bytes: the two-entry list spans 19..41, so the second entry is cut off.
  short_list.resize(19 + 15);
  std::vector<std::uint8_t> cells_past = make_hxc({}, {t0, t1});
  // Two one-byte tracks make a 43-byte file; dropping the last byte puts side 1's cell at 42..43
  // past a 42-byte file.
  cells_past.pop_back();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::string p = "invalid hxc-mfm disk image: ";
  // The empty input reports the signature and not the short header, so the signature is checked
  // first. Rates 489 and 511 lie just outside 500 ± 10 (one part in 50), and a zero rate is
  // refused even though a zero RPM is accepted. A track or side index must be below the declared
  // count.
  const std::vector<Case> cases = {
      {"empty", {}, p + "'d.mfm' does not open with the HxC MFM signature"},
      {"signature", sig, p + "'d.mfm' does not open with the HxC MFM signature"},
      {"header", short_header, p + "'d.mfm' is shorter than its own header"},
      {"no tracks", make_hxc({0, 2}, {}), p + "'d.mfm' states 0 track(s) by 2 side(s), which describes no recording"},
      {"one side", make_hxc({1, 1}, {t0}),
       p + "'d.mfm' records 1 side(s) and the family 'pc-3.5-hd' records 2; a recording of one is not a recording of "
           "the other"},
      {"rate 0 with rpm 0", make_hxc({1, 2, 0, 0}, {t0, t1}),
       p + "'d.mfm' states 0 kbit/s and the family 'pc-3.5-hd' records 500 kbit/s, a cell rate of 1000000 bit/s; the "
           "rate is fixed and a mismatch is refused rather than clocked at a rate nobody stated"},
      {"rate 489", make_hxc({1, 2, 0, 489}, {t0, t1}),
       p + "'d.mfm' states 489 kbit/s and the family 'pc-3.5-hd' records 500 kbit/s, a cell rate of 1000000 bit/s; "
           "the rate is fixed and a mismatch is refused rather than clocked at a rate nobody stated"},
      {"rate 511", make_hxc({1, 2, 0, 511}, {t0, t1}), p + "'d.mfm' states 511 kbit/s and the family 'pc-3.5-hd' records 500 kbit/s, a cell rate of 1000000 bit/s; the rate is fixed and a mismatch is refused rather than clocked at a rate nobody stated"},
      {"rpm 360", make_hxc({1, 2, 360, 500}, {t0, t1}),
       p + "'d.mfm' states 360 RPM and the family 'pc-3.5-hd' turns at 300; the rotation is the family's and a "
           "mismatch is refused"},
      {"list past the file", short_list, p + "'d.mfm' states its track list at 19..41 and holds 34 bytes"},
      {"track numbered past the count", make_hxc({1, 2}, {t0, HxcTrack{1, 0, {0x80}}}),
       p + "'d.mfm' states a track numbered 1 side 0 where it declares 1 track(s) by 2 side(s)"},
      {"side past the count", make_hxc({1, 2}, {t0, HxcTrack{0, 2, {0x80}}}),
       p + "'d.mfm' states a track numbered 0 side 2 where it declares 1 track(s) by 2 side(s)"},
      {"cells past the file", cells_past, p + "the track numbered 0 side 1 states its cells at 42..43 and 'd.mfm' holds 42 bytes"},
  };
  // Each error must match exactly; the case name labels any failure.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes, pc), c.error) << c.name;
}

TEST(HxcMfmReaderTest, BitRateAndRotationAgainstEachProfile) {
  struct Case {
    std::string profile;
    std::uint16_t kbps, rpm;
    std::optional<std::string> rate_statement;
    std::uint64_t cell;
  };
  const std::string rpm0 =
      "the container states no RPM, which is how the HxC writer leaves the field; the family's 300 RPM is taken and "
      "the absence is declared rather than read as a rotation of zero";
  // Builds the statement made when a stated rate is within tolerance but not equal to the
  // family's.
  auto near = [](int kbps, int family) {
    return "the container states " + std::to_string(kbps) + " kbit/s, a measured figure within one part in 50 of the "
           "family's " + std::to_string(family) + " kbit/s; the cells are laid at the family's rate and the "
           "container's figure is declared rather than clocked";
  };
  // An exact rate gives no statement. 490 and 510 sit on the tolerance bound and are accepted.
  // Cell cycles come out as 16 for pc-3.5-hd, 32 for the double-density Heath profiles and 64 for
  // the single-density one.
  const std::vector<Case> cases = {
      {"pc-3.5-hd", 500, 300, std::nullopt, 16},
      {"pc-3.5-hd", 495, 0, near(495, 500), 16},
      {"pc-3.5-hd", 490, 0, near(490, 500), 16},
      {"pc-3.5-hd", 510, 0, near(510, 500), 16},
      {"heath-h17-1-soft", 125, 0, std::nullopt, 64},
      {"heath-h17-1-soft-dd", 250, 300, std::nullopt, 32},
      {"heath-h17-4-soft", 250, 0, std::nullopt, 32},
  };
  for (const Case& c : cases) {
    const FluxContainerProfile profile = kvtest::test_profile(c.profile);
    auto rate = check_hxc_bit_rate("'d.mfm'", profile, c.kbps);
    ASSERT_TRUE(rate) << c.profile << c.kbps;
    EXPECT_EQ(*rate, c.rate_statement);
    auto rotation = check_hxc_rpm("'d.mfm'", profile, c.rpm);
    ASSERT_TRUE(rotation) << c.profile;
    EXPECT_EQ(rotation->cell_cycles, c.cell);
    // A zero RPM always yields the absence statement; a matching nonzero RPM yields none.
    if (c.rpm == 0) {
      EXPECT_EQ(rotation->statement, rpm0);
    } else {
      EXPECT_EQ(rotation->statement, std::nullopt);
    }
  }
}

TEST(HxcMfmReaderTest, ProfilesThatDeclareNoUsableRateAreRefused) {
  FluxContainerProfile none = kvtest::test_profile("pc-3.5-hd");
  none.first_zone_rate.reset();
  FluxContainerProfile over_zero = kvtest::test_profile("pc-3.5-hd");
  // A rate whose second field is zero; the reader refuses it as a rate over zero.
  over_zero.first_zone_rate = CellRate{1000000, 0};
  // The 5.25-inch high-density drive turns at 360 RPM: 24-cycle cells do not tile its circle.
  const FluxContainerProfile pc525 = kvtest::test_profile("pc-5.25-hd");
  EXPECT_EQ(check_hxc_bit_rate("'d.mfm'", none, 500).error().reason, "the family 'pc-3.5-hd' declares no cell rate");
  EXPECT_EQ(check_hxc_rpm("'d.mfm'", none, 300).error().reason, "the family 'pc-3.5-hd' declares no cell rate");
  EXPECT_EQ(check_hxc_bit_rate("'d.mfm'", over_zero, 500).error().reason,
            "the family 'pc-3.5-hd' declares a cell rate over zero");
  // The pc-5.25-hd bit rate passes; only the rotation check fails, because 4000000 / 24 leaves a
  // remainder.
  ASSERT_TRUE(check_hxc_bit_rate("'d.mfm'", pc525, 500));
  EXPECT_EQ(check_hxc_rpm("'d.mfm'", pc525, 360).error().reason,
            "the family 'pc-5.25-hd' clocks a cell at 24 cycles, which does not divide its 4000000 cycle circle; a "
            "container of whole cells cannot be laid on it without a remainder this reader will not invent");
  // At 300 RPM the mismatch is reported rather than the divisibility error, so the RPM comparison
  // runs before the cell-tiling check.
  EXPECT_EQ(check_hxc_rpm("'d.mfm'", pc525, 300).error().reason,
            "'d.mfm' states 300 RPM and the family 'pc-5.25-hd' turns at 360; the rotation is the family's and a "
            "mismatch is refused");
}

TEST(HxcMfmReaderTest, CellsBecomePulsesOnTheCircle) {
  const FluxContainerProfile pc = kvtest::test_profile("pc-3.5-hd");
  // A track one byte longer than a revolution (200000 cells): its 8 last cells are left out.
  std::vector<std::uint8_t> long_cells(25001, 0);
  // Cells are most significant bit first, so 0x81 sets cells 0 and 7.
  long_cells[0] = 0x81;      // cells 0 and 7
  // 24999 × 8 + 7 = 199999.
  long_cells[24999] = 0x01;  // cell 199999, the last on the circle
  // These 8 set cells fall past the circle and become the loss count of 8.
  long_cells[25000] = 0xFF;  // past the circle
  // A stated rate of 495 is within tolerance, so the cells are laid at 16 cycles each. The tracks
  // with no cells (0/1 and 1/1) produce no location and give the loss count of 2.
  const std::vector<std::uint8_t> bytes =
      make_hxc({2, 2, 0, 495}, {{0, 0, long_cells}, {0, 1, {}}, {1, 0, {0x40}}, {1, 1, {}}});
  kvtest::KeepingSink sink;
  auto got = read(bytes, pc, sink);
  ASSERT_TRUE(got) << display_error(got.error());
  ASSERT_EQ(sink.locations.size(), 2u);
  // Each pulse is the cell index × 16 cycles.
  EXPECT_EQ(sink.locations[0].pulses, (std::vector<std::uint64_t>{0, 7 * 16, 199999 * 16}));
  // This statement counts the 200008 cells as stated, but only the 3 transitions actually laid.
  EXPECT_EQ(sink.locations[0].statement, "200008 cells as the container states them, 3 of them transitions");
  EXPECT_EQ(sink.locations[1].track, 1u);
  // 0x40 is cell 1, so its pulse falls at 16.
  EXPECT_EQ(sink.locations[1].pulses, (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(sink.frames.at(0).origin_code, 1);
  EXPECT_EQ(sink.frames.at(0).medium_statement,
            "decoded from an HxC MFM container of 2 track(s) by 2 side(s) at 495 kbit/s and 0 RPM; the cells are the "
            "container's and the transitions beneath them are this reader's restatement of them");
  ASSERT_EQ(got->loss.size(), 2u);
  EXPECT_EQ(got->loss[0], (DeclaredLoss{"hxc-mfm.track-holds-no-cells",
                                        "the container states these tracks and holds no cells for them; they are "
                                        "absent from the medium rather than present and empty",
                                        2}));
  EXPECT_EQ(got->loss[1], (DeclaredLoss{"hxc-mfm.track-longer-than-the-circle",
                                        "the container states more cells for a track than one revolution holds; the "
                                        "cells past the circle are left out and counted, the circle being the "
                                        "family's",
                                        8}));
  ASSERT_EQ(got->statements.size(), 7u);
  EXPECT_EQ(got->statements[0],
            "an HxC MFM container of 2 track(s) by 2 side(s), interface mode 7, stating 495 kbit/s at 0 RPM");
  EXPECT_EQ(got->statements[3],
            "1 track(s) state more cells than one revolution holds, which is the writer reading past the index it "
            "started from; the cells past the circle are counted in the declared loss and laid on no second lap");
  // Laid cells are 200000 from track 0 plus 8 from track 1 = 200008, and the transitions are 3 + 1
  // = 4.
  EXPECT_EQ(got->statements[4], "200008 cells laid on the circle as the container states them, 4 of them transitions");
}

TEST(HxcMfmReaderTest, AnFmContainerReadsBackUnderTheSingleDensityHeathProfile) {
  // Eight 256-byte FM records to a track, cells packed eight to a byte as the container holds them.
  const FluxContainerProfile h17 = kvtest::test_profile("heath-h17-1-soft");
  std::vector<HxcTrack> tracks;
  std::vector<kvtest::TestSector> all;
  for (std::uint8_t t = 0; t < 3; ++t) {
    std::vector<kvtest::TestSector> sectors;
    for (std::uint8_t r = 1; r <= 8; ++r) {
      kvtest::TestSector s{t, 0, r, 1};
      // The seed t × 16 + r differs for every sector, since r never exceeds 8.
      s.data = kvtest::random_bytes(256, t * 16u + r);
      sectors.push_back(s);
    }
    all.insert(all.end(), sectors.begin(), sectors.end());
    // 50000 cells is one revolution at 125 kbit/s, a 250000 cell/s rate over 0.2 s; the encoding
    // check at the end confirms the track reads back as FM.
    const std::vector<std::uint8_t> cells = kvtest::encode_test_track(false, sectors, 50000);
    ASSERT_LE(cells.size(), 50000u);
    std::vector<std::uint8_t> packed((cells.size() + 7) / 8, 0);
    // Packs cell i into bit 7 − i % 8 of byte i / 8, the container's most-significant-first order.
    for (std::size_t i = 0; i < cells.size(); ++i) packed[i / 8] |= static_cast<std::uint8_t>(cells[i] << (7 - i % 8));
    tracks.push_back({t, 0, packed});
  }
  kvtest::KeepingSink sink(h17.cycles_per_rotation);
  // The header states 3 tracks, 1 side, 300 RPM and 125 kbit/s, matching the single-sided profile
  // exactly.
  auto got = read(make_hxc({3, 1, 300, 125}, tracks), h17, sink);
  ASSERT_TRUE(got) << display_error(got.error());
  const auto sectors = kvtest::sectors_of(sink.locations, "heath-h17-1-soft", 64, h17.cycles_per_rotation);
  ASSERT_EQ(sectors->claim_count(), all.size());
  for (const kvtest::TestSector& s : all) {
    auto read_back = ibm_read_sector(*sectors, s.cylinder, 0, s.sector);
    ASSERT_TRUE(read_back) << int(s.cylinder) << "/" << int(s.sector);
    EXPECT_EQ(*read_back, s.data);
  }
  EXPECT_EQ(sectors->encoding().id, "ibm-fm");
}

TEST(HxcMfmReaderTest, TheSizeBoundIsRefusedBeforeAnythingIsRead) {
  // A size exactly at the bound of 67108864 bytes passes; one byte more is refused as Unsupported
  // before any content is looked at.
  EXPECT_TRUE(hxc_mfm_check_size("'d.mfm'", kFluxContainerBound));
  auto refused = hxc_mfm_check_size("'d.mfm'", kFluxContainerBound + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(refused.error().reason, "'d.mfm' is 67108865 bytes and the HxC MFM reader is bounded to 67108864");
}

}  // namespace
