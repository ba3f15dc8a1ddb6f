// libFuzzer target over the physical-disk artifact reader.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run
// ./build/fuzz/fuzz_physical_artifact fuzz/corpus/fuzz_physical_artifact -max_total_time=600.
//
// The first input byte chooses what the rest is: with its low bit clear, a whole artifact file
// as it would be opened; with it set, a payload, wrapped here in the header and a zlib stream so
// that mutations reach the orbit records. Beyond memory safety it checks what the reader
// promises: an image it accepts keeps every orbit rule, serves each orbit's points with the
// counts its summary states, and spells an artifact that reads back as the same image, the same
// bytes every time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/deflate.hpp"
#include "flux/physical/artifact_layout.hpp"
#include "flux/physical/artifact_reader.hpp"
#include "flux/physical/artifact_writer.hpp"

namespace {

using namespace kolvatine;

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_physical_artifact.cpp:%d: a promise of the artifact reader does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

std::optional<PhysicalDiskImage> read(std::span<const std::uint8_t> file) {
  auto backing = create_layer_backing();
  require(backing.has_value());
  auto image = read_physical_disk_artifact(file, std::move(*backing));
  if (!image) {
    require(image.error().name == "kolvatine" && !image.error().reason.empty());
    return std::nullopt;
  }
  // A small cache, so that serving evicts.
  attach_point_cache(*image, 1 << 14);
  return std::move(*image);
}

std::vector<std::vector<FluxPoint>> every_point(const PhysicalDiskImage& image) {
  std::vector<std::vector<FluxPoint>> all;
  for (const OrbitSummary& orbit : image.orbits) {
    auto points = read_orbit_points(image, orbit);
    require(points.has_value());
    OrbitPointCheck check;
    for (const FluxPoint& point : *points) check.add(point);
    require(check.result().has_value() && check.kept());
    require(check.counts() == (OrbitCounts{orbit.points, orbit.coherent, orbit.unaligned}));
    all.push_back(std::move(*points));
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::vector<std::uint8_t> file;
  if (data[0] & 1) {
    file.assign(kArtifactMagic.begin(), kArtifactMagic.end());
    file.push_back(kArtifactSentinel);
    file.push_back(kArtifactVersion);
    const std::vector<std::uint8_t> stream = zlib_compress(input);
    file.insert(file.end(), stream.begin(), stream.end());
  } else {
    file.assign(input.begin(), input.end());
  }

  const auto image = read(file);
  if (!image) return 0;
  for (std::size_t i = 1; i < image->orbits.size(); ++i) {
    const OrbitSummary& a = image->orbits[i - 1];
    const OrbitSummary& b = image->orbits[i];
    require(a.surface < b.surface || (a.surface == b.surface && a.radius < b.radius));
  }
  const auto points = every_point(*image);

  const auto spelled = encode_physical_disk_artifact(*image);
  require(spelled.has_value());
  const auto again = read(*spelled);
  require(again.has_value());
  require(again->form_factor == image->form_factor && again->holes == image->holes && again->orbits == image->orbits);
  require(every_point(*again) == points);
  const auto respelled = encode_physical_disk_artifact(*again);
  require(respelled.has_value() && *respelled == *spelled);
  return 0;
}
