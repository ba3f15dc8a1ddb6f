// MAME floppy images built field by field: the header and track refusals with their exact
// texts, the projection of angles onto the profile's cycles, and the rotation's bound on a
// track's inflated size.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/deflate.hpp"
#include "flux/containers/mfi_reader.hpp"
#include "flux_test_pipeline.hpp"

using namespace kolvatine;

namespace {

// Writes v little-endian into four bytes already present at `at`; put32(out, 16, 2) leaves 02 00
// 00 00.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One table entry. An entry with no records, no garbage and no bytes is written as an unformatted
// entry of all zeros.
struct MfiTrack {
  std::vector<std::uint32_t> records;  // type << 28 | distance
  std::optional<std::uint32_t> stated;  // the uncompressed size the table states
  // When set, the compressed data is four bytes that are not a zlib stream.
  bool raw_garbage = false;
  std::vector<std::uint8_t> bytes;  // inflated content in place of the records, when not empty
};

// Header of 32 bytes: a 16-byte signature including its terminating NUL, cylinders at 16, heads at
// 20, and up to 8 form bytes at 24. Then comes one 16-byte entry per track, in the order the
// reader maps to cylinder 0 head 0, cylinder 0 head 1, and so on. Each formatted track's
// compressed data is appended after the table in turn.
std::vector<std::uint8_t> make_mfi(std::uint32_t cylinders, std::uint32_t heads, const std::vector<MfiTrack>& tracks,
                                   const char* form = "35 DSHD") {
  std::vector<std::uint8_t> out(32 + 16 * tracks.size(), 0);
  std::memcpy(out.data(), "MAMEFLOPPYIMAGE", 16);
  put32(out, 16, cylinders);
  put32(out, 20, heads);
  std::memcpy(out.data() + 24, form, std::min<std::size_t>(8, std::strlen(form)));
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const MfiTrack& t = tracks[i];
    if (t.records.empty() && !t.raw_garbage && t.bytes.empty()) continue;  // an unformatted entry
    std::vector<std::uint8_t> raw(t.records.size() * 4);
    for (std::size_t r = 0; r < t.records.size(); ++r) put32(raw, r * 4, t.records[r]);
    if (!t.bytes.empty()) raw = t.bytes;
    std::vector<std::uint8_t> packed = t.raw_garbage ? std::vector<std::uint8_t>{1, 2, 3, 4} : zlib_compress(raw);
    // Data goes at the file's current end, so the offset is the size before this track's bytes are
    // appended; the entry's last four bytes stay zero.
    put32(out, 32 + 16 * i, static_cast<std::uint32_t>(out.size()));
    put32(out, 32 + 16 * i + 4, static_cast<std::uint32_t>(packed.size()));
    // The stated uncompressed size defaults to the real one, so only cases that set `stated`
    // disagree with the data.
    put32(out, 32 + 16 * i + 8, t.stated.value_or(static_cast<std::uint32_t>(raw.size())));
    out.insert(out.end(), packed.begin(), packed.end());
  }
  return out;
}

// Gives "read" on success, otherwise the error's display text, so each case compares a single
// string.
std::string refusal_of(const std::vector<std::uint8_t>& image, const FluxContainerProfile& profile) {
  kvtest::KeepingSink sink;
  auto got = read_mfi(image, "'d.mfi'", profile, sink);
  if (got) return "read";
  return display_error(got.error());
}

