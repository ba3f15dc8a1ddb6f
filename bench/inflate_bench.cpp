// Inflate throughput against Python's zlib.decompress on the same streams.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVATINE_PYTHON=OFF -DKOLVATINE_BENCH=ON
//   cmake --build build/rel && ./build/rel/bench_inflate_bench [MiB]
//
// Makes two streams with python3 (level 6): mixed disk-image-like data (zero sectors, text,
// noise, fill bytes, short patterns, counting tables) and plain text, then decodes each with
// zlib_decompress and inflate_bounded, best of five, and with Python's zlib.decompress.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/inflate.hpp"
#include "codec/zlib.hpp"

namespace {

// Run by python3 with the work directory and a size in MiB. It is seeded with 7, so for a given
// size both streams come out the same on every run, and each is written as its plain .bin bytes
// beside a level-6 .z zlib stream. The mixed stream strings together pieces of 512 to 32,768
// bytes, each one of six kinds picked at random.
constexpr const char* kMaker = R"PY(
import random, struct, sys, zlib
out, mib = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
words = [''.join(r.choice('etaoinshrdlucmfwypvbgkqjxz') for _ in range(r.randint(1, 10))) for _ in range(5000)]
def text(n):
    parts, total = [], 0
    while total < n:
        w = r.choice(words) + (r.choice(['. ', ', ', '\n']) if r.random() < 0.1 else ' ')
        parts.append(w); total += len(w)
    return ''.join(parts).encode()[:n]
def mixed(n):
    parts, total = [], 0
    while total < n:
        k = r.randrange(6); size = 512 * r.randint(1, 64)
        if k == 0: p = bytes(size)
        elif k == 1: p = text(size)
        elif k == 2: p = r.randbytes(size)
        elif k == 3: p = bytes([r.randrange(256)]) * size
        elif k == 4: p = (r.randbytes(r.randint(2, 7)) * size)[:size]
        else:
            start = r.randrange(65536)
            p = struct.pack('<%dH' % (size // 2), *[(start + i) & 0xFFFF for i in range(size // 2)])
        parts.append(p); total += len(p)
    return b''.join(parts)[:n]
for name, data in (('mixed', mixed(mib << 20)), ('text', text(mib << 20))):
    open(f'{out}/{name}.bin', 'wb').write(data)
    open(f'{out}/{name}.z', 'wb').write(zlib.compress(data, 6))
)PY";

// Decompresses the given stream five times, keeps the fastest wall time and prints decimal
// megabytes per second of output, the same unit best_mbps reports.
constexpr const char* kTimer = R"PY(
import sys, time, zlib
z = open(sys.argv[1], 'rb').read()
best = min((lambda t: (zlib.decompress(z), time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(5))
print(len(zlib.decompress(z)) / best / 1e6)
)PY";

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell(const std::string& command) {
  std::string out;
  // Collects the command's standard output; if the process cannot be started the result is empty,
  // and the command's exit status is never looked at.
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

template <class F>
double best_mbps(std::size_t bytes, F&& f) {
  // Keeps the shortest of five timed calls and divides the output size by it: 67,108,864 bytes in
  // a best of 0.1 s gives about 671 MB/s.
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return bytes / best / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  char dir[] = "/tmp/kolvatine-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in the array itself, which is why the template is a
  // writable char array.
  if (!mkdtemp(dir)) return 1;
  const std::string d = dir;
  std::ofstream(d + "/make.py") << kMaker;
  std::ofstream(d + "/time.py") << kTimer;
  if (std::system(("python3 " + d + "/make.py " + d + " " + std::to_string(mib)).c_str()) != 0) return 1;

  int status = 0;
  for (const char* name : {"mixed", "text"}) {
    const std::vector<std::uint8_t> data = slurp(d + "/" + name + ".bin");
    const std::vector<std::uint8_t> stream = slurp(d + "/" + name + ".z");
    // The deflate body alone, with the two-byte zlib header and the four-byte Adler-32 trailer cut
    // off, so inflate_bounded gets raw deflate while zlib_decompress gets the wrapped stream.
    const std::span<const std::uint8_t> raw(stream.data() + 2, stream.size() - 6);
    // Cleared by any mismatch in any of the ten decodes of this stream; that sets the exit status
    // to 1.
    bool same = true;
    const double ours = best_mbps(data.size(), [&] { same &= kolvatine::zlib_decompress(stream, data.size()) == data; });
    const double bounded = best_mbps(data.size(), [&] { same &= kolvatine::inflate_bounded(raw, data.size()) == data; });
    const double python = std::atof(shell("python3 " + d + "/time.py " + d + "/" + name + ".z").c_str());
    std::printf("%-5s %d MiB -> %zu bytes of stream: zlib_decompress %.0f MB/s, inflate_bounded %.0f MB/s, "
                "Python zlib.decompress %.0f MB/s, ratio %.2f%s\n",
                name, mib, stream.size(), ours, bounded, python, ours / python, same ? "" : "  OUTPUT DIFFERS");
    if (!same) status = 1;
  }
  shell("rm -rf " + d);
  return status;
}
