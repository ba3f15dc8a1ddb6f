// The stream parser of one KryoFlux member: every code, the out-of-band records, the findings,
// the device information, the index placement and the sample clock, against streams the test
// writer makes and whose true ticks and positions it knows.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_stream.hpp"
#include "kryoflux_test_support.hpp"

namespace {

using namespace kolvatine;
using kvtest::Bytes;
using kvtest::StreamWriter;

using kvtest::refusal_of;

KryoFluxStream decoded(const Bytes& bytes) {
  auto stream = decode_kryoflux_stream("m00.0.raw", bytes);
  EXPECT_TRUE(stream) << refusal_of(stream);
  return stream ? std::move(*stream) : KryoFluxStream{};
}

std::vector<std::string> codes_of(const KryoFluxStream& stream) {
  std::vector<std::string> codes;
  for (const auto& finding : stream.findings) codes.push_back(finding.code);
  return codes;
}

TEST(KryoFluxStream, EveryCodeKeepsItsTickAndThePositionItsEncodingBeganAt) {
  // Each value written through the shortest code, with padding and overflow codes between; the
  // writer's own accounting is the expectation.
  StreamWriter w;
  std::vector<std::uint64_t> ticks;
  std::vector<std::uint32_t> positions;
  std::uint64_t tick = 0;
  const auto put = [&](std::uint64_t value, auto&& write) {
    positions.push_back(w.position());
    write();
    tick += value;
    ticks.push_back(tick);
  };
  put(0x0E, [&] { w.flux1(0x0E); });
  put(0xFF, [&] { w.flux1(0xFF); });
  put(0x0D, [&] { w.flux2(0x0D); });  // below the one-byte range
  put(0x7FF, [&] { w.flux2(0x7FF); });
  w.nop(1);
  put(0x800, [&] { w.flux3(0x800); });
  w.nop(2);
  w.nop(3);
  put(0xFFFF, [&] { w.flux3(0xFFFF); });
  put(3 * 65536 + 0x20, [&] { w.flux(3 * 65536 + 0x20); });
  put(65536, [&] { w.flux(65536); });  // an overflow then a two-byte zero
  w.stream_end(w.position(), 0);
  w.end_of_file();

  const KryoFluxStream stream = decoded(w.bytes());
  EXPECT_EQ(stream.transitions, ticks);
  EXPECT_EQ(stream.positions, positions);
  EXPECT_EQ(stream.stream_bytes, w.position());
  EXPECT_EQ(stream.padding, 3u);
  EXPECT_TRUE(stream.stream_end);
  EXPECT_TRUE(stream.findings.empty());
  EXPECT_EQ(stream.notes, std::vector<std::string>{format_text("transfer ended at stream position {} with result 0",
                                                               w.position())});
}

// The flux of a member read code by code, as the format states it: each flux value's tick and
// the stream position its encoding began at (overflow codes before it excluded), the in-band
// bytes, the padding records, and the refusal of a value cut short. Out-of-band records are
// stepped over whole.
struct PlainFlux {
  std::vector<std::uint64_t> ticks;
  std::vector<std::uint32_t> positions;
  std::uint32_t stream_bytes = 0;
  std::uint64_t padding = 0;
  std::optional<std::string> refusal;
};

PlainFlux plain_flux(const Bytes& b) {
  PlainFlux out;
  std::uint64_t tick = 0, overflow = 0;
  std::uint32_t position = 0, began = 0;
  const auto flux = [&](std::uint64_t value) {
    tick += overflow + value;
    overflow = 0;
    out.ticks.push_back(tick);
    out.positions.push_back(began);
  };
  for (std::size_t at = 0; at < b.size();) {
    const std::uint8_t code = b[at];
    std::size_t width = 1;
    if (code >= 0x0E) {
      flux(code);
    } else if (code <= 0x07) {
      if (b.size() - at < 2) {
        out.refusal = "'m00.0.raw' ends inside a two-byte flux value";
        return out;
      }
      flux(code * 256u + b[at + 1]);
      width = 2;
    } else if (code <= 0x0A) {
      width = code - 0x07u;
      if (b.size() - at < width) break;
      ++out.padding;
    } else if (code == 0x0B) {
      overflow += 65536;
    } else if (code == 0x0C) {
      if (b.size() - at < 3) {
        out.refusal = "'m00.0.raw' ends inside a three-byte flux value";
        return out;
      }
      flux(b[at + 1] * 256u + b[at + 2]);
      width = 3;
    } else {  // out of band: the table's records are whole and never the end-of-file record
      at += 4 + (b[at + 2] | b[at + 3] << 8);
      continue;
    }
    at += width;
    position += static_cast<std::uint32_t>(width);
    if (code != 0x0B) began = position;
  }
  out.stream_bytes = position;
  return out;
}

// Runs of one- and two-byte values are read in batches of their own: over random members that
// mix every in-band code with out-of-band records, in runs shorter and longer than a batch, and
// that end inside a value, the decoder's flux is the code-by-code reading's.
TEST(KryoFluxStream, FluxMatchesTheCodeByCodeReading) {
  std::mt19937_64 random(17);
  std::vector<Bytes> cases = {{}, {0x20}, {0x05}, {0x05, 0x00}, {0x0B, 0x05, 0x00}, {0x20, 0x0B}, {0x0C, 0x00}};
  for (int n = 0; n < 300; ++n) {
    Bytes b;
    const std::size_t codes = random() % (n < 100 ? 40 : 2000);
    const std::uint64_t rare = 2 + random() % 300;  // one code in this many is not Flux1 or Flux2
    for (std::size_t k = 0; k < codes; ++k) {
      if (random() % rare != 0) {
        if (random() % 3 == 0) {
          b.insert(b.end(), {static_cast<std::uint8_t>(random() % 8), static_cast<std::uint8_t>(random())});
        } else {
          b.push_back(static_cast<std::uint8_t>(0x0E + random() % (0x100 - 0x0E)));
        }
        continue;
      }
      switch (random() % 5) {
        case 0: b.push_back(0x0B); break;
        case 1: b.push_back(static_cast<std::uint8_t>(0x08 + random() % 3)); b.resize(b.size() + b.back() - 0x08, 0x08); break;
        case 2: b.insert(b.end(), {0x0C, static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())}); break;
        case 3: b.insert(b.end(), {0x0D, 0x04, 0x02, 0x00, 0x61, 0x62}); break;
        default: b.insert(b.end(), {0x0B, 0x0B, static_cast<std::uint8_t>(random() % 8), 0x11}); break;
      }
    }
    // Now and then the member ends inside a value or a padding record.
    if (random() % 4 == 0) b.push_back(static_cast<std::uint8_t>(random() % 8));
    if (random() % 8 == 0) b.insert(b.end(), {0x0C, 0x01});
    if (random() % 8 == 0) b.push_back(0x0A);
    cases.push_back(b);
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const PlainFlux plain = plain_flux(cases[c]);
    const auto stream = decode_kryoflux_stream("m00.0.raw", cases[c]);
    if (plain.refusal) {
      EXPECT_EQ(refusal_of(stream), "invalid kryoflux disk image: " + *plain.refusal);
      continue;
    }
    ASSERT_TRUE(stream) << refusal_of(stream);
    EXPECT_EQ(stream->transitions, plain.ticks);
    EXPECT_EQ(stream->positions, plain.positions);
    EXPECT_EQ(stream->stream_bytes, plain.stream_bytes);
    EXPECT_EQ(stream->padding, plain.padding);
  }
}