TEST(MfiReaderTest, HeaderAndTrackRefusals) {
  const FluxContainerProfile pc = kvtest::test_profile("pc-3.5-hd");
  std::vector<std::uint8_t> bad_sig = make_mfi(1, 2, {{}, {}});
  bad_sig[0] = 'X';
  // Signature restored but cut to 20 of the 32 header bytes.
  std::vector<std::uint8_t> short_header(bad_sig.begin(), bad_sig.begin() + 20);
  short_header[0] = 'M';
  std::vector<std::uint8_t> short_table = make_mfi(2, 2, {{}, {}, {}, {}});
  // A 2×2 table needs 32 + 4 × 16 = 96 bytes; cutting to 80 leaves the last entry short.
  short_table.resize(32 + 16 * 3);
  std::vector<std::uint8_t> past_file = make_mfi(1, 2, {{{10, 20}}, {}});
  // Dropping the final byte leaves the first track's stated data running one byte past the file.
  past_file.resize(past_file.size() - 1);
  // A record whose top four bits carry type 1, the only non-transition type tried here.
  const std::uint32_t type1 = 1u << 28 | 100;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "invalid mfi disk image: 'd.mfi' does not open with the MAME floppy image signature"},
      {"signature", bad_sig, "invalid mfi disk image: 'd.mfi' does not open with the MAME floppy image signature"},
      {"header", short_header, "invalid mfi disk image: 'd.mfi' is shorter than its own header"},
      {"no cylinders", make_mfi(0, 2, {}),
       "invalid mfi disk image: 'd.mfi' states 0 cylinder(s) of 2 head(s), which is no recording at all"},
      {"heads", make_mfi(1, 1, {{}}),
       "invalid mfi disk image: 'd.mfi' records 1 head(s) and the 'pc-3.5-hd' family declares 2; a recording is read "
       "by the family it was made on"},
      {"table", short_table,
       "invalid mfi disk image: 'd.mfi' states 2x2 tracks, whose table runs to 96 and the artifact holds 80"},
      {"data past the file", past_file,
       "invalid mfi disk image: the track at cylinder 0 head 0 states its data at 64.." +
           std::to_string(past_file.size() + 1) + " and 'd.mfi' holds " + std::to_string(past_file.size())},
      {"not zlib", make_mfi(1, 2, {{{}, 8, true}, {}}),
       "invalid mfi disk image: the track at cylinder 0 head 0 does not decompress to the 8 bytes it states"},
      {"more than stated", make_mfi(1, 2, {{{10, 20, 30}, 8}, {}}),
       "invalid mfi disk image: the track at cylinder 0 head 0 does not decompress to the 8 bytes it states"},
      {"type 1", make_mfi(1, 2, {{}, {{10, type1, 20}}}),
       "invalid mfi disk image: the track at cylinder 0 head 1 carries a cell record of type 1; this release reads the "
       "transition record and refuses the others rather than deciding what an unmagnetized or damaged region means "
       "for a served medium"},
      {"ragged records", make_mfi(1, 2, {{{}, std::nullopt, false, {1, 2, 3, 4, 5, 6}}, {}}),
       "invalid mfi disk image: the track at cylinder 0 head 0 decompresses to 6 bytes, which are not whole cell "
       "records"},
      {"past one revolution", make_mfi(1, 2, {{{199999990, 11}}, {}}),
       "invalid mfi disk image: the transitions of cylinder 0 head 0 run past one revolution, reaching 200000001 of "
       "200000000"},
  };
  // Every refusal text is matched exactly, including its counts and offsets.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.image, pc), c.error) << c.name;

  // Fewer bytes than stated are used as they come.
  EXPECT_EQ(refusal_of(make_mfi(1, 2, {{{10, 20}, 1000}, {}}), pc), "read");
}

