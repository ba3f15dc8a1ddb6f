/*
 * Tests for the raw DEFLATE decoder, built on a corpus of streams made by Python's zlib and on
 * streams assembled bit by bit with StreamBits, BlockCodes and DynamicHeader. Each stream is fed
 * to `inflate` through several sources: SliceSource over memory, ChunkedSource, and TrickleSource.
 * Output goes to a BoundedBuffer or a RecordingOutput, and `inflate_bounded` adds an output
 * ceiling. The checks cover the decoded bytes, where the source stands once the final block ends,
 * that bad or cut streams fail, and which bytes reach the output before a failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "codec/bounded_buffer.hpp"
#include "codec/inflate.hpp"
#include "deflate_corpus.hpp"
#include "deflate_streams.hpp"
#include "support.hpp"

using namespace kolvatine;
using namespace kvtest;

namespace {

// Turns expected text into bytes so it can be compared directly with decoder output.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Looks up a stream's expected output by its kind; `at` throws when the corpus has no data for
// that kind, which fails the test.
const std::vector<std::uint8_t>& data_for(const CorpusStream& s) { return deflate_corpus().data.at(s.kind); }

}  // namespace

// Every raw stream Python's zlib made decodes to its data, takes exactly its own bytes from the
// source (what follows is left alone), and fails with a bound one byte short.
TEST(InflateCorpus, PythonStreamsDecodeAndStopAtTheirEnd) {
  const DeflateCorpus& corpus = deflate_corpus();
  int checked = 0;
  for (const CorpusStream& s : corpus.streams) {
    // Streams flagged `zlib` are skipped, since these tests feed raw DEFLATE to `inflate`.
    if (s.zlib) continue;
    SCOPED_TRACE(s.name);
    const std::vector<std::uint8_t>& data = data_for(s);
    std::vector<std::uint8_t> input = s.bytes;
    // The extra bytes make the position check meaningful: a decoder that read past its final block
    // would report more than `s.bytes.size()`.
    input.insert(input.end(), {0xA5, 0x5A, 0xFF});  // trailing bytes that are not DEFLATE
    SliceSource source(input);
    // The bound equals the expected size exactly, so a decoder that produced even one extra byte
    // would fail here.
    BoundedBuffer out(data.size());
    ASSERT_TRUE(inflate(source, out));
    EXPECT_EQ(source.position(), s.bytes.size());
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.bytes().begin()));
    // Empty data is skipped because `data.size() - 1` would wrap around. The one-byte-short decode
    // runs only for outputs under 1 MiB.
    if (!data.empty() && data.size() < (1u << 20)) EXPECT_FALSE(inflate_bounded(s.bytes, data.size() - 1));
    ++checked;
  }
  // Proves the loop really ran over the corpus instead of passing with nothing to check.
  EXPECT_GT(checked, 100);
}

// Sources that buffer little or nothing, and outputs known only through the interface, see the
// same answer and give up the same number of bytes as the in-memory path.
TEST(InflateCorpus, LessBufferedSourcesGiveTheSameAnswer) {
  for (const CorpusStream& s : deflate_corpus().streams) {
    // Streams over 400000 bytes are left out of this slower comparison.
    if (s.zlib || s.bytes.size() > 400000) continue;
    SCOPED_TRACE(s.name);
    const std::vector<std::uint8_t>& data = data_for(s);
    std::vector<std::uint8_t> input = s.bytes;
    // A trailing zero byte gives the buffered sources something they must leave unread.
    input.push_back(0x00);

    ChunkedSource chunked(input, s.bytes.size());
    RecordingOutput out;
    ASSERT_TRUE(inflate(chunked, out));
    EXPECT_EQ(chunked.position(), s.bytes.size());
    EXPECT_EQ(out.bytes, data);

    // The byte-at-a-time source is exercised only for outputs of at most 300000 bytes.
    if (data.size() <= 300000) {
      TrickleSource trickle(input);
      BoundedBuffer buffer(data.size());
      ASSERT_TRUE(inflate(trickle, buffer));
      EXPECT_EQ(trickle.position(), s.bytes.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.bytes().begin()));
    }
  }
}

// A stream cut anywhere before its last byte fails, whichever way its bytes arrive.
TEST(InflateCorpus, EveryTruncatedPrefixFails) {
  int streams = 0;
  for (const CorpusStream& s : deflate_corpus().streams) {
    // Only the small kinds are cut, since every prefix is decoded once or twice.
    if (s.zlib || (s.kind != "short" && s.kind != "one" && s.kind != "empty")) continue;
    SCOPED_TRACE(s.name);
    ++streams;
    // Prefixes run from zero bytes up to one byte short of the whole stream; the full stream
    // itself is never tried here.
    for (std::size_t n = 0; n < s.bytes.size(); ++n) {
      const std::span<const std::uint8_t> prefix(s.bytes.data(), n);
      ASSERT_FALSE(inflate_bounded(prefix, 8192)) << "prefix of " << n << " bytes";
      // The trickle check runs only for streams whose names contain ".L6." or ".sync.", which
      // keeps the count of slow decodes down.
      if (s.name.find(".L6.") == std::string::npos && s.name.find(".sync.") == std::string::npos) continue;
      TrickleSource trickle(prefix);
      RecordingOutput out;
      ASSERT_FALSE(inflate(trickle, out)) << "prefix of " << n << " bytes";
    }
  }
  EXPECT_GE(streams, 30);
}

namespace {

// One hand-made case: `decodes_to` holds the expected output on success, and `emitted` holds what
// must reach the output before a failure is reported.
struct HandBuilt {
  const char* name;
  std::vector<std::uint8_t> stream;
  std::optional<std::string> decodes_to;  // none: the decode fails
  std::string emitted = "";               // what a failing decode hands the output first
};

// Writes BFINAL, then BTYPE 1 (fixed Huffman codes) as two bits, lets `body` write the symbols
// using the fixed tables, and returns the finished bytes.
std::vector<std::uint8_t> fixed_block(bool final, const std::function<void(StreamBits&, const BlockCodes&)>& body) {
  StreamBits b;
  b.put(final, 1).put(1, 2);
  const BlockCodes codes = BlockCodes::fixed();
  body(b, codes);
  return b.done();
}

// A dynamic block's lengths: zero except those listed.
std::vector<int> lengths(std::size_t n, std::initializer_list<std::pair<int, int>> set) {
  std::vector<int> l(n, 0);
  // Later pairs for the same symbol overwrite earlier ones.
  for (auto [s, len] : set) l[s] = len;
  return l;
}

std::vector<HandBuilt> hand_built_streams() {
  std::vector<HandBuilt> cases;
  // `emitted` defaults to empty, so failing cases that list nothing expect no output at all.
  auto add = [&](const char* name, std::vector<std::uint8_t> stream, std::optional<std::string> out, std::string emitted = "") {
    cases.push_back({name, std::move(stream), std::move(out), std::move(emitted)});
  };

  // Stored block: BFINAL 1 and BTYPE 0, padding to a byte, then LEN 0 and NLEN 0xFFFF, the one's
  // complement of LEN.
  add("final stored block of length 0", StreamBits().put(1, 1).put(0, 2).align().put(0, 16).put(0xFFFF, 16).done(), "");
  // 0xFFFE is not the complement of LEN 0, so the decode must fail before any output.
  add("stored block whose NLEN is not the complement", StreamBits().put(1, 1).put(0, 2).align().put(0, 16).put(0xFFFE, 16).done(),
      std::nullopt);
  {
    StreamBits b;
    // LEN 2 with NLEN 0xFFFD (the complement of 2), then the two literal bytes. Because stored
    // data ends on a byte edge, the next block's header starts a fresh byte.
    b.put(0, 1).put(0, 2).align().put(2, 16).put(0xFFFD, 16).bytes(bytes_of("ab"));
    b.put(1, 1).put(1, 2);
    BlockCodes::fixed().literals(b, "c");
    BlockCodes::fixed().end(b);
    add("stored block then a fixed final block on the next byte", b.done(), "abc");
  }
  // A non-final block emits "a", then the input runs out where another block header should start.
  add("non-final block with nothing after it", fixed_block(false, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "a");
        c.end(b);
      }),
      std::nullopt, "a");
  // BTYPE 3 is reserved, so the decode fails at the header.
  add("block type 3", StreamBits().put(1, 1).put(3, 2).put(0, 16).done(), std::nullopt);

  // Fixed-code limits.
  add("fixed literal/length symbol 286", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "a");
        // Fixed codes exist for symbols 286 and 287 but carry no meaning. The "a" before symbol
        // 286 must already have reached the output.
        c.symbol(b, 286);
        // The zero bits that follow mean the failure comes from the symbol itself, not from
        // running out of input.
        b.put(0, 16);
      }),
      std::nullopt, "a");
  add("fixed literal/length symbol 287", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.symbol(b, 287);
        b.put(0, 16);
      }),
      std::nullopt);
  // Distance codes 30 and 31 have 5-bit fixed codes but no meaning. Symbol 257 is length 3, and
  // the distance code is written raw as 5 bits.
  for (int d : {30, 31}) {
    add(d == 30 ? "fixed distance code 30" : "fixed distance code 31", fixed_block(true, [d](StreamBits& b, const BlockCodes& c) {
          c.literals(b, "a");
          c.symbol(b, 257);
          b.code(fixed_distance_codes()[d].code, 5);
          b.put(0, 24);
        }),
        std::nullopt, "a");
  }
  // Distance 3 after "abc" reaches back exactly to the first byte, giving "abcabc".
  add("distance equal to the bytes produced copies from the first byte", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "abc");
        c.match(b, 3, 3);
        c.end(b);
      }),
      "abcabc");
  // Distance 4 asks for a byte before the start of the output, so the decode fails after "abc" is
  // emitted.
  add("distance one past the bytes produced", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "abc");
        c.match(b, 3, 4);
        c.end(b);
      }),
      std::nullopt, "abc");
  add("distance before any output", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.match(b, 3, 1);
        c.end(b);
      }),
      std::nullopt);
  // A distance-1 copy overlaps itself: 258 copies of the previous 'z' after one literal give 259
  // bytes.
  add("distance 1 length 258 after one byte", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "z");
        c.match(b, 258, 1);
        c.end(b);
      }),
      std::string(259, 'z'));
  // For each d from 1 to 10, a copy of length 3 + d reaches d bytes back. The expected string is
  // built one byte at a time, as an overlapping copy behaves; for d = 1, '9' is repeated four
  // times.
  add("overlapping copies of short periods", fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
        c.literals(b, "0123456789");
        for (int d = 1; d <= 10; ++d) c.match(b, 3 + d, d);
        c.end(b);
      }),
      [] {
        std::string s = "0123456789";
        for (int d = 1; d <= 10; ++d)
          for (int i = 0; i < 3 + d; ++i) s += s[s.size() - d];
        return s;
      }());

  // Dynamic headers. The code-length code covers lengths 1 and runs of zeros unless said otherwise.
  const std::vector<int> cl_1_18 = lengths(19, {{1, 1}, {18, 2}});  // incomplete: 3/4 of the code space
  // 'a' and end-of-block each get length 1, which fills the code space exactly.
  const std::vector<int> lit_a_end = lengths(257, {{'a', 1}, {256, 1}});
  {
    StreamBits b;
    const BlockCodes c = DynamicHeader{lit_a_end, {1}, cl_1_18}.write(b, true);
    c.literals(b, "aa");
    c.end(b);
    add("incomplete code-length code covering every length used", b.done(), "aa");
  }
  {
    StreamBits b;
    // Three code-length symbols of length 1 claim 3/2 of the code space.
    DynamicHeader{lit_a_end, {1}, lengths(19, {{1, 1}, {18, 1}, {17, 1}})}.write(b, true);
    b.put(0, 32);
    add("over-subscribed code-length code", b.done(), std::nullopt);
  }
  {
    StreamBits b;
    // Three literal/length symbols of length 1 over-subscribe the code.
    DynamicHeader{lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}, cl_1_18}.write(b, true);
    b.put(0, 32);
    add("over-subscribed literal/length code", b.done(), std::nullopt);
  }
  {
    StreamBits b;
    // Three distance lengths of 1 over-subscribe the distance code.
    DynamicHeader{lit_a_end, {1, 1, 1}, cl_1_18}.write(b, true);
    b.put(0, 32);
    add("over-subscribed distance code", b.done(), std::nullopt);
  }
  const std::vector<int> lit_a1_end2 = lengths(257, {{'a', 1}, {256, 2}});  // code 11 is free
  {
    StreamBits b;
    // Code-length symbols 1, 2 and 18 at length 2 are needed to write a length 2, and they fill
    // only 3/4 of their space.
    const BlockCodes c = DynamicHeader{lit_a1_end2, {1}, lengths(19, {{1, 2}, {2, 2}, {18, 2}})}.write(b, true);
    c.literals(b, "a");
    c.end(b);
    add("incomplete literal/length code", b.done(), "a");
  }
  {
    StreamBits b;
    const BlockCodes c = DynamicHeader{lit_a1_end2, {1}, lengths(19, {{1, 2}, {2, 2}, {18, 2}})}.write(b, true);
    c.literals(b, "a");
    // Code 11 is written as a 2-bit value. No symbol owns it, so the decode fails after "a".
    b.code(3, 2).put(0, 32);  // the free code, then zeros: no code matches within 15 bits
    add("a free code of an incomplete literal/length code", b.done(), std::nullopt, "a");
  }
  // 'a' at length 1 plus 256 and 257 at length 2 make a complete code. Symbol 257 is the length-3
  // match.
  const std::vector<int> lit_a_end_len3 = lengths(258, {{'a', 1}, {256, 2}, {257, 2}});
  {
    StreamBits b;
    // A single distance length of 1 is accepted. A length-3, distance-1 match after 'a' gives
    // "aaaa".
    const BlockCodes c = DynamicHeader{lit_a_end_len3, {1}, lengths(19, {{1, 2}, {2, 2}, {18, 2}})}.write(b, true);
    c.literals(b, "a");
    c.match(b, 3, 1);
    c.end(b);
    add("single distance code of length 1", b.done(), "aaaa");
  }
  {
    StreamBits b;
    // One distance length of zero means no distance codes, so code-length symbol 0 must have a
    // code of its own.
    const BlockCodes c = DynamicHeader{lit_a_end_len3, {0}, lengths(19, {{0, 2}, {1, 2}, {2, 2}, {18, 2}})}.write(b, true);
    c.literals(b, "aa");
    c.end(b);
    add("no distance codes, literals only", b.done(), "aa");
  }
  {
    StreamBits b;
    const BlockCodes c = DynamicHeader{lit_a_end_len3, {0}, lengths(19, {{0, 2}, {1, 2}, {2, 2}, {18, 2}})}.write(b, true);
    c.literals(b, "a");
    // A length symbol needs a distance, and none exists, so the decode fails after "a".
    c.symbol(b, 257);
    b.put(0, 32);
    add("no distance codes and a length symbol", b.done(), std::nullopt, "a");
  }
  {
    StreamBits b;
    // Symbol 256 has no code, so the header is refused and nothing is emitted.
    const BlockCodes c = DynamicHeader{lengths(257, {{'a', 1}, {'b', 1}}), {1}, cl_1_18}.write(b, true);
    c.literals(b, "abba");  // never decoded: the header already failed
    add("end-of-block symbol without a code", b.done(), std::nullopt);
  }
  {
    StreamBits b;
    // Otherwise a whole header: three lengths by the repeat, 94 more zeros, 'a', zeros, end of block, one distance.
    DynamicHeader h{lit_a_end, {1}, lengths(19, {{1, 2}, {16, 2}, {18, 2}})};
    // Each pair is a code-length symbol and its extra-bits value; symbol 18 repeats zero 11 +
    // extra times. The runs are 16 → 3 lengths (0..2), 94 zeros (3..96), 'a' at 97, 138 and 20
    // zeros (98..255), then 256 and one distance. The 16 comes first, with no earlier length to
    // repeat, so the header fails.
    h.cl_symbols = {{16, 0}, {18, 94 - 11}, {1, 0}, {18, 138 - 11}, {18, 20 - 11}, {1, 0}, {1, 0}};
    const BlockCodes c = h.write(b, true);
    c.literals(b, "a");
    c.end(b);
    add("repeat-16 as the first code length", b.done(), std::nullopt);
  }
  {
    // The last literal/length length (symbol 257's 2) repeated into all three distance lengths.
    StreamBits b;
    DynamicHeader h{lit_a_end_len3, {2, 2, 2}, lengths(19, {{1, 2}, {2, 2}, {16, 2}, {18, 2}})};
    // The runs are 97 zeros, 'a', 138 + 20 zeros, then 256 and 257 at length 2. The 16 with extra
    // 0 repeats that 2 three times, crossing into the distance lengths {2, 2, 2}, and the decode
    // is expected to succeed.
    h.cl_symbols = {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 20 - 11}, {2, 0}, {2, 0}, {16, 0}};
    const BlockCodes c = h.write(b, true);
    c.literals(b, "a");
    c.match(b, 3, 1);
    c.end(b);
    add("repeat-16 carrying a literal/length length into the distances", b.done(), "aaaa");
  }
  {
    StreamBits b;
    DynamicHeader h{lit_a_end, {1}, lengths(19, {{1, 2}, {17, 2}, {18, 2}})};
    // 257 literal/length lengths, one distance length, then a run of three zeros with one slot left.
    h.cl_symbols = {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 20 - 11}, {1, 0}, {17, 0}};
    const BlockCodes c = h.write(b, true);
    c.literals(b, "a");
    c.end(b);
    add("repeat past the last length", b.done(), std::nullopt);
  }
  // HLIT counts literal/length codes past 257 and HDIST counts distance codes past 1. Values 30
  // and 31 exceed the 286 and 30 codes DEFLATE defines.
  for (auto [hlit, hdist, name] : {std::tuple{30, 0, "HLIT 30"}, std::tuple{31, 0, "HLIT 31"}, std::tuple{0, 30, "HDIST 30"},
                                   std::tuple{0, 31, "HDIST 31"}}) {
    StreamBits b;
    DynamicHeader h{lit_a_end, {1}, cl_1_18};
    h.hlit = hlit;
    h.hdist = hdist;
    h.write(b, true);
    b.put(0, 32);
    add(name, b.done(), std::nullopt);
  }
  return cases;
}

}  // namespace

// Each case is decoded in memory with a 64 KiB bound and through a trickle source. On success both
// must agree and use up the stream. On failure the slice and trickle paths must both emit exactly
// `emitted` first.
TEST(InflateStreams, HandBuiltStreamsGiveTheirOutcome) {
  for (const HandBuilt& c : hand_built_streams()) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<std::uint8_t>> out = inflate_bounded(c.stream, 1 << 16);
    TrickleSource trickle(c.stream);
    RecordingOutput recorded;
    const bool trickle_ok = inflate(trickle, recorded);
    if (c.decodes_to) {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, bytes_of(*c.decodes_to));
      EXPECT_TRUE(trickle_ok);
      EXPECT_EQ(trickle.position(), c.stream.size());
    } else {
      EXPECT_FALSE(out);
      EXPECT_FALSE(trickle_ok);
      EXPECT_EQ(recorded.bytes, bytes_of(c.emitted));
      SliceSource slice(c.stream);
      RecordingOutput fast;
      EXPECT_FALSE(inflate(slice, fast));
      EXPECT_EQ(fast.bytes, bytes_of(c.emitted));
    }
  }
}

// HLIT or HDIST above 29 fails before a single code-length code length is read: nothing past
// the 17 header bits is taken from the source.
TEST(InflateStreams, CountsAbove29FailBeforeTheCodeLengths) {
  for (int which = 0; which < 2; ++which) {
    StreamBits b;
    // The header is BFINAL 1, BTYPE 2, HLIT, HDIST and HCLEN 15 (19 code-length lengths), followed
    // by bits the decoder must not reach. The 17 header bits end in the third byte, hence position
    // 3.
    b.put(1, 1).put(2, 2).put(which == 0 ? 31 : 0, 5).put(which == 1 ? 30 : 0, 5).put(15, 4).put(0x7FFF, 15).put(0, 16);
    const std::vector<std::uint8_t> stream = b.done();
    SliceSource slice(stream);
    RecordingOutput out;
    EXPECT_FALSE(inflate(slice, out));
    EXPECT_EQ(slice.position(), 3u);
    TrickleSource trickle(stream);
    // `out` is reused; only the failure and the position are checked the second time.
    EXPECT_FALSE(inflate(trickle, out));
    EXPECT_EQ(trickle.position(), 3u);
  }
}

// The source stands just after the byte holding the final end-of-block code, for every way its
// bytes are buffered, however many bytes follow.
TEST(InflateStreams, LeavesTheBytesAfterTheFinalBlock) {
  std::vector<std::uint8_t> stream = fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
    c.literals(b, "a");
    c.end(b);
  });
  ASSERT_EQ(stream.size(), 3u);  // 3 + 8 + 7 bits
  for (std::size_t trailing : {0, 1, 4, 9, 100}) {
    std::vector<std::uint8_t> input = stream;
    // Trailing bytes are filled with 0xEE, which are not part of the stream.
    input.resize(stream.size() + trailing, 0xEE);
    SliceSource slice(input);
    RecordingOutput a;
    ASSERT_TRUE(inflate(slice, a));
    EXPECT_EQ(slice.position(), 3u);
    // The first chunk holds at least 7 bytes, more than the 3-byte stream, yet the source must
    // still end up at position 3.
    ChunkedSource chunked(input, trailing + 7);
    RecordingOutput b;
    ASSERT_TRUE(inflate(chunked, b));
    EXPECT_EQ(chunked.position(), 3u);
    // A second stream right after the first decodes from where the first left off.
    std::vector<std::uint8_t> two = stream;
    two.insert(two.end(), stream.begin(), stream.end());
    SliceSource both(two);
    RecordingOutput c;
    // The first call must stop at byte 3 so that the second call decodes the copy that follows,
    // ending at 6.
    ASSERT_TRUE(inflate(both, c));
    ASSERT_TRUE(inflate(both, c));
    EXPECT_EQ(c.bytes, bytes_of("aa"));
    EXPECT_EQ(both.position(), 6u);
  }
}

TEST(InflateBounded, LimitIsAHardCeilingAndShorterAnswersSucceed) {
  const std::vector<std::uint8_t> stream = fixed_block(true, [](StreamBits& b, const BlockCodes& c) {
    c.literals(b, "xy");
    c.match(b, 258, 2);
    c.match(b, 100, 1);
    c.end(b);
  });
  // "xy", then 258 bytes at distance 2, then 100 bytes at distance 1: 360 bytes in all.
  const std::size_t size = 2 + 258 + 100;
  const auto exact = inflate_bounded(stream, size);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), size);
  EXPECT_EQ(inflate_bounded(stream, size + 1000), exact);
  // Every bound below 360 fails, including 2, which is exactly the literals, and 0.
  for (std::uint64_t limit : {std::uint64_t(size - 1), std::uint64_t(200), std::uint64_t(2), std::uint64_t(1), std::uint64_t(0)})
    EXPECT_FALSE(inflate_bounded(stream, limit)) << limit;

  // A final fixed block holding only end-of-block, whose fixed code is seven zero bits.
  const std::vector<std::uint8_t> empty = StreamBits().put(1, 1).put(1, 2).put(0, 7).done();
  const auto nothing = inflate_bounded(empty, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // A bound far beyond what the input could produce is not reserved.
  EXPECT_TRUE(inflate_bounded(empty, std::uint64_t(1) << 62));
  // The largest bound must not overflow anything and gives the same 360 bytes.
  EXPECT_EQ(inflate_bounded(stream, ~std::uint64_t(0)), exact);
}

TEST(InflateBounded, BufferRefusalsKeepWhatWentBefore) {
  // The arguments to `copy_match` are the distance and then the length. A distance of 0, or one
  // beyond the bytes held, is refused, while a length of 0 succeeds.
  BoundedBuffer b(10);
  EXPECT_FALSE(b.copy_match(1, 3));  // nothing to copy from
  EXPECT_TRUE(b.put_byte('a'));
  EXPECT_FALSE(b.copy_match(0, 3));
  EXPECT_FALSE(b.copy_match(2, 3));
  EXPECT_TRUE(b.copy_match(1, 0));
  EXPECT_TRUE(b.copy_match(1, 4));
  EXPECT_EQ(b.size(), 5u);
  EXPECT_FALSE(b.copy_match(5, 8));  // passes the bound after 5 more bytes; those stay
  EXPECT_EQ(b.size(), 10u);
  EXPECT_FALSE(b.put_byte('b'));
  // `take` hands back the ten bytes kept: the refused calls left the bytes before them in place.
  EXPECT_EQ(b.take(), bytes_of("aaaaaaaaaa"));
}
