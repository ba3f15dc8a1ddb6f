// LZMA and LZMA2 decoding: differential against Python's lzma module (the fixtures are
// made in the suite's setup), the sink protocol, and hand-made streams, valid and not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/byte_source.hpp"
#include "codec/lzma2_decoder.hpp"
#include "codec/lzma_decoder.hpp"
#include "codec/lzma_range_decoder.hpp"
#include "codec/lzma_sink.hpp"
#include "codec/lzma_window.hpp"
#include "lzma_test_encoder.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::LzmaTestEncoder;
using kvtest::lzma2_chunk;
using kvtest::lzma2_plain_chunk;
using Bytes = std::vector<std::uint8_t>;

// Errors compare through their structural form, which a failure prints readably.
#define EXPECT_ERROR(actual, expected) EXPECT_EQ(debug_error(actual), debug_error(expected))

namespace {

// Writes NAME.bin (the plain bytes), NAME.stream (the raw coded stream) and a manifest line
// "NAME lzma|lzma2 PROPERTIES-HEX SIZE" for every fixture; "small" and "big" run apart.
constexpr const char* kFixtureScript = R"PY(
import lzma, os, random, struct, sys

out = sys.argv[1]
part = sys.argv[2]
rng = random.Random(20240607)
WORDS = [w.encode() for w in (
    "the quick brown fox jumps over lazy dog sector track head cylinder disk flux "
    "archive member folder window dictionary literal match repeat distance length").split()]

def text(n):
    parts = []
    size = 0
    while size < n:
        w = rng.choice(WORDS) + (b"\n" if rng.random() < 0.1 else b" ")
        parts.append(w)
        size += len(w)
    return b"".join(parts)[:n]

def counters(n):
    return b"".join(struct.pack("<IH", i * 7, i & 0xFFFF) for i in range(n // 6 + 1))[:n]

def mixed(n):
    data = bytearray()
    while len(data) < n:
        kind = rng.randrange(5)
        if kind == 0:
            data += rng.randbytes(rng.randrange(1, 70000))
        elif kind == 1 and data:
            start = rng.randrange(len(data))
            data += data[start:start + rng.randrange(1, 5000)]
        elif kind == 2:
            data += bytes([rng.randrange(256)]) * rng.randrange(1, 3000)
        elif kind == 3:
            data += text(rng.randrange(1, 40000))
        else:
            data += counters(rng.randrange(1, 20000))
    return bytes(data[:n])

manifest = open(os.path.join(out, f"manifest-{part}.txt"), "w")

def add(name, data, filt):
    comp = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[filt])
    props = lzma._encode_filter_properties(filt)
    kind = "lzma2" if filt["id"] == lzma.FILTER_LZMA2 else "lzma"
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, name + ".stream"), "wb") as f:
        f.write(comp)
    manifest.write(f"{name} {kind} {props.hex()} {len(data)}\n")

