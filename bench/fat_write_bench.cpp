// Writes 2,000 files of 4 KiB into one directory, and one 48 MiB file, into a fresh 64 MiB FAT16
// image, and times mtools doing the same on the same image. Ours writes through a medium's
// write-back cache and then writes the dirty extents out to the image file (no journal, no
// fsync: mtools takes neither). Run from a Release build with KOLVATINE_BENCH=ON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/fat.hpp"
#include "durability/medium_device.hpp"
#include "filesystem/fat_write.hpp"
#include "io/cache.hpp"
#include "io/cached_device_view.hpp"

using namespace kolvatine;
namespace fs = std::filesystem;

namespace {

// The image opened as the system opens it: a claimed file as a Device.
MediumDevice open_image(const std::string& path) {
  Result<MediumDevice> device = open_medium_device(path, true);
  if (!device) {
    std::fprintf(stderr, "%s\n", display_error(device.error()).c_str());
    std::exit(1);
  }
  return std::move(*device);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, display_error(s.error()).c_str());
    std::exit(1);
  }
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  double in_cache = 0;  // the FAT operations, landing in the cache
  double total = 0;     // and the dirty extents written to the image file
};

// Runs `write` over a fresh copy of the empty image through a medium-sized write-back cache.
template <class F>
Timing ours(const std::string& empty, const std::string& img, F&& write) {
  sh("cp " + empty + " " + img);
  const auto t0 = Clock::now();
  MediumDevice file = open_image(img);
  SessionCache cache(SessionCache::bound_for(134217728), true);
  CachedDeviceView view(file, cache);
  const Result<FatVolume> volume = parse_fat_boot_record(view, 0);
  if (!volume) std::exit(1);
  write(*volume, view);
  Timing t;
  t.in_cache = ms_since(t0);
  check(cache.commit(file), "write-out");
  t.total = ms_since(t0);
  return t;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kolvatine-fat-write-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string empty = (dir / "empty.img").string();
  const std::string img = (dir / "fat16.img").string();
  const std::string env = "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 ";
  // 64 MiB of FAT16 in 2 KiB clusters.
  sh("mkfs.fat -F 16 -s 4 -C " + empty + " 65536 >/dev/null");

  // The sources mtools copies from, and the same bytes in memory for us.
  fs::create_directory(dir / "MANY");
  std::vector<std::vector<std::uint8_t>> small(2000);
  std::vector<std::string> names(2000);
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%05d.BIN", i);
    names[i] = name;
    small[i].resize(4096);
    for (std::size_t j = 0; j < 4096; ++j) small[i][j] = static_cast<std::uint8_t>((i * 131 + j * 7) >> 3);
    std::FILE* f = std::fopen((dir / "MANY" / name).c_str(), "wb");
    std::fwrite(small[i].data(), 1, 4096, f);
    std::fclose(f);
  }
  std::vector<std::uint8_t> big(48u << 20);
  for (std::size_t j = 0; j < big.size(); ++j) big[j] = static_cast<std::uint8_t>((j * 2654435761u) >> 13);
  {
    std::FILE* f = std::fopen((dir / "BIG.BIN").c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  // Warm the page cache for everyone alike.
  sh("cat " + (dir / "MANY").string() + "/* " + (dir / "BIG.BIN").string() + " > /dev/null");

  const int runs = 5;
  std::vector<double> many_cache, many_total, many_mcopy, big_cache, big_total, big_mcopy;
  for (int r = 0; r < runs; ++r) {
    const Timing m = ours(empty, img, [&](const FatVolume& v, Device& d) {
      const std::vector<std::string> parent = {"MANY"};
      check(fat_make_directory(v, d, parent), "make_directory");
      std::vector<std::string> path = {"MANY", ""};
      for (int i = 0; i < 2000; ++i) {
        path[1] = names[i];
        check(fat_write_file(v, d, path, small[i]), "write_file");
      }
    });
    many_cache.push_back(m.in_cache);
    many_total.push_back(m.total);
    if (r == 0) {
      sh("fsck.fat -n " + img + " >/dev/null");
      sh(env + "mtype -i " + img + " ::MANY/F01999.BIN | cmp -s - " + (dir / "MANY" / "F01999.BIN").string());
    }
    sh("cp " + empty + " " + img);
    auto t0 = Clock::now();
    sh(env + "mcopy -s -i " + img + " " + (dir / "MANY").string() + " ::");
    many_mcopy.push_back(ms_since(t0));

    const Timing b = ours(empty, img, [&](const FatVolume& v, Device& d) {
      check(fat_write_file(v, d, std::vector<std::string>{"BIG.BIN"}, big), "write_file");
    });
    big_cache.push_back(b.in_cache);
    big_total.push_back(b.total);
    if (r == 0) {
      sh("fsck.fat -n " + img + " >/dev/null");
      sh(env + "mtype -i " + img + " ::BIG.BIN | cmp -s - " + (dir / "BIG.BIN").string());
    }
    sh("cp " + empty + " " + img);
    t0 = Clock::now();
    sh(env + "mcopy -i " + img + " " + (dir / "BIG.BIN").string() + " ::BIG.BIN");
    big_mcopy.push_back(ms_since(t0));
  }

  std::printf("64 MiB FAT16 image, 2 KiB clusters; median of %d runs, each on a fresh copy of the empty image\n", runs);
  std::printf("2,000 files of 4 KiB in one directory  kolvatine %8.2f ms in the cache, %8.2f ms written out   mcopy %8.2f ms\n",
              median(many_cache), median(many_total), median(many_mcopy));
  std::printf("one 48 MiB file                        kolvatine %8.2f ms in the cache, %8.2f ms written out   mcopy %8.2f ms\n",
              median(big_cache), median(big_total), median(big_mcopy));
  std::printf("(mcopy times include starting the process; outputs checked by fsck.fat -n and mtype)\n");
  fs::remove_all(dir);
  return 0;
}
