// libFuzzer target over the KryoFlux stream parser, the capture it fills and the interval
// check that judges it.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run
// ./build/fuzz/fuzz_kryoflux fuzz/corpus/fuzz_kryoflux -max_total_time=600.
//
// The input is one stream member. Beyond memory safety it checks what the parser promises:
// positions strictly increase and stay within the stream's in-band bytes, ticks never go back,
// and a member the set reader accepts reads back from its capture run for run and window for
// window exactly as it was decoded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "flux/capture/capture_readback.hpp"
#include "flux/containers/kryoflux_stream.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/verdict/profile_verdict.hpp"

namespace {

using namespace kolvatine;

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_kryoflux.cpp:%d: a promise of the stream parser does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

class FuzzMember final : public CollectionMember {
 public:
  explicit FuzzMember(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::string name() const override { return "fuzz00.0.raw"; }
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::vector<std::uint8_t>> read_all() const override {
    return std::vector<std::uint8_t>(bytes_.begin(), bytes_.end());
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto stream = decode_kryoflux_stream("fuzz00.0.raw", bytes);
  if (!stream) return 0;
  require(stream->transitions.size() == stream->positions.size());
  require(stream->stream_bytes <= size);
  for (std::size_t i = 1; i < stream->transitions.size(); ++i) {
    require(stream->positions[i - 1] < stream->positions[i]);
    require(stream->transitions[i - 1] <= stream->transitions[i]);
  }
  if (!stream->positions.empty()) require(stream->positions.back() < stream->stream_bytes);
  const auto markers = kryoflux_index_markers("fuzz00.0.raw", *stream);
  if (markers) require(markers->size() == stream->index.size());
  if (stream->sample_clock) (void)check_kryoflux_sample_clock("fuzz00.0.raw", *stream->sample_clock);

  const FuzzMember member(bytes);
  const CollectionMember* members[] = {&member};
  auto set = read_kryoflux_stream_set("the fuzzed collection", members, 1 << 16);
  if (!set) return 0;
  require(markers.has_value());
  const FluxCapture& capture = set->capture;
  require(capture.locations.size() == 1);
  const auto& [location, entry] = *capture.locations.begin();
  require(entry.runs.size() == 1);
  const auto ticks = read_run_transitions(capture, location, entry.runs[0]);
  require(ticks && *ticks == stream->transitions);
  for (const ObservationHeader& header : entry.observations) {
    const auto observation = read_observation(capture, location, header);
    require(observation.has_value());
    require(observation->transitions.size() == header.transitions);
    require(observation->markers.size() == header.markers);
  }
  // The verdict answers every location of an accepted capture, claimed or not.
  const auto claim = profile_verdict(kProfileC1541, capture);
  require(claim && claim->entries.size() == 1);
  return 0;
}
