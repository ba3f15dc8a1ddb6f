// Hand-made LZMA and LZMA2 streams: the exact refusal of every malformed kind, the streams
// that must still decode, and the range coder's own refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/byte_source.hpp"
#include "codec/lzma2_decoder.hpp"
#include "codec/lzma_decoder.hpp"
#include "codec/lzma_range_decoder.hpp"
#include "codec/lzma_sink.hpp"
#include "lzma_test_encoder.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::LzmaTestEncoder;
using Bytes = std::vector<std::uint8_t>;

// Compares the two errors through debug_error, so a failing check prints both forms side by side.
#define EXPECT_ERROR(actual, expected) EXPECT_EQ(debug_error(actual), debug_error(expected))

namespace {

// Only the characters go into the bytes, with no terminating NUL.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given; an empty list gives an empty vector.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An LZMA2 stream built chunk by chunk over one encoder, which resets what each control
// byte resets; `unpacked` overrides the size a chunk header declares.
class Lzma2Stream {
 public:
  // One encoder serves every chunk, so its dictionary and state run across chunk boundaries unless
  // a control byte resets them. With lc 3, lp 0 and pb 2 its properties byte is (2*5+0)*9+3 = 93 =
  // 0x5D, the same as Case's default.
  LzmaTestEncoder enc{3, 0, 2};

  // The thresholds nest: 0xE0 and above reset the dictionary and, because they also pass 0xA0, the
  // state; 0xA0 to 0xDF reset only the state; 0x80 to 0x9F reset nothing. mark_ records the output
  // size so end_chunk can work out this chunk's unpacked size.
  Lzma2Stream& start(std::uint8_t control) {
    control_ = control;
    if (control >= 0xE0) enc.reset_dictionary();
    if (control >= 0xA0) enc.reset_state();
    mark_ = enc.output().size();
    return *this;
  }
  // The declared unpacked size defaults to the output made since start(), e.g. 10 after
  // start(0xE0) and ten literals. `keep` cuts the packed bytes to make a truncated chunk. Only
  // controls of 0xC0 and above carry a properties byte.
  Lzma2Stream& end_chunk(std::optional<std::uint32_t> unpacked = std::nullopt, std::size_t keep = SIZE_MAX) {
    Bytes coded = enc.finish();
    if (coded.size() > keep) coded.resize(keep);
    const std::uint32_t u = unpacked.value_or(static_cast<std::uint32_t>(enc.output().size() - mark_));
    const std::optional<std::uint8_t> props = control_ >= 0xC0 ? std::optional(enc.properties_byte()) : std::nullopt;
    append(kvtest::lzma2_chunk(control_, u, coded, props));
    return *this;
  }
  // The bytes also go into the encoder's output, so later matches can reach back into them; 0x01
  // clears the dictionary first, while 0x02 keeps it.
  Lzma2Stream& plain(std::uint8_t control, const Bytes& bytes) {
    if (control == 0x01) enc.reset_dictionary();
    enc.append_plain(bytes);
    append(kvtest::lzma2_plain_chunk(control, bytes));
    return *this;
  }
  // Appends the 0x00 terminator that ends every LZMA2 stream.
  Bytes done() const { return cat({stream_, Bytes{0x00}}); }
  // The total plain output of all chunks, which lzma2_case uses as the default declared size.
  std::size_t size() const { return enc.output().size(); }

