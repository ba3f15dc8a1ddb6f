/*
 * Builds the shared DEFLATE test corpus by writing an embedded Python generator into a temporary
 * directory, running it with python3, and loading what it writes back. The script leaves one .bin
 * file per data kind, one compressed file per stream, and a manifest whose lines name each stream,
 * its kind and whether it is raw or zlib. make_corpus reads that manifest line by line into a
 * DeflateCorpus. deflate_corpus builds it on first call and hands every caller the same object.
 */
#include "deflate_corpus.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace kvtest {

namespace {

// Levels 0-9 raw and zlib-wrapped for every kind; for the larger kinds also every strategy, a
// small memory level, flushes that cut the stream into many blocks (empty stored blocks
// included) and a 512-byte window.
constexpr const char* kGenerator = R"PY(
import os, random, struct, sys, zlib
from concurrent.futures import ThreadPoolExecutor

out = sys.argv[1]
r = random.Random(20261214)
letters = 'etaoinshrdlucmfwypvbgkqjxz'
words = [''.join(r.choice(letters) for _ in range(r.randint(1, 10))) for _ in range(3000)]

def text(n):
    parts, total = [], 0
    while total < n:
        w = r.choice(words) + (r.choice(['. ', ', ', '\n']) if r.random() < 0.1 else ' ')
        parts.append(w); total += len(w)
    return ''.join(parts).encode()[:n]

def mixed(n):
    # Disk-image-like: sectors of zeros, text, noise, fill bytes, short patterns, counting tables.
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

def runs(n):
    parts, total = [], 0
    while total < n:
        p = bytes([r.randrange(256)]) * r.choice([1, 2, 3, 257, 258, 259, 1000, 40000])
        parts.append(p); total += len(p)
    return b''.join(parts)[:n]

kinds = {
    'empty': b'',
    'one': b'Q',
    'random': r.randbytes(100000),
    'zeros': bytes(300000),
    'runs': runs(300000),
    'periodic': b''.join((r.randbytes(p) * (4000 // p)) for p in range(1, 40)),
    'text': text(200000),
    'mixed': mixed(1 << 20),
    'big': mixed(8 << 20),
    'short': text(3000),
}

jobs = []
for name, data in kinds.items():
    with open(os.path.join(out, name + '.bin'), 'wb') as f: f.write(data)
    for level in range(10):
        jobs.append((name, f'L{level}', level, 8, zlib.Z_DEFAULT_STRATEGY, None))
    if name in ('text', 'mixed', 'runs', 'short'):
        for sname in ('Z_FILTERED', 'Z_HUFFMAN_ONLY', 'Z_RLE', 'Z_FIXED'):
            jobs.append((name, sname, 6, 8, getattr(zlib, sname), None))
        jobs.append((name, 'mem1', 9, 1, zlib.Z_DEFAULT_STRATEGY, None))
        jobs.append((name, 'sync', 6, 8, zlib.Z_DEFAULT_STRATEGY, zlib.Z_SYNC_FLUSH))
        jobs.append((name, 'full', 1, 8, zlib.Z_DEFAULT_STRATEGY, zlib.Z_FULL_FLUSH))

def run(job):
    name, tag, level, mem, strategy, flush = job
    data = kinds[name]
    lines = []
    for form, wbits in (('raw', -15), ('zlib', 15), ('raw9', -9)):
        if form == 'raw9' and tag != 'L6': continue
        c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem, strategy)
        if flush is None:
            z = c.compress(data) + c.flush()
        else:
            z = b''.join(c.compress(data[i:i + 7001]) + c.flush(flush) for i in range(0, len(data), 7001)) + c.flush()
        path = f'{name}.{tag}.{form}'
        with open(os.path.join(out, path), 'wb') as f: f.write(z)
        lines.append(f'{path} {name} {"zlib" if form == "zlib" else "raw"}')
    return lines

with ThreadPoolExecutor(8) as ex:
    manifest = [l for ls in ex.map(run, jobs) for l in ls]
with open(os.path.join(out, 'manifest'), 'w') as f: f.write('\n'.join(manifest) + '\n')
)PY";

// Keeps the TempDir alive past make_corpus, so the path stored in corpus.dir keeps naming it while
// the corpus is in use.
std::unique_ptr<TempDir> g_dir;

DeflateCorpus make_corpus() {
  DeflateCorpus corpus;
  g_dir = std::make_unique<TempDir>();
  corpus.dir = g_dir->path();
  const auto script = corpus.dir / "make_corpus.py";
  {
    // Scoped so the ofstream is destroyed, flushing and closing the script, before python3 runs it
    // below.
    std::ofstream out(script);
    out << kGenerator;
  }
  // Both paths are shell-quoted because a temporary directory path may hold spaces or shell
  // characters. If no manifest appears, getline fails at once and the corpus keeps no streams,
  // which the EXPECT_GT below reports.
  run_ok("python3 " + shell_quote(script.string()) + " " + shell_quote(corpus.dir.string()));
  std::ifstream manifest(corpus.dir / "manifest");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    CorpusStream s;
    std::string form;
    // A manifest line reads "path kind form", e.g. "text.L6.raw text raw"; a line lacking any of
    // the three fields is skipped rather than failing.
    if (!(fields >> s.name >> s.kind >> form)) continue;
    // Only the word "zlib" marks a wrapped stream; the generator writes "raw" for both its 15-bit
    // and 9-bit window raw forms.
    s.zlib = form == "zlib";
    s.bytes = read_file(corpus.dir / s.name);
    // Each kind's source data is read once, on the first stream naming it, however many streams
    // share that kind.
    if (!corpus.data.contains(s.kind)) corpus.data[s.kind] = read_file(corpus.dir / (s.kind + ".bin"));
    corpus.streams.push_back(std::move(s));
  }
  // The job list yields 266 streams: 10 kinds × 10 levels in raw and zlib form, one 9-bit-window
  // raw stream per kind at level 6, and 7 extra jobs × 2 forms for each of four kinds. A count of
  // 200 or fewer means generation failed or stopped early.
  EXPECT_GT(corpus.streams.size(), 200u) << "the python3 corpus generator produced too few streams";
  return corpus;
}

}  // namespace

const DeflateCorpus& deflate_corpus() {
  // A function-local static is initialized on the first call only, thread-safely by the language's
  // rules, and every later call returns the same object.
  static const DeflateCorpus corpus = make_corpus();
  return corpus;
}

}  // namespace kvtest