TEST(KryoFluxStream, OverflowCodesAddToTheNextValueAndDoNotMoveItsPosition) {
  const KryoFluxStream stream = decoded({0x0B, 0x0B, 0x10});
  EXPECT_EQ(stream.transitions, std::vector<std::uint64_t>{2 * 65536 + 16});
  EXPECT_EQ(stream.positions, std::vector<std::uint32_t>{0});
  EXPECT_EQ(stream.stream_bytes, 3u);
  // A long run of overflow codes makes a gap far past 32 bits, counted exactly.
  Bytes long_gap(70000, 0x0B);
  long_gap.push_back(0x20);
  EXPECT_EQ(decoded(long_gap).transitions, std::vector<std::uint64_t>{70000ull * 65536 + 0x20});
  // Overflow codes with no value after them make no transition.
  EXPECT_TRUE(decoded({0x20, 0x0B, 0x0B}).transitions.size() == 1);
}

TEST(KryoFluxStream, FindingsOfAStreamThatEndsWithoutItsRecords) {
  const KryoFluxStream bare = decoded({0x20, 0x30, 0x40});
  EXPECT_EQ(codes_of(bare), (std::vector<std::string>{"kryoflux-no-end-of-stream", "kryoflux-no-transfer-result"}));
  EXPECT_EQ(bare.findings[0].text, "the member ends without the end-of-stream record the capture tool writes, so what "
                                   "it holds may be less than what was transferred");
  EXPECT_EQ(bare.findings[1].text, "the member declares no transfer result, so nothing in it says the read completed");

  // A padding code cut short by the end ends the decoding quietly.
  const KryoFluxStream cut = decoded({0x20, 0x0A, 0x00});
  EXPECT_EQ(cut.transitions.size(), 1u);
  EXPECT_EQ(cut.padding, 0u);
  EXPECT_EQ(codes_of(cut).size(), 2u);

  StreamWriter failed;
  failed.flux1(0x40);
  failed.stream_end(1, 7);
  failed.end_of_file();
  const KryoFluxStream result = decoded(failed.bytes());
  EXPECT_EQ(codes_of(result), std::vector<std::string>{"kryoflux-transfer-result"});
  EXPECT_EQ(result.findings[0].text,
            "the capture tool declared transfer result 7, so this stream is not a clean read of the position");
  EXPECT_EQ(result.notes, std::vector<std::string>{"transfer ended at stream position 1 with result 7"});
}