if part == "small":
    sets = {
        "empty": b"",
        "one": b"A",
        "text": text(120_000),
        "random": rng.randbytes(100_000),
        "mixed": mixed(1_500_000),
        "counters": counters(100_000),
        "zeros": bytes(1_000_000),
    }
    for fid, fname in ((lzma.FILTER_LZMA1, "l1"), (lzma.FILTER_LZMA2, "l2")):
        for sname, data in sets.items():
            add(f"{fname}-{sname}", data, {"id": fid, "preset": 6 if len(data) < 200_000 else 2})
        for lc, lp, pb in ((0, 0, 0), (4, 0, 0), (0, 4, 4), (1, 3, 4), (2, 2, 1), (3, 1, 0)):
            for sname in ("text", "counters"):
                add(f"{fname}-{sname}-lc{lc}lp{lp}pb{pb}", sets[sname][:50_000],
                    {"id": fid, "preset": 2, "lc": lc, "lp": lp, "pb": pb})
        for mf in (lzma.MF_HC3, lzma.MF_HC4, lzma.MF_BT2, lzma.MF_BT3, lzma.MF_BT4):
            for mode in (lzma.MODE_FAST, lzma.MODE_NORMAL):
                add(f"{fname}-text-mf{mf}-mode{mode}", sets["text"][:40_000],
                    {"id": fid, "preset": 3, "mf": mf, "mode": mode, "nice_len": 5 if mode == lzma.MODE_FAST else 273})
        add(f"{fname}-mixed-preset0", sets["mixed"], {"id": fid, "preset": 0})
        add(f"{fname}-mixed-extreme", sets["mixed"][:250_000], {"id": fid, "preset": 9 | lzma.PRESET_EXTREME})
        add(f"{fname}-mixed-dict4k", sets["mixed"][:1_000_000], {"id": fid, "preset": 1, "dict_size": 4096})

    # The same text in the .lzma container: a 13-byte header (properties, dictionary, size), then the stream.
    with open(os.path.join(out, "text.alone"), "wb") as f:
        f.write(lzma.compress(sets["text"], format=lzma.FORMAT_ALONE))

    # A stream that starts with a long run of zeros, so its second chunk continues the model
    # of the first over nothing but zeros.
    zeros_then_text = bytes(3_000_000) + sets["text"]
    add("l2-zeros-then-text", zeros_then_text, {"id": lzma.FILTER_LZMA2, "preset": 1, "dict_size": 8 << 20})

else:
    # Past 64 MiB of output through a 64 KiB dictionary: a block repeated with a counter.
    block = rng.randbytes(3000)
    big = bytearray()
    i = 0
    while len(big) < 68 * 1024 * 1024 + 12345:
        big += block
        big += struct.pack("<I", i)
        i += 1
    big = bytes(big)
    add("l2-big", big, {"id": lzma.FILTER_LZMA2, "preset": 0, "dict_size": 65536, "nice_len": 273})
    add("l1-big", big, {"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 65536, "nice_len": 273})

manifest.close()
)PY";

struct Fixture {
  std::string name;
  bool lzma2 = false;
  Bytes properties;  // the dictionary code (LZMA2), or the properties byte and dictionary size
  std::uint64_t size = 0;
};

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Checks every write against the protocol (increasing, gap-free offsets) and, when given the
// expected output, against it; keeps the bytes otherwise.
class RecordingSink : public DecodeSink {
 public:
  explicit RecordingSink(const Bytes* expected = nullptr) : expected_(expected) {}

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    EXPECT_EQ(offset, total) << "write out of order or with a gap";
    writes.push_back(bytes.size());
    if (expected_ != nullptr) {
      if (offset + bytes.size() > expected_->size() ||
          std::memcmp(expected_->data() + offset, bytes.data(), bytes.size()) != 0) {
        ++mismatches;
      }
    } else {
      this->bytes.insert(this->bytes.end(), bytes.begin(), bytes.end());
    }
    total = offset + bytes.size();
    if (fail_on_write && writes.size() == *fail_on_write)
      return fail_io(ErrorCategory::NoSpace, "the spool is full");
    return {};
  }

  bool wants(std::uint64_t offset) override {
    queries.push_back(offset);
    return offset < stop_at;
  }

  Bytes bytes;
  std::vector<std::size_t> writes;
  std::vector<std::uint64_t> queries;
  std::uint64_t total = 0;
  int mismatches = 0;
  std::uint64_t stop_at = std::numeric_limits<std::uint64_t>::max();
  std::optional<std::size_t> fail_on_write;

 private:
  const Bytes* expected_;
};

struct Chunk {
  std::uint8_t control;
  std::uint64_t start;  // output position of its first byte
  std::uint64_t unpacked;
};

