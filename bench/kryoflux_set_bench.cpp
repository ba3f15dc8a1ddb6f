// Reading an 84-half-track KryoFlux stream set of 5 revolutions a member (and, given a count,
// of as many as it takes to make about 100 MB of stream) into a flux capture, then judging it under the 1541 profile. Reports the time of each
// step and the peak resident memory while it ran (goal: under 10 s and under 1 GiB, members
// held in memory as a caller's file sources would serve them).
// Run: cmake -DKOLVATINE_BENCH=ON ... && ./bench_kryoflux_set_bench
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "common/format_text.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/verdict/profile_verdict.hpp"

using namespace kolvatine;
using bench::cpu_seconds;
using bench::peak_mib;
using bench::reset_peak;

namespace {

class BytesMember final : public CollectionMember {
 public:
  BytesMember(std::string name, std::vector<std::uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}
  std::string name() const override { return name_; }
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::vector<std::uint8_t>> read_all() const override { return bytes_; }

 private:
  std::string name_;
  std::vector<std::uint8_t> bytes_;
};

void put_oob(std::vector<std::uint8_t>& out, std::uint8_t type, std::initializer_list<std::uint32_t> words) {
  out.insert(out.end(), {0x0D, type, static_cast<std::uint8_t>(words.size() * 4), 0});
  for (const std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
}

// Five revolutions of 1-, 2- and 3-cell intervals of about 78 ticks (a 1541 zone-0 track at
// 300 RPM), with an index record before each and after the last.
std::vector<std::uint8_t> member_stream(std::uint64_t seed, std::uint32_t revolutions) {
  constexpr std::uint64_t kRevolutionTicks = 4'805'486;
  std::vector<std::uint8_t> out;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::uint64_t tick = 0;
  std::uint64_t next_index = 1000;
  std::uint32_t position = 0;
  std::uint64_t previous = 0;
  std::uint32_t counter = 0;
  while (counter < revolutions + 1) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint64_t value = 78 * (1 + state % 3) + (state >> 8) % 5;
    tick += value;
    out.push_back(static_cast<std::uint8_t>(value <= 0xFF ? value : 0));
    if (value > 0xFF) {
      out.back() = static_cast<std::uint8_t>(value >> 8);
      out.push_back(static_cast<std::uint8_t>(value));
    }
    const std::uint32_t at = position;
    position += value > 0xFF ? 2 : 1;
    if (tick >= next_index) {
      put_oob(out, 0x02, {at, static_cast<std::uint32_t>(next_index - previous), counter++});
      next_index += kRevolutionTicks;
    }
    previous = tick;
  }
  put_oob(out, 0x03, {position, 0});
  out.insert(out.end(), {0x0D, 0x0D, 0x0D, 0x0D});
  return out;
}

}  // namespace

// The first argument sets the revolutions a member holds (5 unless given).
int main(int argc, char** argv) {
  const std::uint32_t revolutions = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 5;
  std::vector<BytesMember> members;
  std::uint64_t total = 0;
  for (int step = 0; step < 84; ++step) {
    members.emplace_back(format_text("bench{:02}.0.raw", step), member_stream(static_cast<std::uint64_t>(step) + 1, revolutions));
    total += members.back().size();
  }
  std::vector<const CollectionMember*> views;
  for (const BytesMember& m : members) views.push_back(&m);
  const double held = peak_mib();
  std::printf("84 members of %u revolutions, %.1f MB of stream held by the caller (%.0f MiB resident)\n", revolutions, total / 1e6,
              held);

  reset_peak();
  double start = cpu_seconds();
  auto set = read_kryoflux_stream_set("the declared collection", views, 64ull << 20);
  const double read_s = cpu_seconds() - start;
  if (!set) {
    std::printf("refused: %s\n", display_error(set.error()).c_str());
    return 1;
  }
  std::printf("read into the capture: %.2f s CPU, peak %.0f MiB (%.0f MiB above the members), backing %.1f MB\n",
              read_s, peak_mib(), peak_mib() - held, set->capture.backing_length / 1e6);

  start = cpu_seconds();
  auto claim = profile_verdict(kProfileC1541, set->capture);
  const double verdict_s = cpu_seconds() - start;
  if (!claim) {
    std::printf("refused: %s\n", display_error(claim.error()).c_str());
    return 1;
  }
  std::printf("verdict over %zu locations: %.2f s CPU, peak %.0f MiB; total %.2f s (goal under 10 s, 1 GiB)\n",
              claim->entries.size(), verdict_s, peak_mib(), read_s + verdict_s);
  return 0;
}
