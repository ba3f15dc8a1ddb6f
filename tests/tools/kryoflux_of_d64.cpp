// Test-side fixture maker for the Python tests and the bench: a d64 recorded track by track as
// the drive writes it, then captured as a KryoFlux stream set by the test-side synthesiser and
// stream writer (both written from the published formats, never by the library under test):
// several revolutions per member with jitter, slow drift, an index at an arbitrary angle and a
// few extra and missing transitions.
//   kolvatine_kryoflux_of_d64 IN.d64 OUTDIR PREFIX MODE [REVOLUTIONS]
// MODE: whole   positions 0-68, each track at its even step, the half-steps between unformatted
//       half    positions 0-83, each half-step reading the track below it, 70 on unformatted
//       double  positions 0, 2, ... 68, each track at its even step and no half-step between
//               (a drive stepping two at a time, naming its positions by the half-step)
//       heads   as whole, on heads 0 and 1, both carrying the recording
//       sparse  positions 0-83, each track at its even step, every other position unformatted
//   kolvatine_kryoflux_of_d64 TRACKS.txt OUTDIR PREFIX bits [REVOLUTIONS]
//       each track of TRACKS.txt at the position of its half-track index, from 0 to the last,
//       every position it holds no track for unformatted
#include <cstdio>
#include <string>

#include "common/format_text.hpp"
#include "kryoflux_test_support.hpp"
#include "support.hpp"
#include "track_bits_file.hpp"

namespace {

kvtest::SynthesisOptions options_at(int position, int head, int revolutions) {
  kvtest::SynthesisOptions options;
  options.revolutions = revolutions;
  options.seed = 7000 + static_cast<std::uint64_t>(position) * 13 + static_cast<std::uint64_t>(head);
  options.start_angle = 0.071 * position + 0.5 * head;
  options.index_angle = 0.37 + 0.0113 * position;
  return options;
}

kvtest::Bytes track_stream(const kvtest::Bytes& d64, int track, int position, int head, int revolutions) {
  return kvtest::capture_track(d64, track, options_at(position, head, revolutions));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s IN.d64 OUTDIR PREFIX whole|half|double|heads|sparse [REVOLUTIONS]\n"
                 "       %s TRACKS.txt OUTDIR PREFIX bits [REVOLUTIONS]\n", argv[0], argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[2];
  const std::string prefix = argv[3];
  const std::string mode = argv[4];
  const int revolutions = argc == 6 ? std::stoi(argv[5]) : 5;
  if (mode == "bits") {
    const auto tracks = kvtest::read_track_bits(argv[1]);
    const int last = tracks.empty() ? -1 : tracks.rbegin()->first;
    for (int position = 0; position <= last; ++position) {
      const auto track = tracks.find(position);
      const kvtest::Bytes bytes = track == tracks.end()
                                      ? kvtest::unformatted_stream()
                                      : kvtest::capture_ring(track->second, options_at(position, 0, revolutions));
      kvtest::write_file(out / kolvatine::format_text("{}{:02}.0.raw", prefix, position), bytes);
    }
    return 0;
  }
  const kvtest::Bytes d64 = kvtest::read_file(argv[1]);
  if (d64.size() != static_cast<std::size_t>(kvtest::d64_offset(36, 0))) {
    std::fprintf(stderr, "%s is not a 35-track d64\n", argv[1]);
    return 1;
  }
  int last = 0;
  int heads = 1;
  if (mode == "whole") {
    last = 68;
  } else if (mode == "half") {
    last = 83;
  } else if (mode == "double") {
    last = 68;
  } else if (mode == "sparse") {
    last = 83;
  } else if (mode == "heads") {
    last = 68;
    heads = 2;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  for (int position = 0; position <= last; ++position) {
    if (mode == "double" && position % 2 == 1) continue;
    for (int head = 0; head < heads; ++head) {
      int track = 0;
      if (mode == "half") {
        track = position <= 69 ? position / 2 + 1 : 0;
      } else {
        track = position % 2 == 0 && position <= 68 ? position / 2 + 1 : 0;
      }
      const kvtest::Bytes bytes = track == 0 ? kvtest::unformatted_stream() : track_stream(d64, track, position, head, revolutions);
      kvtest::write_file(out / kolvatine::format_text("{}{:02}.{}.raw", prefix, position, head), bytes);
    }
  }
  return 0;
}