// The chunk table of a well-formed LZMA2 stream.
std::vector<Chunk> lzma2_chunks(const Bytes& s) {
  std::vector<Chunk> out;
  std::size_t i = 0;
  std::uint64_t position = 0;
  while (i < s.size() && s[i] != 0) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      const std::uint64_t size = ((std::uint64_t{s[i + 1]} << 8) | s[i + 2]) + 1;
      out.push_back({c, position, size});
      i += 3 + size;
      position += size;
    } else {
      const std::uint64_t u = ((std::uint64_t{c} & 0x1F) << 16 | std::uint64_t{s[i + 1]} << 8 | s[i + 2]) + 1;
      const std::size_t p = ((std::size_t{s[i + 3]} << 8) | s[i + 4]) + 1;
      out.push_back({c, position, u});
      i += 5 + (c >= 0xC0 ? 1 : 0) + p;
      position += u;
    }
  }
  return out;
}

Status decode_lzma(const Bytes& coded, std::uint8_t properties, std::uint32_t dictionary, std::uint64_t declared,
                   DecodeSink& sink) {
  SliceSource source(coded);
  return lzma_decode(source, properties, dictionary, declared, sink);
}

Status decode_lzma2(const Bytes& coded, std::uint8_t code, std::uint64_t declared, DecodeSink& sink) {
  SliceSource source(coded);
  return lzma2_decode(source, code, declared, sink);
}

class LzmaOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kvtest::TempDir;
    const auto script = *dir_ / "fixtures.py";
    std::ofstream(script) << kFixtureScript;
    const std::string s = kvtest::shell_quote(script.string());
    const std::string d = kvtest::shell_quote(dir_->path().string());
    kvtest::run_ok("python3 " + s + " " + d + " small & a=$!; python3 " + s + " " + d + " big & b=$!; wait $a && wait $b");
    for (const char* part : {"small", "big"}) {
      std::ifstream manifest(*dir_ / (std::string("manifest-") + part + ".txt"));
      std::string name, kind, props;
      std::uint64_t size;
      while (manifest >> name >> kind >> props >> size) {
        Fixture f{name, kind == "lzma2", {}, size};
        for (std::size_t i = 0; i + 1 < props.size(); i += 2)
          f.properties.push_back(static_cast<std::uint8_t>(std::stoul(props.substr(i, 2), nullptr, 16)));
        fixtures_.push_back(f);
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    fixtures_.clear();
  }

  static const Fixture& fixture(const std::string& name) {
    for (const Fixture& f : fixtures_)
      if (f.name == name) return f;
    ADD_FAILURE() << "no fixture " << name;
    static Fixture none;
    return none;
  }
  static Bytes plain(const Fixture& f) { return slurp(*dir_ / (f.name + ".bin")); }
  static Bytes coded(const Fixture& f) { return slurp(*dir_ / (f.name + ".stream")); }
  // One read of the whole file: the big fixtures are tens of MiB.
  static Bytes slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes out(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    EXPECT_TRUE(in) << path;
    return out;
  }

  static Status decode(const Fixture& f, const Bytes& stream, std::uint64_t declared, DecodeSink& sink,
                       SliceSource* source_out = nullptr) {
    SliceSource local(stream);
    SliceSource& source = source_out ? *source_out : local;
    if (f.lzma2) return lzma2_decode(source, f.properties.at(0), declared, sink);
    return lzma_decode(source, f.properties.at(0), le32(&f.properties.at(1)), declared, sink);
  }

  static kvtest::TempDir* dir_;
  static std::vector<Fixture> fixtures_;
};

kvtest::TempDir* LzmaOracle::dir_ = nullptr;
std::vector<Fixture> LzmaOracle::fixtures_;

}  // namespace