TEST(KryoFluxStream, RecordsItDoesNotReadAndBytesAfterTheEndAreRetained) {
  StreamWriter w;
  for (int i = 0; i < 100; ++i) w.flux1(0x30);
  w.oob(0x0E, {0xAB, 0xCD});  // at byte 100
  w.stream_info(100, 5);
  w.stream_end(100, 0);
  w.end_of_file();
  w.raw({1, 2, 3});
  const std::size_t trailing_at = w.bytes().size() - 3;
  const KryoFluxStream stream = decoded(w.bytes());
  ASSERT_EQ(stream.retained.size(), 2u);
  EXPECT_EQ(stream.retained[0].name, "oob-0e");
  EXPECT_EQ(stream.retained[0].offset, 100u);
  EXPECT_EQ(stream.retained[0].length, 6u);
  EXPECT_EQ(stream.retained[0].payload, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(stream.retained[1].name, "trailing");
  EXPECT_EQ(stream.retained[1].offset, trailing_at);
  EXPECT_EQ(stream.retained[1].payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(stream.transport_reads, 1u);
  EXPECT_EQ(stream.stream_bytes, 100u);

  // The end-of-file record's size is not read: it ends the stream even cut short.
  const KryoFluxStream short_end = decoded({0x30, 0x0D, 0x0D});
  EXPECT_EQ(codes_of(short_end), std::vector<std::string>{"kryoflux-no-transfer-result"});
  EXPECT_TRUE(short_end.retained.empty());
}

TEST(KryoFluxStream, DeviceInformationIsReadAsPairsUpToThePieceWithoutAnEqualsSign) {
  StreamWriter w;
  w.info(" name = test , sck=24027428.57, broken piece, host=after");
  w.info("sck= 24027428.5714285 \t");
  w.end_of_file();
  KryoFluxStream stream = decoded(w.bytes());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stream.info, (Pairs{{"name", "test"}, {"sck", "24027428.57"}, {"sck", "24027428.5714285"}}));
  // The last "sck" of the member is its declaration.
  EXPECT_EQ(stream.sample_clock, "24027428.5714285");

  StreamWriter v;
  v.oob(0x04, {'s', 'c', 'k', '=', '1', 0, 'x', '=', 'y'});
  v.oob(0x04, {'S', 'C', 'K', '=', '2', 0xFF});  // another name; the stray byte is replaced
  v.end_of_file();
  stream = decoded(v.bytes());
  EXPECT_EQ(stream.info, (Pairs{{"sck", "1"}, {"SCK", "2\xEF\xBF\xBD"}}));
  EXPECT_EQ(stream.sample_clock, "1");
}

struct Damage {
  const char* name;
  Bytes bytes;
  std::string text;
};

class KryoFluxStreamDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(KryoFluxStreamDamage, IsRefusedWithItsOwnSentence) {
  const auto result = decode_kryoflux_stream("disk07.1.raw", GetParam().bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(result.error().rule, nullptr);
  EXPECT_EQ(display_error(result.error()), "invalid kryoflux disk image: " + GetParam().text);
}

Bytes with_header(Bytes header, std::size_t payload) {
  header.resize(header.size() + payload, 0);
  return header;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KryoFluxStreamDamage,
    ::testing::Values(
        Damage{"flux2_cut", {0x20, 0x05}, "'disk07.1.raw' ends inside a two-byte flux value"},
        Damage{"flux3_cut", {0x0C, 0x01}, "'disk07.1.raw' ends inside a three-byte flux value"},
        Damage{"oob_last_byte", {0x20, 0x0D}, "'disk07.1.raw' ends inside an out-of-band record header"},
        Damage{"oob_header_cut", {0x0D, 0x02, 0x0C}, "'disk07.1.raw' ends inside an out-of-band record header"},
        Damage{"oob_past_end", with_header({0x20, 0x0D, 0x02, 0x0C, 0x00}, 11),
               "'disk07.1.raw' declares an out-of-band record of 12 bytes at byte 1, which reaches past the 16 bytes "
               "the member holds"},
        Damage{"oob_size_ffff", with_header({0x0D, 0x01, 0xFF, 0xFF}, 100),
               "'disk07.1.raw' declares an out-of-band record of 65535 bytes at byte 0, which reaches past the 104 "
               "bytes the member holds"},
        Damage{"index_short", with_header({0x0D, 0x02, 0x08, 0x00}, 8),
               "'disk07.1.raw' states an out-of-band record of 8 bytes where three 32-bit values were declared"},
        Damage{"stream_end_short", with_header({0x0D, 0x03, 0x04, 0x00}, 4),
               "'disk07.1.raw' states an out-of-band record of 4 bytes where two 32-bit values were declared"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KryoFluxStream, AMemberPastTheBoundIsRefused) {
  const Bytes big(kKryoFluxLargestMember + 1, 0x30);
  EXPECT_EQ(refusal_of(decode_kryoflux_stream("big00.0.raw", big)),
            "invalid kryoflux disk image: 'big00.0.raw' is 67108865 bytes; a KryoFlux stream member is bounded at "
            "67108864 bytes");
}

// Index placement: the marker lies `sample counter` ticks into the flux cell under way at the
// record's stream position.
TEST(KryoFluxIndex, MarkersAreTimedInsideTheCellTheRecordPointsInto) {
  StreamWriter w;
  w.flux1(0x20);                      // transition 0, tick 32, position 0
  w.flux(2 * 65536 + 0x40);           // transition 1, tick 131168, position 1 (overflows at 1 and 2)
  w.flux1(0x50);                      // transition 2, tick 131248, position 4
  w.index(0, 10, 1);                  // inside cell 0: from the start, 10
  w.index(1, 70000, 2);               // a cell whose code begins with overflow codes: from tick 32
  w.index(2, 5, 3);                   // points between an overflow code and its value: from tick 32
  w.index(4, 7, 4);                   // cell 2: from tick 131168
  w.index(5, 9, 5);                   // the very end: the cell the last transition opened
  w.stream_end(5, 0);
  w.end_of_file();
  const KryoFluxStream stream = decoded(w.bytes());
  ASSERT_EQ(stream.stream_bytes, 5u);
  const auto markers = kryoflux_index_markers("m00.0.raw", stream);
  ASSERT_TRUE(markers) << refusal_of(markers);
  std::vector<std::uint64_t> ticks;
  for (const auto& marker : *markers) ticks.push_back(marker.tick);
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{10, 32 + 70000, 32 + 5, 131168 + 7, 131248 + 9}));
  EXPECT_EQ((*markers)[3].statements,
            std::vector<std::string>{"index record at byte 53: stream position 4, 7 sample ticks into the flux cell "
                                     "measured there, index counter 4"});
  EXPECT_EQ((*markers)[0].payload, (Bytes{0, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ((*markers)[0].namespace_, "kryoflux");

  // One transition and an index at the end: the cell it opened, not the start of the member.
  StreamWriter one;
  one.flux1(0x20);
  one.index(1, 3, 0);
  EXPECT_EQ(kryoflux_index_markers("m00.0.raw", decoded(one.bytes()))->front().tick, 0x20u + 3);
}

TEST(KryoFluxIndex, ARecordPastTheFluxIsRefused) {
  StreamWriter w;
  w.flux1(0x20);
  w.flux1(0x20);
  w.index(3, 1, 0);
  EXPECT_EQ(refusal_of(kryoflux_index_markers("m00.0.raw", decoded(w.bytes()))),
            "invalid kryoflux disk image: 'm00.0.raw' records an index at stream position 3, which lies past the 2 "
            "bytes of flux the member holds");
}

TEST(KryoFluxSampleClock, AgreesToThePrecisionTheTextStates) {
  // 1345536000 / 56 = 24027428.571428...; each accepted text is the exact clock rounded down or
  // up at its own precision.
  for (const char* text : {"24027428", "24027429", "24027428.5", "24027428.6", "24027428.57", "24027428.58",
                           "24027428.5714285", "24027428.5714286", "024027428.6"}) {
    EXPECT_TRUE(check_kryoflux_sample_clock("m00.0.raw", text)) << text;
  }
  struct Refused {
    const char* text;
    std::string reason;
  };
  const std::string prefix = "invalid kryoflux disk image: 'm00.0.raw' ";
  for (const Refused& r : std::vector<Refused>{
           {"24027428.4", "declares a sample clock of 24027428.4 Hz, which disagrees with the 1345536000/56 Hz this "
                          "adapter claims past the precision the stream itself stated"},
           {"24027428.7", "declares a sample clock of 24027428.7 Hz, which disagrees with the 1345536000/56 Hz this "
                          "adapter claims past the precision the stream itself stated"},
           {"0.000000000000000001", "declares a sample clock of 0.000000000000000001 Hz, which disagrees with the "
                                    "1345536000/56 Hz this adapter claims past the precision the stream itself "
                                    "stated"},
           {"24027427", "declares a sample clock of 24027427 Hz, which disagrees with the 1345536000/56 Hz this "
                        "adapter claims past the precision the stream itself stated"},
           {"24,027,428", "declares the sample clock as '24,027,428', which states no rate"},
           {"", "declares the sample clock as '', which states no rate"},
           {".5", "declares the sample clock as '.5', which states no rate"},
           {"24027428.5714285714285714285", "declares the sample clock as '24027428.5714285714285714285', which "
                                            "states no rate"},
           {"24027428.-5", "declares the sample clock as '24027428.-5', which states no rate"},
           {"99999999999999999999", "declares a sample clock past what a rate can count"},
           {"24027428.571428571428571", "declares a sample clock past what a rate can count"},
       }) {
    EXPECT_EQ(refusal_of(check_kryoflux_sample_clock("m00.0.raw", r.text)), prefix + r.reason) << r.text;
  }
}

}  // namespace