TEST(MfiReaderTest, TheSizeBoundIsRefusedBeforeAnythingIsRead) {
  // The bound itself is accepted and one byte more is refused as Unsupported, before any bytes are
  // read.
  EXPECT_TRUE(mfi_check_size("'d.mfi'", kFluxContainerBound));
  auto refused = mfi_check_size("'d.mfi'", kFluxContainerBound + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(refused.error().reason, "'d.mfi' is 67108865 bytes and the MFI reader is bounded to 67108864");
}

TEST(MfiReaderTest, AnglesProjectOntoTheProfilesCycles) {
  const FluxContainerProfile pc = kvtest::test_profile("pc-3.5-hd");  // 3200000 cycles: 62.5 units a cycle
  // 125 units is cycle 2 exactly; one unit later is still cycle 2 and counted; the last lands
  // on the cycle equal to one rotation, which only the medium builder refuses.
  const std::vector<std::uint8_t> image =
      make_mfi(2, 2, {{{125}}, {{126}}, {}, {{199999999, 1}}}, "35 DSHD\0");
  kvtest::KeepingSink sink;
  auto got = read_mfi(image, "'d.mfi'", pc, sink);
  ASSERT_TRUE(got) << display_error(got.error());
  // The empty third entry yields no location, and its track becomes the unformatted loss.
  ASSERT_EQ(sink.locations.size(), 3u);
  EXPECT_EQ(sink.locations[0].pulses, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sink.locations[1].pulses, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(sink.locations[1].side, 1u);
  EXPECT_EQ(sink.locations[2].track, 1u);
  EXPECT_EQ(sink.locations[2].side, 1u);
  EXPECT_EQ(sink.locations[2].pulses, (std::vector<std::uint64_t>{3199999, 3200000}));
  EXPECT_EQ(sink.locations[2].statement, "2 transitions around the revolution, projected onto the family's 3200000 cycle circle");
  EXPECT_EQ(sink.frames.at(0).medium_statement, "decoded from a MAME floppy image of 2 cylinder(s) by 2 head(s), form factor '35 DSHD'");
  EXPECT_EQ(sink.frames.at(0).frame_statement, "MFI places its transitions around a revolution from the index");
  EXPECT_EQ(sink.frames.at(0).origin_code, 0);
  // Two projected angles (126 and 199999999) are counted first, then one unformatted track.
  ASSERT_EQ(got->loss.size(), 2u);
  EXPECT_EQ(got->loss[0], (DeclaredLoss{"projected-angle",
                                        "transitions whose angle does not fall on a whole cycle of the family's "
                                        "circle, placed at the cycle below and counted rather than silently rounded",
                                        2}));
  EXPECT_EQ(got->loss[1].code, "unformatted-track");
  EXPECT_EQ(got->loss[1].count, 1u);
  EXPECT_EQ(got->statements,
            (std::vector<std::string>{
                "MAME floppy image: 2 cylinder(s) by 2 head(s), form factor '35 DSHD'",
                "4 transition(s) read, each stated as a fraction of a revolution and projected onto the 'pc-3.5-hd' "
                "family's 3200000 cycle circle",
                "the container states no rate, encoding or drive; all three are the declared family's, and the "
                "artifact's geometry was checked against it rather than overriding it"}));
  // The medium builder refuses the pulse at the rotation itself.
  kvtest::KeepingSink strict(pc.cycles_per_rotation);
  // The same image that reads into a lenient sink is refused once the sink knows the rotation's
  // cycle count.
  EXPECT_FALSE(read_mfi(image, "'d.mfi'", pc, strict));
}

TEST(MfiReaderTest, AStatedSizeIsACeilingAndOneRotationBoundsIt) {
  FluxContainerProfile tiny = kvtest::test_profile("pc-3.5-hd");
  // 100 records of 1000 units fit within a revolution; 101 records are 404 bytes, over the
  // 400-byte ceiling, even though the stated size is the maximum.
  tiny.cycles_per_rotation = 100;  // one rotation holds at most 100 records: 400 bytes
  std::vector<std::uint32_t> fits(100, 1000), over(101, 1000);
  kvtest::KeepingSink sink;
  EXPECT_TRUE(read_mfi(make_mfi(1, 2, {{fits, 0xFFFFFFFF}, {}}), "'d.mfi'", tiny, sink));
  EXPECT_EQ(sink.locations.at(0).pulses.size(), 100u);
  EXPECT_EQ(refusal_of(make_mfi(1, 2, {{over, 0xFFFFFFFF}, {}}), tiny),
            "invalid mfi disk image: the track at cylinder 0 head 0 states 4294967295 bytes and does not decompress "
            "within the 400 bytes of cell records one revolution of the 'pc-3.5-hd' family's 100 cycle circle can "
            "hold");
}

// The first entry has no compressed bytes; pointing its offset past the file and stating a size
// neither refuses the read nor turns it into anything but an unformatted track.
TEST(MfiReaderTest, AnEntryOfNoCompressedBytesIsUnformattedWhateverElseItStates) {
  std::vector<std::uint8_t> image = make_mfi(1, 2, {{}, {{500}}});
  put32(image, 32 + 0, 12345678);  // an offset past the file
  put32(image, 32 + 8, 99);        // and an uncompressed size
  kvtest::KeepingSink sink;
  auto got = read_mfi(image, "'d.mfi'", kvtest::test_profile("pc-3.5-hd"), sink);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->loss.size(), 1u);
  EXPECT_EQ(got->loss[0], (DeclaredLoss{"unformatted-track",
                                        "tracks the artifact holds no cells for, which carry no recording rather than "
                                        "an empty one",
                                        1}));
}

}  // namespace