// Every fixture: LZMA1 (each ending in an end marker) and LZMA2, empty to megabytes, text,
// random, runs, structured data, every lc/lp/pb and match finder, 4 KiB to 8 MiB dictionaries.
TEST_F(LzmaOracle, EveryFixtureDecodesByteForByte) {
  ASSERT_GE(fixtures_.size(), 60u);
  std::set<std::uint8_t> kinds;
  for (const Fixture& f : fixtures_) {
    if (f.name.ends_with("-big")) continue;
    SCOPED_TRACE(f.name);
    const Bytes expected = plain(f);
    const Bytes stream = coded(f);
    ASSERT_EQ(expected.size(), f.size);
    // Whatever follows a stream is none of its business.
    Bytes followed = stream;
    followed.insert(followed.end(), {0xEE, 0xEE, 0xEE});
    RecordingSink sink(&expected);
    SliceSource source(followed);
    const Status status = decode(f, followed, f.size, sink, &source);
    ASSERT_TRUE(status) << display_error(status.error());
    EXPECT_EQ(sink.total, f.size);
    EXPECT_EQ(sink.mismatches, 0);
    if (f.lzma2) {
      // Nothing after the terminator is read.
      EXPECT_EQ(source.position(), stream.size());
      for (const Chunk& c : lzma2_chunks(stream)) kinds.insert(c.control < 0x80 ? c.control : c.control & 0xE0);
    }
  }
  // The encoder's chunks came in every kind it writes: dictionary-reset and continuing
  // uncompressed chunks, and LZMA chunks that reset everything, reset the state, or continue.
  EXPECT_EQ(kinds, (std::set<std::uint8_t>{0x01, 0x02, 0x80, 0xA0, 0xE0}));
}

// Past 64 MiB of output through a 64 KiB dictionary: the output reaches the sink in 1 MiB
// pieces as the decode goes, the rest at the end; the same stream through the smallest
// window (a dictionary size of 0, read as 4 KiB) decodes the same.
TEST_F(LzmaOracle, OutputPast64MiBThroughSmallWindow) {
  for (const char* name : {"l2-big", "l1-big"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixture(name);
    ASSERT_GT(f.size, kLzmaWindowBound);
    const Bytes expected = plain(f);
    const Bytes stream = coded(f);
    RecordingSink sink(&expected);
    const Status status = decode(f, stream, f.size, sink);
    ASSERT_TRUE(status) << display_error(status.error());
    EXPECT_EQ(sink.total, f.size);
    EXPECT_EQ(sink.mismatches, 0);
    ASSERT_GE(sink.writes.size(), 60u);
    // All but the final flush (one piece or two, as the ring wraps) are exactly 1 MiB.
    std::size_t full = 0;
    while (full < sink.writes.size() && sink.writes[full] == kLzmaHandOverBytes) ++full;
    EXPECT_GE(full + 2, sink.writes.size());
  }
  const Fixture& f = fixture("l1-big");
  const Bytes expected = plain(f);
  const Bytes stream = coded(f);
  for (std::uint32_t dictionary : {0u, 4096u}) {
    SCOPED_TRACE(dictionary);
    RecordingSink sink(&expected);
    const Status status = decode_lzma(stream, f.properties[0], dictionary, f.size, sink);
    ASSERT_TRUE(status) << display_error(status.error());
    EXPECT_EQ(sink.total, f.size);
    EXPECT_EQ(sink.mismatches, 0);
  }
}

// The .lzma container's stream (end marker, unknown size in its header) with the size known
// from elsewhere; a marker before the declared size is refused, and bytes missing from the
// end are not missed once the output is complete.
TEST_F(LzmaOracle, AloneContainerAndEndMarkers) {
  const Bytes file = kvtest::read_file(*dir_ / "text.alone");
  const Bytes expected = plain(fixture("l1-text"));
  ASSERT_GT(file.size(), 13u);
  EXPECT_EQ(std::count(file.begin() + 5, file.begin() + 13, 0xFF), 8);  // size unknown
  const std::uint8_t properties = file[0];
  const std::uint32_t dictionary = le32(&file[1]);
  const Bytes stream(file.begin() + 13, file.end());

  RecordingSink sink;
  ASSERT_TRUE(decode_lzma(stream, properties, dictionary, expected.size(), sink));
  EXPECT_EQ(sink.bytes, expected);

  RecordingSink longer;
  const Status early = decode_lzma(stream, properties, dictionary, expected.size() + 1, longer);
  ASSERT_FALSE(early);
  EXPECT_ERROR(early.error(), archive_error(ErrorCategory::InvalidImage, "lzma", "stream ended after 120000 bytes, expected 120001"));
  EXPECT_EQ(display_error(early.error()), "invalid lzma archive: stream ended after 120000 bytes, expected 120001");

  const Bytes clipped(stream.begin(), stream.end() - 1);
  RecordingSink clipped_sink;
  ASSERT_TRUE(decode_lzma(clipped, properties, dictionary, expected.size(), clipped_sink));
  EXPECT_EQ(clipped_sink.bytes, expected);
}

// `wants` is asked at 0 and then whenever the output has passed the last question by 4 KiB;
// the decode stops at the first question answered false, having handed over exactly the
// output up to that point.
TEST_F(LzmaOracle, WantsStopsLzmaSymbolsWithin4KiB) {
  for (const char* name : {"l1-text", "l2-text", "l2-mixed"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixture(name);
    const Bytes expected = plain(f);
    for (std::uint64_t stop_at : {std::uint64_t{1}, std::uint64_t{50'000}, std::uint64_t{100'003}}) {
      RecordingSink sink;
      sink.stop_at = stop_at;
      ASSERT_TRUE(decode(f, coded(f), f.size, sink));
      ASSERT_GE(sink.queries.size(), 2u);
      EXPECT_EQ(sink.queries.front(), 0u);
      for (std::size_t i = 1; i < sink.queries.size(); ++i) {
        // One symbol adds at most 273 bytes, so a question comes at most 272 bytes late.
        EXPECT_GE(sink.queries[i] - sink.queries[i - 1], kLzmaQueryInterval);
        EXPECT_LE(sink.queries[i] - sink.queries[i - 1], kLzmaQueryInterval + 272);
      }
      const std::uint64_t last = sink.queries.back();
      EXPECT_GE(last, stop_at);
      EXPECT_LT(sink.queries[sink.queries.size() - 2], stop_at);
      EXPECT_EQ(sink.total, last);
      EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), expected.begin()));
    }
  }
}

