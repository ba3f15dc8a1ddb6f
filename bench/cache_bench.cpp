// Sequential 64 KiB reads of a 1 GiB file through a CachedSource against a plain pread loop,
// and random 4 KiB reads through a SessionCache.
//
//   cache_bench [file [sequential|random]]
//   (default: a 1 GiB file created in $TMPDIR and removed afterwards, both parts)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/cache.hpp"
#include "io/cached_source.hpp"
#include "io/claim.hpp"
#include "durability/medium_device.hpp"
#include "os/files.hpp"

using namespace kolvatine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kPiece = 64 * 1024;
constexpr std::uint64_t kDefaultCacheBytes = 134217728;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(clockid_t clock) {
  struct timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall time, the calling thread's CPU time and the whole process's CPU time of one pass. On a
// loaded machine the wall time says little; the CPU times say what each thread had to do.
struct Timing {
  double wall = 1e9, caller_cpu = 1e9, process_cpu = 1e9;
  template <class F>
  void measure(F&& pass) {
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID), p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    pass();
    wall = std::min(wall, seconds_since(start));
    caller_cpu = std::min(caller_cpu, cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0);
    process_cpu = std::min(process_cpu, cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0);
  }
};

bool make_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint64_t> chunk(8 << 20 >> 3);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t done = 0; done < kFileSize; done += chunk.size() * 8) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (::write(fd, chunk.data(), chunk.size() * 8) != static_cast<ssize_t>(chunk.size() * 8)) return false;
  }
  ::close(fd);
  return true;
}

std::uint64_t pread_pass_range(const FileHandle& file, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t sum = 0;
  for (std::uint64_t at = from; at + kPiece <= to; at += kPiece) {
    if (!read_exact_at(file, at, buf)) std::abort();
    sum += buf[0];
  }
  return sum;
}

std::uint64_t pread_pass(const FileHandle& file, std::uint64_t len) {
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at < len; at += kPiece) {
    if (!read_exact_at(file, at, buf)) std::abort();
    sum += buf[0] + buf[kPiece - 1];
  }
  return sum;
}

std::uint64_t cached_pass(const SharedFile& file, std::uint64_t len) {
  CachedSource source = new_cached_source(file, len, kDefaultCacheBytes);
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at < len; at += kPiece) {
    if (!source.read_at(at, buf)) std::abort();
    sum += buf[0] + buf[kPiece - 1];
  }
  return sum;
}