 private:
  void append(const Bytes& b) { stream_.insert(stream_.end(), b.begin(), b.end()); }
  Bytes stream_;
  std::uint8_t control_ = 0;
  std::size_t mark_ = 0;
};

struct Case {
  std::string name;
  bool lzma2 = false;
  Bytes stream;
  std::uint8_t properties = 0x5D;  // the properties byte (LZMA) or dictionary code (LZMA2)
  // The output size handed to the decoder, which it must reach exactly.
  std::uint64_t declared = 0;
  std::string refusal;  // empty: the stream decodes to `expected`
  Bytes expected;
};

// The expected output and the properties byte both come from the encoder as it stands when the
// case is made.
Case lzma_case(std::string name, const LzmaTestEncoder& e, Bytes stream, std::uint64_t declared,
               std::string refusal) {
  return Case{std::move(name), false, std::move(stream), e.properties_byte(), declared, std::move(refusal),
              e.output()};
}

// 16 is passed as the LZMA2 dictionary code; the declared size defaults to the whole plain output
// of the stream.
Case lzma2_case(std::string name, const Lzma2Stream& s, std::string refusal, std::optional<std::uint64_t> declared = {}) {
  return Case{std::move(name), true, s.done(), 16, declared.value_or(s.size()), std::move(refusal), s.enc.output()};
}

// Leaves `expected` empty, so a raw2 case meant to decode must either declare 0 bytes or have its
// expected bytes set afterwards.
Case raw2(std::string name, Bytes stream, std::uint64_t declared, std::string refusal, std::uint8_t code = 16) {
  return Case{std::move(name), true, std::move(stream), code, declared, std::move(refusal), {}};
}

std::vector<Case> lzma_cases() {
  std::vector<Case> cases;
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literals(text("abc"));
    Bytes s = e.finish();
    // The highest valid byte is (4*5+4)*9+8 = 224, so 225 is one past it; the stream itself is a
    // valid "abc".
    Case c = lzma_case("properties byte past 224", e, s, 3, "properties byte 225 is out of range");
    c.properties = 225;
    cases.push_back(c);
    // Forty trailing bytes after a 3-byte output must go unread and cause no refusal.
    cases.push_back(lzma_case("bytes after the declared output are never read", e, cat({s, Bytes(40, 0xA5)}), 3, ""));
  }
  {
    // lc 8, lp 4, pb 4: the largest model, every kind of symbol.
    LzmaTestEncoder e(8, 4, 4);
    e.literals(text("model of every symbol"));
    e.match(9, 5);
    e.literal('!');
    e.short_rep();
    e.match(3, 4);
    e.rep(1, 7);
    e.match(20, 2);
    e.rep(2, 3);
    e.rep(3, 9);
    e.rep(0, 273);
    e.literals(text("ok"));
    // e(8, 4, 4) gives (4*5+4)*9+8 = 224, the largest properties byte, and the symbols cover
    // literal, match, short rep, and each of rep0 to rep3.
    cases.push_back(lzma_case("properties byte 224", e, e.finish(), e.output().size(), ""));
  }
  cases.push_back(Case{"range coder opens with a non-zero byte", false, {1, 0, 0, 0, 0, 0, 0}, 0x5D, 1,
                       "range coder does not start with a zero byte", {}});
  cases.push_back(Case{"non-zero opening byte of a truncated coder", false, {7}, 0x5D, 1,
                       "range coder does not start with a zero byte", {}});
  // Only three of the five bytes the range coder needs to open.
  cases.push_back(Case{"range coder opening truncated", false, {0, 0, 0}, 0x5D, 1,
                       "range coder initialization is truncated", {}});
  cases.push_back(Case{"empty LZMA stream", false, {}, 0x5D, 1, "range coder initialization is truncated", {}});
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literal('a');
    e.match(5, 3);
    // One byte of output, then a distance of 5; the declared 4 is 1 + 3.
    cases.push_back(lzma_case("match before the first byte", e, e.finish(), 4,
                              "back-reference of 5 reaches before the dictionary"));
  }
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literals(text("abc"));
    e.match(3, 6);
    // Distance 3 lands on the 'a' and the length-6 copy overlaps itself, giving "abcabcabc", 9
    // bytes.
    cases.push_back(lzma_case("match back to the first byte", e, e.finish(), 9, ""));
  }
  // Kinds 0, 1 and 2 open the stream with rep0, a short rep and rep3, none of which has any
  // earlier output to copy from.
  for (int kind = 0; kind < 3; ++kind) {
    LzmaTestEncoder e(3, 0, 2);
    if (kind == 0) e.rep(0, 2);
    if (kind == 1) e.short_rep();
    if (kind == 2) e.rep(3, 5);
    cases.push_back(lzma_case("repeated match as the first symbol " + std::to_string(kind), e, e.finish(), 8,
                              "a repeated match precedes any output"));
  }
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literals(text("ab"));
    e.match(2, 10);
    // "ab" plus 10 copied bytes makes 12, past the declared 5.
    cases.push_back(lzma_case("match past the declared size", e, e.finish(), 5,
                              "match runs past the declared output size"));
  }
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literals(text("abc"));
    e.end_marker();
    const Bytes s = e.finish();
    // The same stream refused at 4 bytes and accepted at 3: the end marker has to land exactly on
    // the declared size.
    cases.push_back(lzma_case("end marker before the declared size", e, s, 4, "stream ended after 3 bytes, expected 4"));
    cases.push_back(lzma_case("end marker at the declared size", e, s, 3, ""));
  }
  {
    LzmaTestEncoder e(3, 0, 2);
    e.literals(kvtest::random_bytes(300, 5));
    Bytes s = e.finish();
    // Keeps the first half of the coded bytes of a 300-byte output.
    s.resize(s.size() / 2);
    cases.push_back(lzma_case("stream cut mid-way", e, s, 300, "the coded stream ended mid-symbol"));
  }
  {
    // The coded point sits at the top of the interval when the end marker's direct bits
    // begin; it falls outside at the first direct bit taken over an odd range. Three earlier
    // matches from slot 32 leave odd probabilities on the slot path, so the range reaching
    // the direct bits has low bits set (with fresh, even probabilities it never turns odd).
    LzmaTestEncoder e(3, 0, 2);
    e.literal('a');
    e.match(1, 273);
    while (e.output().size() < 66'000) e.rep(0, 273);
    // Distances 65,537, 65,544 and 65,551, each of length 2.
    for (std::uint32_t i = 0; i < 3; ++i) e.match(65'537 + i * 7, 2);
    const Bytes s = e.end_marker_at_top();
    // Declaring 10 bytes more than the output keeps the decoder reading, so it decodes the end
    // marker instead of stopping at the declared size.
    cases.push_back(lzma_case("end marker over a corrupt coder state", e, s, e.output().size() + 10,
                              "the range coder reached a state no valid stream produces"));
  }
  return cases;
}

std::vector<Case> lzma2_cases() {
  std::vector<Case> cases;
  const Bytes abc = text("abcdefghij");
  {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(abc);
    s.end_chunk();
    // Dictionary code 40 is accepted and 41 refused; the same stream is reused with only the code
    // changed.
    Case c = lzma2_case("dictionary code 40 with a 10-byte output", s, "");
    c.properties = 40;
    cases.push_back(c);
    c.properties = 41;
    c.refusal = "LZMA2 dictionary code 41 is out of range";
    c.name = "dictionary code 41";
    cases.push_back(c);
    // The chunk holds 10 bytes but only 5 are declared.
    Case past = lzma2_case("LZMA chunk past the declared size", s, "LZMA2 chunk runs past the declared output size", 5);
    cases.push_back(past);
  }
  cases.push_back(raw2("nothing at all", {}, 0, "LZMA2 stream ends without its terminator"));
  cases.push_back(raw2("terminator alone", {0x00}, 0, ""));
  cases.push_back(raw2("terminator before the declared size", {0x00}, 5, "LZMA2 stream decoded to 0 bytes, expected 5"));
  // 0x02 is an uncompressed chunk that keeps the dictionary, on a stream where no dictionary has
  // been started.
  cases.push_back(raw2("first chunk continues the dictionary", cat({kvtest::lzma2_plain_chunk(0x02, abc), {0}}), 10,
                       "LZMA2 continues a dictionary that never started"));
  // Header: unpacked (0<<16 | 0<<8 | 9) + 1 = 10 and packed (0<<8 | 4) + 1 = 5, then five zero
  // coder bytes and the terminator.
  cases.push_back(raw2("first chunk continues the state", {0x80, 0, 9, 0, 4, 0, 0, 0, 0, 0, 0}, 10,
                       "LZMA2 continues a state that was never declared"));
  cases.push_back(raw2("first chunk resets an undeclared state", {0xA0, 0, 9, 0, 4, 0, 0, 0, 0, 0, 0}, 10,
                       "LZMA2 resets a state that was never declared"));
  // 0xC0 supplies properties 0x5D but does not reset the dictionary, and no earlier chunk did
  // either.
  cases.push_back(raw2("first chunk sets properties over no dictionary", {0xC0, 0, 9, 0, 4, 0x5D, 0, 0, 0, 0, 0, 0},
                       10, "LZMA2 continues a dictionary that never started"));
  // The uncompressed chunk starts a dictionary but declares no properties, so there is no state
  // for 0x80 to continue.
  cases.push_back(raw2("continuing state after uncompressed chunk alone",
                       cat({kvtest::lzma2_plain_chunk(0x01, abc), {0x80, 0, 9, 0, 4, 0, 0, 0, 0, 0, 0}}), 20,
                       "LZMA2 continues a state that was never declared"));
  // Control bytes 0x03 to 0x7F fall between the uncompressed kinds and the LZMA kinds.
  cases.push_back(raw2("control byte 0x03", {0x03}, 1, "LZMA2 control byte 0x03 names no chunk kind"));
  cases.push_back(raw2("control byte 0x7f", {0x7F}, 1, "LZMA2 control byte 0x7f names no chunk kind"));
  cases.push_back(raw2("uncompressed chunk header cut", {0x01, 0x00}, 1, "LZMA2 chunk header is truncated"));
  cases.push_back(raw2("LZMA chunk header cut", {0xE0, 0, 0, 0}, 1, "LZMA2 chunk header is truncated"));
  cases.push_back(raw2("properties byte missing", {0xE0, 0, 0, 0, 4}, 1,
                       "LZMA2 chunk is truncated before its properties"));
  cases.push_back(raw2("properties byte past 224", {0xE0, 0, 0, 0, 4, 225, 0, 0, 0, 0, 0, 0}, 1,
                       "properties byte 225 is out of range"));
  // 13 gives lc = 13 % 9 = 4 and lp = (13 / 9) % 5 = 1.
  cases.push_back(raw2("lc + lp above 4", {0xE0, 0, 0, 0, 4, 13, 0, 0, 0, 0, 0, 0}, 1,
                       "LZMA2 properties byte 13 gives lc + lp = 5, past the limit of 4"));
  cases.push_back(raw2("uncompressed chunk past the declared size", cat({kvtest::lzma2_plain_chunk(0x01, abc), {0}}), 5,
                       "LZMA2 chunk runs past the declared output size"));
  // Declares (0x00<<8 | 0x09) + 1 = 10 bytes but carries only three.
  cases.push_back(raw2("uncompressed chunk cut", {0x01, 0x00, 0x09, 'a', 'b', 'c'}, 10,
                       "LZMA2 uncompressed chunk is truncated"));
  // Declares (0<<8 | 19) + 1 = 20 packed bytes; only five follow the properties byte.
  cases.push_back(raw2("packed bytes cut", {0xE0, 0, 0, 0, 19, 0x5D, 0, 0, 0, 0, 0}, 1, "LZMA2 chunk is truncated"));
  // Three packed bytes, fewer than the five the range coder needs to open; the last 0 is the
  // terminator.
  cases.push_back(raw2("packed bytes too few for the coder", {0xE0, 0, 0, 0, 2, 0x5D, 0, 0, 0, 0}, 1,
                       "range coder initialization is truncated"));
  cases.push_back(raw2("packed bytes open with a non-zero byte", {0xE0, 0, 0, 0, 4, 0x5D, 1, 0, 0, 0, 0, 0}, 1,
                       "range coder does not start with a zero byte"));
  {
    Lzma2Stream s;
    s.start(0xE0).enc.literal('a');
    s.enc.end_marker();
    // Declares 5 unpacked bytes, while the end marker comes after one.
    s.end_chunk(5);
    cases.push_back(lzma2_case("end marker inside a chunk", s, "an LZMA2 chunk carries an end marker", 5));
  }
  {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(text("abcd"));
    s.enc.match(4, 8);
    // "abcd" plus an 8-byte match makes 12 of output, but the chunk declares only 6.
    s.end_chunk(6);
    cases.push_back(lzma2_case("match across the chunk's end", s, "match runs past the declared output size", 12));
  }
  for (std::uint32_t distance : {3u, 2u}) {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(text("abcd"));
    // 0x01 clears the dictionary before "xy", so 0x80 continues the model over a 2-byte window:
    // distance 2 copies "xy", distance 3 reaches past it.
    s.end_chunk().plain(0x01, text("xy")).start(0x80).enc.match(distance, 2);
    s.end_chunk();
    cases.push_back(lzma2_case("match after a dictionary reset, distance " + std::to_string(distance), s,
                               distance == 3 ? "back-reference of 3 reaches before the dictionary" : ""));
  }
  {
    // The continued model's matched literal looks 4 back, past the dictionary reset.
    Lzma2Stream s;
    s.start(0xE0).enc.literals(text("abcd"));
    s.enc.match(4, 4);
    s.end_chunk().plain(0x01, text("x")).start(0x80).enc.literal('q');
    s.end_chunk();
    cases.push_back(lzma2_case("matched literal after a dictionary reset", s,
                               "back-reference of 4 reaches before the dictionary"));
  }
  {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(text("ab"));
    // The second 0xE0 chunk resets everything, so its rep0 has no output in the new dictionary to
    // copy.
    s.end_chunk().start(0xE0).enc.rep(0, 2);
    s.end_chunk();
    cases.push_back(lzma2_case("repeated match first in a new dictionary", s, "a repeated match precedes any output"));
  }
  {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(kvtest::random_bytes(300, 9));
    // Keeps 150 packed bytes of a chunk that needs more for its 300-byte output.
    s.end_chunk(std::nullopt, 150);
    cases.push_back(lzma2_case("chunk whose packed bytes end mid-way", s, "the coded stream ended mid-symbol"));
  }
  // Chunk sequences that decode. 0x80 after an uncompressed chunk continues the model as it
  // stood, which archives rely on.
  for (std::uint8_t third : {0x80, 0xA0, 0xC0}) {
    Lzma2Stream s;
    s.start(0xE0).enc.literals(text("abcabcab"));
    s.enc.match(3, 9);
    s.end_chunk().plain(0x02, text("zz")).start(third).enc.literals(text("cab"));
    s.enc.match(7, 12);
    s.enc.rep(0, 4);
    s.end_chunk();
    char name[64];
    std::snprintf(name, sizeof name, "chunks 0xe0 0x02 0x%02x", third);
    cases.push_back(lzma2_case(name, s, ""));
  }
  {
    Lzma2Stream s;
    // Opens with an uncompressed chunk, so the first LZMA chunk has to be 0xC0 to declare
    // properties without clearing "plain", which its match at distance 5 copies.
    s.plain(0x01, text("plain")).start(0xC0).enc.match(5, 5);
    s.end_chunk().start(0xE0).enc.literals(text("fresh"));
    s.end_chunk().plain(0x02, text("tail")).start(0xA0).enc.match(9, 9);
    s.end_chunk();
    cases.push_back(lzma2_case("uncompressed start, new properties, fresh dictionary", s, ""));
  }
  {
    // Packed bytes past what the chunk's output needs are ignored.
    LzmaTestEncoder e(3, 0, 2);
    e.literals(abc);
    const Bytes coded = cat({e.finish(), Bytes(30, 0x77)});
    cases.push_back(raw2("chunk with packed bytes left over",
                         cat({kvtest::lzma2_chunk(0xE0, 10, coded, e.properties_byte()), {0}}), 10, ""));
    // raw2 leaves `expected` empty, so the ten letters are set here.
    cases.back().expected = abc;
  }
  return cases;
}

// LZMA cases decode through a 1 MiB dictionary. A passing case must give exactly the expected
// bytes, and as many as were declared; every refusal, LZMA2 included, is expected as an
// InvalidImage error of kind "lzma".
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  kolvatine::BufferSink sink;
  SliceSource source(c.stream);
  const Status status = c.lzma2 ? lzma2_decode(source, c.properties, c.declared, sink)
                                : lzma_decode(source, c.properties, 1u << 20, c.declared, sink);
  if (c.refusal.empty()) {
    ASSERT_TRUE(status) << display_error(status.error());
    EXPECT_EQ(sink.bytes(), c.expected);
    EXPECT_EQ(sink.bytes().size(), c.declared);
    return;
  }
  ASSERT_FALSE(status) << "decoded " << sink.bytes().size() << " bytes";
  EXPECT_ERROR(status.error(), archive_error(ErrorCategory::InvalidImage, "lzma", c.refusal));
}

}  // namespace