// Inside uncompressed chunks nothing is asked: the decode stops at the first chunk boundary
// at or past the point the sink wanted.
TEST_F(LzmaOracle, WantsStopsUncompressedChunksAtTheirEnd) {
  const Fixture& f = fixture("l2-random");
  const Bytes stream = coded(f);
  const std::vector<Chunk> chunks = lzma2_chunks(stream);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].control, 0x01);
  RecordingSink sink;
  sink.stop_at = 10'000;
  ASSERT_TRUE(decode(f, stream, f.size, sink));
  EXPECT_EQ(sink.queries, (std::vector<std::uint64_t>{0, chunks[1].start}));
  EXPECT_EQ(sink.total, chunks[1].start);
  const Bytes expected = plain(f);
  EXPECT_EQ(sink.bytes, Bytes(expected.begin(), expected.begin() + chunks[1].start));
}

// A sink that wants nothing gets nothing; LZMA has read only the range coder's five
// opening bytes, LZMA2 not even the first control byte.
TEST_F(LzmaOracle, SinkWantingNothingGetsNothing) {
  for (const char* name : {"l1-text", "l2-text"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixture(name);
    const Bytes stream = coded(f);
    RecordingSink sink;
    sink.stop_at = 0;
    SliceSource source(stream);
    ASSERT_TRUE(decode(f, stream, f.size, sink, &source));
    EXPECT_TRUE(sink.writes.empty());
    EXPECT_EQ(sink.queries, std::vector<std::uint64_t>{0});
    EXPECT_EQ(source.position(), f.lzma2 ? 0u : 5u);
  }
}

// A sink's write error ends the decode unchanged, mid-stream or at the final flush.
TEST_F(LzmaOracle, SinkWriteErrorEndsDecode) {
  for (const char* name : {"l1-big", "l2-text"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixture(name);
    RecordingSink sink;
    sink.fail_on_write = f.size > kLzmaWindowBound ? 3 : 1;
    const Status status = decode(f, coded(f), f.size, sink);
    ASSERT_FALSE(status);
    EXPECT_ERROR(status.error(), Error::io(ErrorCategory::NoSpace, "the spool is full"));
    EXPECT_EQ(sink.writes.size(), *sink.fail_on_write);
  }
}

// A dictionary past the 64 MiB bound is refused only when the output could need it.
TEST_F(LzmaOracle, WindowBound) {
  const Fixture& f = fixture("l1-text");
  const Bytes stream = coded(f);
  RecordingSink sink;
  ASSERT_TRUE(decode_lzma(stream, f.properties[0], 128u << 20, f.size, sink));
  EXPECT_EQ(sink.bytes, plain(f));

  RecordingSink big;
  const Status status = decode_lzma(stream, f.properties[0], 128u << 20, 100u << 20, big);
  ASSERT_FALSE(status);
  EXPECT_ERROR(status.error(), archive_error(ErrorCategory::Unsupported, "lzma",
                                          "a 134217728-byte dictionary is past the 67108864-byte window bound"));

  const Fixture& f2 = fixture("l2-text");
  RecordingSink big2;
  const Status status2 = decode_lzma2(coded(f2), 37, 100u << 20, big2);  // 3 << 29 bytes
  ASSERT_FALSE(status2);
  EXPECT_ERROR(status2.error(), archive_error(ErrorCategory::Unsupported, "lzma",
                                           "a 1610612736-byte dictionary is past the 67108864-byte window bound"));
  RecordingSink code40;
  ASSERT_TRUE(decode_lzma2(coded(f2), 40, f2.size, code40));
  EXPECT_EQ(code40.bytes, plain(f2));
}

// Valid archives carry an LZMA chunk that continues its model (0x80-0x9F) right after an
// uncompressed chunk. Built from the encoder's own stream: its first chunk holds nothing but
// zeros, so a 4 KiB uncompressed chunk of zeros spliced in after it changes no context the
// second chunk's symbols see, and the output gains exactly those zeros.
TEST_F(LzmaOracle, UncompressedChunkThenContinuingLzmaChunk) {
  const Fixture& f = fixture("l2-zeros-then-text");
  const Bytes stream = coded(f);
  const Bytes original = plain(f);
  const std::vector<Chunk> chunks = lzma2_chunks(stream);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].control & 0xE0, 0xE0);
  ASSERT_EQ(chunks[1].control & 0xE0, 0x80);
  ASSERT_LT(chunks[1].start, 3'000'000u);  // the first chunk ends inside the zeros

  // The first chunk's bytes: header, properties, packed bytes.
  const std::size_t packed = ((std::size_t{stream[3]} << 8) | stream[4]) + 1;
  const std::size_t cut = 6 + packed;
  const Bytes zeros(4096, 0);
  Bytes spliced(stream.begin(), stream.begin() + cut);
  const Bytes plain_chunk = lzma2_plain_chunk(0x02, zeros);
  spliced.insert(spliced.end(), plain_chunk.begin(), plain_chunk.end());
  spliced.insert(spliced.end(), stream.begin() + cut, stream.end());

  Bytes expected(original.begin(), original.begin() + chunks[1].start);
  expected.insert(expected.end(), zeros.begin(), zeros.end());
  expected.insert(expected.end(), original.begin() + chunks[1].start, original.end());

  RecordingSink sink(&expected);
  const Status status = decode_lzma2(spliced, f.properties[0], expected.size(), sink);
  ASSERT_TRUE(status) << display_error(status.error());
  EXPECT_EQ(sink.total, expected.size());
  EXPECT_EQ(sink.mismatches, 0);
}
