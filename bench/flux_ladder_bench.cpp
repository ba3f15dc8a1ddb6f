// Climbing the flux ladder of a synthetic 1.44 MB disk: 160 MFM locations of 200,000 cells on
// the pc-3.5-hd circle, clocked into the bitstream and framed into the bytestream. Reports the
// time of each rung and the peak resident memory while it ran (goal: under 1 s, under 256 MiB).
// Run: cmake -DKOLVATINE_BENCH=ON ... && ./bench_flux_ladder_bench
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "flux/ladder/flux_ladder.hpp"

using namespace kolvatine;
using bench::cpu_seconds;
using bench::peak_mib;
using bench::reset_peak;

namespace {

constexpr std::uint64_t kCellCycles = 16;  // pc-3.5-hd: 1,000,000 cells a second at 16 MHz
constexpr std::uint64_t kCells = 200'000;



// One track of MFM: 12,500 pseudo-random bytes, with an A1 sync mark every 512 bytes so a framer
// has something to frame at. Pulses sit at the close of every one cell, jittered by +-3 cycles.
std::vector<Pulse> mfm_track(std::uint64_t seed) {
  std::vector<Pulse> pulses;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::uint64_t cell = 0;
  bool previous_one = false;
  const auto emit = [&](bool bit) {
    ++cell;
    if (bit) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      pulses.push_back(Pulse{cell * kCellCycles - 3 + state % 7, 2, std::nullopt});
    }
  };
  // The last byte is left blank: a pulse jittered late in the final cell would leave the circle.
  for (std::uint64_t byte = 0; byte + 1 < kCells / 16; ++byte) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const bool mark = byte % 512 == 0;
    const std::uint16_t pattern = 0x4489;  // A1 with a missing clock
    const auto value = static_cast<std::uint8_t>(state >> 32);
    for (int b = 7; b >= 0; --b) {
      if (mark) {
        emit((pattern >> (2 * b + 1)) & 1);
        emit((pattern >> (2 * b)) & 1);
        previous_one = pattern & 1;
        continue;
      }
      const bool data = (value >> b) & 1;
      emit(!previous_one && !data);
      emit(data);
      previous_one = data;
    }
  }
  return pulses;
}

}  // namespace

int main() {
  const DriveProfile& profile = kProfilePc35Hd;
  const FluxMediumDeclaration declaration{
      RotationalFrame{Provenance{"pc-3.5-hd", {"synthetic index"}}, profile.reference_clock_hz, 1,
                      profile.cycles_per_rotation},
      Provenance{"pc-3.5-hd", {"synthetic 1.44 MB disk"}}, "pc-3.5-hd", profile.article_id, 0};
  auto backing = create_layer_backing();
  if (!backing) return 1;
  auto builder = FluxMediumBuilder::begin(declaration, std::move(*backing));
  std::uint64_t pulses = 0;
  for (std::uint64_t track = 0; track < 80; ++track) {
    for (std::uint64_t side = 0; side < 2; ++side) {
      const std::vector<Pulse> track_pulses = mfm_track(track * 2 + side);
      pulses += track_pulses.size();
      const auto added = builder->add_location(Location{"pc-3.5-hd", {track, 1}, side}, track_pulses, {},
                                               Provenance{"pc-3.5-hd", {"synthetic track"}});
      if (!added) {
        std::printf("%s\n", display_error(added.error()).c_str());
        return 1;
      }
    }
  }
  auto sealed = FluxMedium::seal(std::move(*builder));
  if (!sealed) return 1;
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 134'217'728);
  FluxLadder ladder{std::make_shared<const FluxMedium>(std::move(sealed->medium)), &profile, 134'217'728};
  std::printf("medium: 160 locations, %llu pulses, backing %.1f MiB\n", static_cast<unsigned long long>(pulses),
              ladder.medium->backing_bytes() / 1048576.0);

  reset_peak();
  const double before = peak_mib();
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto bits = bitstream_rung(ladder);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpu_seconds();
  if (!bits) {
    std::printf("bitstream refused: %s\n", display_error(bits.error()).c_str());
    return 1;
  }
  std::uint64_t cells = 0;
  for (const BitstreamLocationRow& row : (*bits)->report) cells += row.cells;
  std::printf("bitstream:  %.3f s (%.3f s CPU)  %llu cells  backing %.1f MiB  peak %.1f MiB (%.1f before)\n",
              std::chrono::duration<double>(t1 - t0).count(), c1 - c0, static_cast<unsigned long long>(cells),
              (*bits)->layer.backing_bytes() / 1048576.0, peak_mib(), before);

  reset_peak();
  const double c2 = cpu_seconds();
  const auto t2 = std::chrono::steady_clock::now();
  const auto bytes = bytestream_rung(ladder);
  const auto t3 = std::chrono::steady_clock::now();
  const double c3 = cpu_seconds();
  if (!bytes) {
    std::printf("bytestream refused: %s\n", display_error(bytes.error()).c_str());
    return 0;
  }
  std::uint64_t framed = 0;
  for (const BytestreamLocationRow& row : (*bytes)->report) framed += row.bytes;
  std::printf("bytestream: %.3f s (%.3f s CPU)  %llu bytes  backing %.1f MiB  peak %.1f MiB\n",
              std::chrono::duration<double>(t3 - t2).count(), c3 - c2, static_cast<unsigned long long>(framed),
              (*bytes)->layer.backing_bytes() / 1048576.0, peak_mib());
  std::printf("both rungs: %.3f s (%.3f s CPU)\n", std::chrono::duration<double>(t1 - t0 + t3 - t2).count(),
              c1 - c0 + c3 - c2);
  return 0;
}