// Sequential 1 MiB reads by `read(at, buffer)` over the whole length.
constexpr std::uint64_t kLargePiece = 1 << 20;
template <class Read>
std::uint64_t large_pass(std::uint64_t len, Read&& read) {
  std::vector<std::uint8_t> buf(kLargePiece);
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at + kLargePiece <= len; at += kLargePiece) {
    if (!read(at, std::span<std::uint8_t>(buf))) std::abort();
    sum += buf[0] + buf[kLargePiece - 1];
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool created = false;
  const std::string only = argc > 2 ? argv[2] : "";
  if (argc > 1) {
    path = argv[1];
  } else {
    path = os::temporary_directory() + "/kolvatine-cache-bench-" + std::to_string(getpid()) + ".bin";
    std::printf("creating %s (1 GiB)\n", path.c_str());
    if (!make_file(path)) {
      std::perror("cannot create the bench file");
      return 1;
    }
    created = true;
  }
  auto file = open_claimed(path, false);
  if (!file) {
    std::printf("%s\n", file.error().reason.c_str());
    return 1;
  }
  const std::uint64_t len = (*file)->size().value();
  pread_pass(**file, len);  // both sides read from the page cache

  if (only != "random") {
  // The cached path copies every byte twice (file to page, page to caller) on two threads; where
  // two threads cannot copy faster than one, that second copy shows in the wall time.
  Timing halves;
  for (int round = 0; round < 3; ++round) {
    halves.measure([&] {
      std::thread other([&] { pread_pass_range(**file, 0, len / 2); });
      pread_pass_range(**file, len / 2, len);
      other.join();
    });
  }
  Timing plain, cached;
  std::uint64_t check_a = 0, check_b = 0;
  for (int round = 0; round < 5; ++round) {
    plain.measure([&] { check_a = pread_pass(**file, len); });
    cached.measure([&] { check_b = cached_pass(*file, len); });
  }
  if (check_a != check_b) {
    std::printf("checksums differ\n");
    return 1;
  }
  const double gib = static_cast<double>(len) / (1ull << 30);
  std::printf("sequential 64 KiB reads of %.2f GiB (best of 5):\n", gib);
  std::printf("  pread loop          %.3f s  %.2f GiB/s  (cpu: caller %.3f s)\n", plain.wall, gib / plain.wall,
              plain.caller_cpu);
  std::printf("  CachedSource        %.3f s  %.2f GiB/s  (cpu: caller %.3f s, worker %.3f s)\n", cached.wall,
              gib / cached.wall, cached.caller_cpu, cached.process_cpu - cached.caller_cpu);
  std::printf("  ratio to pread      %.2fx wall, %.2fx caller cpu\n", cached.wall / plain.wall,
              cached.caller_cpu / plain.caller_cpu);
  std::printf("  pread on 2 threads  %.3f s  (each thread half the file: does a second copier help here?)\n",
              halves.wall);
  }
  auto device = open_medium_device(path, false);
  if (!device) return 1;
  if (only != "random") {
    // Large reads pass through the session cache straight into the caller's buffer.
    Timing plain, cached;
    std::uint64_t check_a = 0, check_b = 0;
    for (int round = 0; round < 5; ++round) {
      plain.measure([&] {
        check_a = large_pass(len, [&](std::uint64_t at, std::span<std::uint8_t> b) { return read_exact_at(**file, at, b).has_value(); });
      });
      cached.measure([&] {
        SessionCache cache(SessionCache::bound_for(kDefaultCacheBytes), true);
        check_b = large_pass(len, [&](std::uint64_t at, std::span<std::uint8_t> b) { return cache.read(*device, at, b).has_value(); });
      });
    }
    if (check_a != check_b) {
      std::printf("checksums differ\n");
      return 1;
    }
    std::printf("sequential 1 MiB reads (best of 5):\n");
    std::printf("  pread loop          %.3f s\n", plain.wall);
    std::printf("  SessionCache        %.3f s\n", cached.wall);
    std::printf("  ratio to pread      %.2fx wall\n", cached.wall / plain.wall);
  }
  if (only == "sequential") return 0;

  // Random 4 KiB reads through a SessionCache at the default bound (2048 extents, 128 MiB),
  // over the whole file (mostly misses) and over its first 96 MiB (hits once loaded).
  constexpr int kReads = 400000;
  for (std::uint64_t span : {len, std::min<std::uint64_t>(len, 96ull << 20)}) {
    SessionCache cache(SessionCache::bound_for(kDefaultCacheBytes), true);
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> buf(4096);
    std::uint64_t sum = 0;
    for (int i = 0; i < 20000; ++i) {  // warm the cache
      const std::uint64_t at = (rng() % (span / 4096)) * 4096;
      if (!cache.read(*device, at, buf)) std::abort();
    }
    auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      const std::uint64_t at = (rng() % (span / 4096)) * 4096;
      if (!cache.read(*device, at, buf)) std::abort();
      sum += buf[0];
    }
    const double cache_s = seconds_since(start);
    rng.seed(43);
    start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      const std::uint64_t at = (rng() % (span / 4096)) * 4096;
      if (!read_exact_at(**file, at, buf)) std::abort();
      sum += buf[0];
    }
    const double pread_s = seconds_since(start);
    // What one miss costs at least: a whole extent read from the file.
    std::vector<std::uint8_t> extent(kExtentSize);
    rng.seed(44);
    start = Clock::now();
    for (int i = 0; i < kReads / 4; ++i) {
      const std::uint64_t at = (rng() % (span / kExtentSize)) * kExtentSize;
      if (!read_exact_at(**file, at, extent)) std::abort();
      sum += extent[0];
    }
    const double extent_s = seconds_since(start) * 4;
    std::printf("random 4 KiB reads over %llu MiB, %d reads (sum %llu):\n", static_cast<unsigned long long>(span >> 20),
                kReads, static_cast<unsigned long long>(sum & 0xff));
    std::printf("  SessionCache        %.3f s  %.0f reads/s  %.2f us/read\n", cache_s, kReads / cache_s,
                cache_s * 1e6 / kReads);
    std::printf("  pread               %.3f s  %.0f reads/s  %.2f us/read\n", pread_s, kReads / pread_s,
                pread_s * 1e6 / kReads);
    std::printf("  pread of 64 KiB     %.2f us/read (the floor of one miss)\n", extent_s * 1e6 / kReads);
  }
  if (created) ::unlink(path.c_str());
  return 0;
}
