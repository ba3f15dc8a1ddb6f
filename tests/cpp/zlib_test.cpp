/*
 * Tests a zlib compressor and decompressor against fixed streams, the 32 KiB match window, and the
 * whole DEFLATE corpus, with Python's zlib as an outside decoder. Decoding is then checked for
 * refusals of bad headers, altered checksums, truncated prefixes and outputs over the ceiling.
 * reference_compress and the decompression-bomb test both build streams by hand: they write
 * block-header bits into StreamBits, emit symbols through the fixed BlockCodes, add the two-byte
 * zlib header, and end with a checksum.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "codec/deflate.hpp"
#include "codec/inflate.hpp"
#include "codec/zlib.hpp"
#include "common/checksums.hpp"
#include "deflate_corpus.hpp"
#include "deflate_streams.hpp"
#include "support.hpp"

using namespace kolvatine;
using namespace kvtest;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

// The encoder as first described, with one chain link per input byte, to show that the ring of
// links over the window changes no output byte.
std::vector<std::uint8_t> reference_compress(const std::vector<std::uint8_t>& data) {
  const std::size_t n = data.size();
  // head maps each 15-bit hash of three bytes to the newest position inserted with that hash, and
  // prev links each position to the previous one with the same hash; -1 ends a chain.
  std::vector<std::int64_t> head(32768, -1), prev(n, -1);
  auto hash = [&](std::size_t p) {
    return ((std::uint32_t(data[p]) << 10 ^ std::uint32_t(data[p + 1]) << 5 ^ data[p + 2]) * 7735u) & 0x7FFF;
  };
  auto insert = [&](std::size_t p) {
    // Positions with fewer than three bytes left are never inserted, because hashing reads data[p
    // + 2].
    if (p + 3 > n) return;
    prev[p] = head[hash(p)];
    head[hash(p)] = static_cast<std::int64_t>(p);
  };
  StreamBits b;
  // Last-block flag, then block type 1 (fixed codes) in two bits.
  b.put(1, 1).put(1, 2);
  const BlockCodes c = BlockCodes::fixed();
  for (std::size_t i = 0; i < n;) {
    std::size_t best = 0, best_distance = 0;
    if (n - i >= 3) {
      std::int64_t cand = head[hash(i)];
      // Walks the chain from the newest candidate to the oldest, comparing at most 128 of them. It
      // stops early on a candidate beyond the window or on a 258-byte match, the longest DEFLATE
      // allows.
      for (int compared = 0; cand != -1;) {
        const std::size_t cp = static_cast<std::size_t>(cand);
        // Chains run newest first, so once one candidate is too far every older one is too. A
        // distance of exactly 32768 is still allowed, for example cp = 0 with i = 32768.
        if (i - cp > 32768) break;
        const std::size_t max = std::min<std::size_t>(n - i, 258);
        std::size_t len = 0;
        while (len < max && data[cp + len] == data[i + len]) ++len;
        ++compared;
        // Only a strictly longer match replaces the best one, so among equal lengths the nearest
        // candidate wins.
        if (len > best) {
          best = len;
          best_distance = i - cp;
          if (len == 258) break;
        }
        if (compared == 128) break;
        cand = prev[cp];
      }
    }
    // Every position covered by a match is inserted, not only the first, so later matches can
    // start inside it.
    if (best >= 3) {
      c.match(b, static_cast<int>(best), static_cast<int>(best_distance));
      for (std::size_t p = i; p < i + best; ++p) insert(p);
      i += best;
    } else {
      c.symbol(b, data[i]);
      insert(i);
      ++i;
    }
  }
  c.end(b);
  // The same two-byte header that every known stream in ReproducesTheKnownStreams begins with.
  std::vector<std::uint8_t> out = {0x78, 0x01};
  const std::vector<std::uint8_t> body = b.done();
  out.insert(out.end(), body.begin(), body.end());
  const std::uint32_t a = adler32(data);
  // Adler-32 is appended most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(a >> shift));
  return out;
}

}  // namespace

// For each input this checks the exact bytes, that two calls agree, and that a ceiling equal to
// the input size decodes it back.
TEST(ZlibCompress, ReproducesTheKnownStreams) {
  struct Vector {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> stream;
  };
  const Vector vectors[] = {
      {{}, {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {bytes_of("abc"), {0x78, 0x01, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}},
      {bytes_of("abcabcabc"), {0x78, 0x01, 0x4B, 0x4C, 0x4A, 0x86, 0x20, 0x00, 0x11, 0x3D, 0x03, 0x73}},
      {std::vector<std::uint8_t>(300, 'a'), {0x78, 0x01, 0x4B, 0x1C, 0x05, 0x44, 0x03, 0x00, 0xD8, 0xA8, 0x71, 0xAD}},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(zlib_compress(v.input), v.stream);
    EXPECT_EQ(zlib_compress(v.input), zlib_compress(v.input));
    EXPECT_EQ(zlib_decompress(v.stream, v.input.size()), v.input);
  }
  // The empty stream decompresses to nothing under any ceiling.
  for (std::uint64_t expected : {std::uint64_t(0), std::uint64_t(1), kNoCeiling})
    EXPECT_EQ(zlib_decompress(vectors[0].stream, expected), std::vector<std::uint8_t>());
}

// A repeated group further back than the 32 KiB window is not matched; one exactly 32 KiB back is.
TEST(ZlibCompress, MatchesReachBackAtMostTheWindow) {
  // The second "abc" starts at 3 + gap. A gap of 32765 puts it 32768 back from the first copy,
  // inside the window; 32766 puts it 32769 back, outside it.
  for (std::size_t gap : {32765u, 32766u}) {
    std::vector<std::uint8_t> data = bytes_of("abc");
    data.insert(data.end(), gap, 'z');
    data.insert(data.end(), {'a', 'b', 'c'});
    const std::vector<std::uint8_t> stream = zlib_compress(data);
    ASSERT_GE(stream.size(), 6u);
    // Drops the two header bytes and the four checksum bytes so inflate sees raw DEFLATE data.
    SliceSource body(std::span<const std::uint8_t>(stream).subspan(2, stream.size() - 6));
    RecordingOutput out;
    ASSERT_TRUE(inflate(body, out));
    EXPECT_EQ(out.bytes, data);
    const bool far_match = std::any_of(out.matches.begin(), out.matches.end(), [](auto m) { return m.first == 32768; });
    EXPECT_EQ(far_match, gap == 32765) << gap;
    // In neither case may any recorded match reach past the window.
    for (auto [distance, length] : out.matches) EXPECT_LE(distance, 32768u);
  }
}

// Over the whole corpus: Python's zlib decodes the encoder's streams, so does our decoder, and the
// ring of chain links gives the same bytes as one link per input byte.
TEST(ZlibCompress, PythonDecodesEveryStreamAndTheRingChangesNothing) {
  const DeflateCorpus& corpus = deflate_corpus();
  TempDir dir;
  std::string names;
  for (const auto& [kind, data] : corpus.data) {
    SCOPED_TRACE(kind);
    const std::vector<std::uint8_t> stream = zlib_compress(data);
    EXPECT_EQ(zlib_decompress(stream, data.size()), data);
    // The reference keeps an eight-byte link for every input byte. Only inputs of at most 1 MiB
    // are compared with it.
    if (data.size() <= (1u << 20)) EXPECT_EQ(stream, reference_compress(data));
    // The script compares each <kind>.z here with <kind>.bin in the corpus directory, so every
    // kind needs both files.
    write_file(dir / (kind + ".z"), stream);
    names += " " + kind;
  }
  const std::string script = R"PY(
import sys, zlib
d, c = sys.argv[1], sys.argv[2]
for k in sys.argv[3:]:
    if zlib.decompress(open(f'{d}/{k}.z', 'rb').read()) != open(f'{c}/{k}.bin', 'rb').read(): print('mismatch', k)
    else: print('ok', k)
)PY";
  {
    // The stream is scoped so the file is flushed and closed before python3 reads it.
    std::ofstream(dir / "check.py") << script;
  }
  const std::string answer = run_ok("python3 " + shell_quote((dir / "check.py").string()) + " " + shell_quote(dir.path().string()) +
                                    " " + shell_quote(corpus.dir.string()) + names);
  EXPECT_EQ(answer.find("mismatch"), std::string::npos) << answer;
  std::size_t oks = 0;
  // Each kind prints exactly one line, so the count of "ok " must equal the number of corpus
  // inputs.
  for (std::size_t p = answer.find("ok "); p != std::string::npos; p = answer.find("ok ", p + 1)) ++oks;
  EXPECT_EQ(oks, corpus.data.size()) << answer;
}

// For each Python-made zlib stream, the exact size decodes, a larger ceiling gives the same
// output, and a ceiling one byte short fails.
TEST(ZlibDecompress, PythonStreamsDecodeUnderTheirCeiling) {
  int checked = 0;
  for (const CorpusStream& s : deflate_corpus().streams) {
    if (!s.zlib) continue;
    SCOPED_TRACE(s.name);
    const std::vector<std::uint8_t>& data = deflate_corpus().data.at(s.kind);
    const auto out = zlib_decompress(s.bytes, data.size());
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == data);
    if (data.size() <= (1u << 20)) {
      EXPECT_EQ(zlib_decompress(s.bytes, data.size() + 12345), out);
      if (!data.empty()) EXPECT_FALSE(zlib_decompress(s.bytes, data.size() - 1));
    }
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST(ZlibDecompress, EveryTruncatedPrefixFails) {
  for (const CorpusStream& s : deflate_corpus().streams) {
    // Only the short, one and empty kinds are used. Every prefix shorter than the whole stream
    // must fail, even under a ceiling of 8192.
    if (!s.zlib || (s.kind != "short" && s.kind != "one" && s.kind != "empty")) continue;
    SCOPED_TRACE(s.name);
    for (std::size_t n = 0; n < s.bytes.size(); ++n)
      ASSERT_FALSE(zlib_decompress(std::span<const std::uint8_t>(s.bytes.data(), n), 8192)) << n;
  }
}

TEST(ZlibDecompress, HeaderChecksumAndLayoutRefusals) {
  const std::vector<std::uint8_t> hello = bytes_of("hello, hello, hello");
  const std::vector<std::uint8_t> good = zlib_compress(hello);
  // Builds a copy of the good stream with its two header bytes replaced.
  auto with_header = [&](std::uint8_t cmf, std::uint8_t flg) {
    std::vector<std::uint8_t> s = good;
    s[0] = cmf;
    s[1] = flg;
    return s;
  };
  EXPECT_EQ(zlib_decompress(with_header(0x08, 0x1D), 100), hello);  // window field 0 is not examined
  EXPECT_EQ(zlib_decompress(with_header(0x78, 0x9C), 100), hello);
  EXPECT_FALSE(zlib_decompress(with_header(0x79, 0x01), 100));  // not method 8
  EXPECT_FALSE(zlib_decompress(with_header(0x78, 0x20), 100));  // preset dictionary
  EXPECT_FALSE(zlib_decompress(with_header(0x78, 0x02), 100));  // check of 31 fails

  std::vector<std::uint8_t> altered = good;
  // Flipping the low bit of the last checksum byte must make the stream fail.
  altered.back() ^= 1;
  EXPECT_FALSE(zlib_decompress(altered, 100));

  // Bytes between the end of the DEFLATE data and the checksum are ignored.
  std::vector<std::uint8_t> padded = good;
  // Five bytes go just before the four checksum bytes.
  padded.insert(padded.end() - 4, {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
  EXPECT_EQ(zlib_decompress(padded, 100), hello);

  // A stream that reaches into the last four bytes fails: the checksum is not DEFLATE data.
  std::vector<std::uint8_t> short_tail(good.begin(), good.end() - 1);
  EXPECT_FALSE(zlib_decompress(short_tail, 100));

  // Five bytes cannot hold the two-byte header plus the four-byte checksum.
  EXPECT_FALSE(zlib_decompress(std::span<const std::uint8_t>(good.data(), 5), 100));
}

// The ceiling comes from untrusted headers: nothing of it is reserved, and output stops there.
TEST(ZlibDecompress, CeilingIsNeverReservedAndStopsTheOutput) {
  const std::vector<std::uint8_t> hello = bytes_of("hello");
  const std::vector<std::uint8_t> stream = zlib_compress(hello);
  // These ceilings succeed because nothing is reserved from them; reserving 2^50 bytes up front
  // could not.
  EXPECT_EQ(zlib_decompress(stream, kNoCeiling), hello);
  EXPECT_EQ(zlib_decompress(stream, std::uint64_t(1) << 50), hello);

  // 103 MB of one byte in 650 KB of stream; the decode gives up at a 1 MiB ceiling.
  StreamBits b;
  b.put(1, 1).put(1, 2);
  const BlockCodes c = BlockCodes::fixed();
  c.literals(b, "q");
  // One literal plus 400000 × 258 gives 103,200,001 bytes, about 98 times the 1,048,576-byte
  // ceiling below.
  for (int i = 0; i < 400000; ++i) c.match(b, 258, 1);
  c.end(b);
  std::vector<std::uint8_t> bomb = {0x78, 0x01};
  const std::vector<std::uint8_t> body = b.done();
  bomb.insert(bomb.end(), body.begin(), body.end());
  bomb.insert(bomb.end(), {0, 0, 0, 0});
  EXPECT_FALSE(zlib_decompress(bomb, 1 << 20));
}