TEST(LzmaStreams, HandMadeLzma) {
  for (const Case& c : lzma_cases()) check(c);
}

TEST(LzmaStreams, HandMadeLzma2) {
  for (const Case& c : lzma2_cases()) check(c);
}

// The direct-bits step's corruption test, seen from the coder itself: a code one below an
// odd range leaves code equal to range after one step.
TEST(LzmaStreams, RangeCoderFlagsCorruptAndTruncatedInput) {
  // After the zero opening byte, the code is 0xFFFFFFFE and the range is 0xFFFFFFFF. One direct
  // bit halves the range to 0x7FFFFFFF; since the code is at least that, it drops to 0xFFFFFFFE -
  // 0x7FFFFFFF = 0x7FFFFFFF, equal to the range.
  const Bytes top = {0, 0xFF, 0xFF, 0xFF, 0xFE};
  Result<RangeDecoder> d = range_decoder_init(std::span<const std::uint8_t>(top));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, 0xFFFFFFFEu);
  EXPECT_EQ(d->range, 0xFFFFFFFFu);
  EXPECT_EQ(d->direct_bits(1), 1u);
  EXPECT_TRUE(d->corrupt);
  // Past the five opening bytes the input is dry: zeros come in, and the flag says so.
  EXPECT_FALSE(d->truncated);
  // Each direct bit halves the range, so within these steps the coder has to refill from input
  // beyond the five bytes it has.
  for (int i = 0; i < 40; ++i) d->direct_bits(1);
  EXPECT_TRUE(d->truncated);

  // Six bytes, of which initialisation consumes only five, leaving 0x9A unread at position 5.
  const Bytes sound = {0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  SliceSource source(sound);
  Result<RangeDecoder> s = range_decoder_init(source);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 0x12345678u);
  EXPECT_EQ(source.position(), 5u);
  EXPECT_FALSE(s->corrupt);
}
