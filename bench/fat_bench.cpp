// Reads a 48 MiB file and lists a 2,000-entry directory from a FAT16 image, and times mtools
// doing the same on the same image. Run from a Release build with KOLVATINE_BENCH=ON.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/fat.hpp"
#include "durability/medium_device.hpp"

using namespace kolvatine;
namespace fs = std::filesystem;

namespace {

// The image opened as the system opens it: a claimed file as a Device.
MediumDevice open_image(const std::string& path) {
  // Exits the process on any open failure, so every caller gets a usable device and needs no check
  // of its own.
  Result<MediumDevice> device = open_medium_device(path, false);
  if (!device) {
    std::fprintf(stderr, "%s\n", display_error(device.error()).c_str());
    std::exit(1);
  }
  return std::move(*device);
}

// Any nonzero status from the shell, including a missing mtools or mkfs.fat, ends the bench with
// exit code 1.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Sorts the timings and takes index size/2: with 9 runs that is the fifth fastest, and with an
// even count the upper of the two middle values; runs must be at least 1 or the index is out of
// range.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/kolvatine-fat-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const std::string img = (dir / "fat16.img").string();
  // Prefixed to every mtools command so that all mtools runs use the same settings.
  const std::string env = "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 ";
  // 128 MiB of FAT16 in 2 KiB clusters: the 48 MiB file takes 24,576 of them.
  sh("mkfs.fat -F 16 -s 4 -C " + img + " 131072 >/dev/null");
  // 50331648 bytes is 48 × 1048576, the exact size the timed reads check against.
  sh("head -c 50331648 /dev/urandom > " + (dir / "BIG.BIN").string());
  sh(env + "mcopy -i " + img + " " + (dir / "BIG.BIN").string() + " ::BIG.BIN");
  fs::create_directory(dir / "MANY");
  // Names run F00000.TXT to F01999.TXT, each holding its own index, so all 2,000 stay within 8.3
  // names.
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%05d.TXT", i);
    std::FILE* f = std::fopen((dir / "MANY" / name).c_str(), "w");
    std::fprintf(f, "%d\n", i);
    std::fclose(f);
  }
  // -s copies the whole MANY directory, recursively, into the image root.
  sh(env + "mcopy -s -i " + img + " " + (dir / "MANY").string() + " ::");

  MediumDevice device = open_image(img);
  const FatVolume volume = *parse_fat_boot_record(device, 0);
  const std::vector<std::string> big = {"BIG.BIN"};
  const std::vector<std::string> many = {"MANY"};
  // Collects a byte or size from every result and is printed at the end as a checksum, so no timed
  // read goes unused.
  std::uint64_t sink = 0;
  const int runs = 9;

  // Warm the page cache for everyone alike.
  sink += fat_read_file(volume, device, big)->size();
  sh(env + "mcopy -i " + img + " ::BIG.BIN - > /dev/null");

  // Every timed run opens and parses the image anew, so its time includes the same startup that
  // each mtools process pays.
  const double ours_read = median_ms(runs, [&] {
    MediumDevice d = open_image(img);
    const FatVolume v = *parse_fat_boot_record(d, 0);
    const Result<std::vector<std::uint8_t>> bytes = fat_read_file(v, d, big);
    if (!bytes || bytes->size() != 50331648) std::abort();
    sink += (*bytes)[12345];
  });
  // The same bytes streamed through one reused buffer, as a caller reading by span does.
  std::vector<std::uint8_t> buffer(8 << 20);
  const double ours_stream = median_ms(runs, [&] {
    MediumDevice d = open_image(img);
    const FatVolume v = *parse_fat_boot_record(d, 0);
    // With the 8 MiB buffer this makes exactly six reads per run (50331648 / 8388608 = 6).
    for (std::uint64_t offset = 0; offset < 50331648; offset += buffer.size()) {
      if (!fat_read_file_at(v, d, big, offset, buffer)) std::abort();
      sink += buffer[7];
    }
  });
  const double mcopy_read = median_ms(runs, [&] { sh(env + "mcopy -i " + img + " ::BIG.BIN - > /dev/null"); });
  const std::string copy = (dir / "copy.bin").string();
  // Removing the copy first means mcopy always creates a new file instead of meeting an existing
  // target.
  const double mcopy_file = median_ms(runs, [&] { sh("rm -f " + copy + " && " + env + "mcopy -i " + img + " ::BIG.BIN " + copy); });
  const double mtype_read = median_ms(runs, [&] { sh(env + "mtype -i " + img + " ::BIG.BIN > /dev/null"); });
  // Lists the MANY directory and aborts unless exactly 2,000 entries come back.
  const double ours_list = median_ms(runs, [&] {
    MediumDevice d = open_image(img);
    const FatVolume v = *parse_fat_boot_record(d, 0);
    const Result<std::vector<FatStat>> listed = fat_entries(v, d, many);
    if (!listed || listed->size() != 2000) std::abort();
    sink += listed->back().size;
  });
  const double mdir_list = median_ms(runs, [&] { sh(env + "mdir -i " + img + " ::MANY > /dev/null"); });

  std::printf("FAT16 image: %llu clusters of %llu bytes\n", static_cast<unsigned long long>(volume.cluster_count),
              static_cast<unsigned long long>(volume.cluster_bytes));
  std::printf("read 48 MiB file, streamed   kolvatine read_file_at %8.2f ms   mcopy to stdout %8.2f ms   mtype %8.2f ms\n",
              ours_stream, mcopy_read, mtype_read);
  std::printf("read 48 MiB file, held whole kolvatine read_file    %8.2f ms   mcopy to a file %8.2f ms\n", ours_read,
              mcopy_file);
  std::printf("list 2,000 entries            kolvatine entries      %8.2f ms   mdir            %8.2f ms\n", ours_list,
              mdir_list);
  std::printf("(median of %d runs each; mtools times include starting the process; checksum %llu)\n", runs,
              static_cast<unsigned long long>(sink));
  // Deletes the image, the source files and the copy together.
  fs::remove_all(dir);
  return 0;
}
