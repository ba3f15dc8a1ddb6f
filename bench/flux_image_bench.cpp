// A 35-track 1541 disk as a flux image: cc1541 makes a d64 holding a 150 KB file and its g64
// (timed, the peer), whose track bits become the orbits of an artifact; then the artifact is
// opened and written as d64, g64 and p64. Reports the time of each step, the peak resident
// memory while they ran and the ratio to cc1541's own d64-to-g64 conversion (goal: under 2 s
// and under 512 MiB for the four steps together).
// Run: cmake -DKOLVATINE_BENCH=ON ... && ./bench_flux_image_bench
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "flux/physical/artifact_writer.hpp"
#include "flux/physical/image_builder.hpp"
#include "flux/rendition/flux_image.hpp"

using namespace kolvatine;
using bench::cpu_seconds;
using bench::peak_mib;
using bench::reset_peak;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }


std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

// Each g64 track as an orbit at its slot's grid radius: a point at the angle of every one bit.
Result<PhysicalDiskImage> image_of_g64(const std::vector<std::uint8_t>& g64) {
  LayerBacking backing = KV_TRY(create_layer_backing());
  ImageBuilder builder = KV_TRY(ImageBuilder::start(
      FormFactor::FiveQuarterInch, {}, with_statement_str(Provenance{"kolvatine", {}}, "made from a g64 by a bench"),
      std::move(backing)));
  const std::uint64_t slots = g64.at(9);
  // Ascending slots are descending radii; the builder takes ascending radii.
  for (std::uint64_t slot = slots; slot-- > 0;) {
    const std::uint64_t offset = le(g64, 12 + 4 * slot, 4);
    if (offset == 0) continue;
    const std::uint64_t bits = 8 * le(g64, offset, 2);
    std::vector<FluxPoint> points;
    for (std::uint64_t p = 0; p < bits; ++p) {
      if ((g64.at(offset + 2 + p / 8) >> (7 - p % 8) & 1) == 0) continue;
      const auto angle = static_cast<std::uint64_t>((static_cast<unsigned __int128>(p) << 28) / bits);
      points.push_back({angle, points.size() % 2 ? PointState::Negative : PointState::Positive,
                        points.empty() ? std::optional(WriteWidths{60, 80}) : std::nullopt});
    }
    KV_CHECK(builder.admit_orbit(0, (57150 * 12 - slot * 3175 + 6) / 12, points));
  }
  return std::move(builder).finish();
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench: %s failed\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("flux_image_bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream big(dir / "big.bin", std::ios::binary);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 150000; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      big.put(static_cast<char>(state));
    }
  }
  const std::string cd = "cd '" + dir.string() + "' && ";
  require(std::system((cd + "cc1541 -q -n BENCH -i 'ab 2a' -f BIG -w big.bin disk.d64 >/dev/null").c_str()) == 0,
          "cc1541 d64");
  const auto p0 = Clock::now();
  require(std::system((cd + "cc1541 -q -g theirs.g64 disk.d64 >/dev/null").c_str()) == 0, "cc1541 g64");
  const double peer = seconds(p0, Clock::now());

  const std::string artifact = (dir / "disk.kolvatine").string();
  {
    auto image = image_of_g64(read_all(dir / "theirs.g64"));
    require(image.has_value(), "image");
    attach_point_cache(*image, 1 << 20);
    require(write_physical_disk_artifact(*image, artifact).has_value(), "artifact");
  }

  reset_peak();
  const double before = peak_mib();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto open = open_flux_image(artifact, 134217728);
  require(open.has_value(), "open");
  const auto t1 = Clock::now();
  auto d64 = write_d64_file(open->image, (dir / "out.d64").string());
  require(d64.has_value() && d64->blocks_read == 683, "d64");
  const auto t2 = Clock::now();
  require(write_g64_file(open->image, (dir / "out.g64").string()).has_value(), "g64");
  const auto t3 = Clock::now();
  require(write_p64_file(open->image, (dir / "out.p64").string()).has_value(), "p64");
  const auto t4 = Clock::now();
  const double cpu = cpu_seconds() - cpu0;
  const double peak = peak_mib();

  std::printf("artifact: %llu bytes, 35 orbits\n", static_cast<unsigned long long>(fs::file_size(artifact)));
  std::printf("open %.3f s  d64 %.3f s  g64 %.3f s  p64 %.3f s\n", seconds(t0, t1), seconds(t1, t2), seconds(t2, t3),
              seconds(t3, t4));
  std::printf("all four: %.3f s (%.3f s CPU), peak %.1f MiB (%.1f before)\n", seconds(t0, t4), cpu, peak, before);
  std::printf("cc1541 d64 -> g64: %.3f s; ours open + g64 / theirs: %.1fx\n", peer,
              (seconds(t0, t1) + seconds(t2, t3)) / peer);
  fs::remove_all(dir);
  return 0;
}
