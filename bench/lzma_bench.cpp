// LZMA2 decoding speed against Python's lzma module on the same 64 MiB stream.
// Usage: bench_lzma_bench [work-directory]   (python3 makes the stream there; about 10 s)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/byte_source.hpp"
#include "codec/lzma2_decoder.hpp"
#include "codec/lzma_sink.hpp"
#include "common/crc32.hpp"

using namespace kolvatine;

namespace {

// Text, structured records and noise, cut into pieces of 1 to 64 KiB and interleaved, so
// the stream has literals, short and long matches, and a few uncompressed chunks.
constexpr const char* kScript = R"PY(
import lzma, random, struct, sys, time, zlib
out = sys.argv[1]
rng = random.Random(99)
WORDS = [w.encode() for w in ("the quick brown fox jumps over lazy dog sector track head cylinder disk flux "
    "archive member folder window dictionary literal match repeat distance length boot record fat cluster").split()]
text = b" ".join(rng.choices(WORDS, k=700_000))
records = b"".join(struct.pack("<IHH", i * 7, i & 0xFFFF, (i * 31) & 0xFFFF) for i in range(250_000))
noise = rng.randbytes(1 << 20)
corpus = [text, records, noise]
data = bytearray()
while len(data) < 64 << 20:
    src = rng.choices(corpus, weights=[6, 3, 1])[0]
    n = rng.randrange(1024, 65536)
    o = rng.randrange(0, len(src) - n)
    data += src[o:o + n]
data = bytes(data[:64 << 20])
filters = [{"id": lzma.FILTER_LZMA2, "preset": 3}]
coded = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
open(out + "/bench.lzma2", "wb").write(coded)
best = min(
    (lambda t: (lzma.decompress(coded, format=lzma.FORMAT_RAW, filters=filters), time.perf_counter() - t)[1])(time.perf_counter())
    for _ in range(3))
props = lzma._encode_filter_properties(filters[0])
print(len(data), zlib.crc32(data), props[0], best)
)PY";

// Keeps only a running CRC-32 and byte count of the decoded output, folding bytes in the order
// write_at receives them and ignoring the offset, so main can compare both with the length and
// zlib.crc32 the script printed.
class CrcSink final : public DecodeSink {
 public:
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    crc = crc32_update(crc, bytes.data(), bytes.size());
    total += bytes.size();
    return {};
  }
  // Accepts every offset, so the decoder delivers all of its output here.
  bool wants(std::uint64_t) override { return true; }
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // With no directory given, a fresh one is made under /tmp; a given one is used as it stands and
  // must be writable.
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty()) {
    char pattern[] = "/tmp/kolvatine-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
  }
  const std::string script = dir + "/make.py";
  std::ofstream(script) << kScript;
  FILE* pipe = popen(("python3 '" + script + "' '" + dir + "'").c_str(), "r");
  if (!pipe) return 1;
  unsigned long long size = 0;
  unsigned long crc = 0;
  unsigned code = 0;
  double python_seconds = 0;
  // The script prints four fields: the decoded length, its zlib CRC-32, the LZMA2 property byte
  // that encodes the dictionary size, and Python's best time of three decodes. A failing python3
  // or fewer than four fields ends the run.
  const int fields = std::fscanf(pipe, "%llu %lu %u %lf", &size, &crc, &code, &python_seconds);
  if (pclose(pipe) != 0 || fields != 4) {
    std::fprintf(stderr, "python3 could not make the stream\n");
    return 1;
  }
  std::ifstream in(dir + "/bench.lzma2", std::ios::binary);
  // The parentheses round the first iterator keep this a variable definition rather than a
  // function declaration.
  const std::vector<std::uint8_t> coded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    // A fresh sink and source for each run, so the CRC, the count and the read position start
    // over; the three runs match the three decodes the script timed.
    CrcSink sink;
    SliceSource source(coded);
    const auto start = std::chrono::steady_clock::now();
    const Status status = lzma2_decode(source, static_cast<std::uint8_t>(code), size, sink);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed decode, an output of the wrong length or a CRC mismatch ends the program with
    // status 1 rather than reporting a time.
    if (!status || sink.total != size || sink.crc != crc) {
      std::fprintf(stderr, "decode failed or differs: %s\n", status ? "output differs" : status.error().reason.c_str());
      return 1;
    }
    best = std::min(best, seconds);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("stream: %zu coded bytes -> %llu bytes\n", coded.size(), size);
  std::printf("python lzma : %.3f s  %.1f MiB/s\n", python_seconds, mib / python_seconds);
  std::printf("kolvatine   : %.3f s  %.1f MiB/s\n", best, mib / best);
  // Above 1 means faster than Python: 0.8 s for Python and 0.4 s here print 2.00x.
  std::printf("speed ratio : %.2fx of python's lzma\n", python_seconds / best);
  return 0;
}
