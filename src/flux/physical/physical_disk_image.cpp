/*
 * Serves the points of a sealed image. attach_point_cache opens a section reader over the backing,
 * and read_orbit_points decodes one orbit's chunks through it under the cache lock. close_image
 * tears both down, after which point reads refuse.
 */
#include "flux/physical/physical_disk_image.hpp"

#include "common/format_text.hpp"
#include "flux/physical/image_error.hpp"
#include "flux/physical/point_chunk.hpp"

namespace kolvatine {

namespace {
constexpr const char* kImageNamespaces[] = {kOrbitNamespace};
}

PointCache::PointCache(std::unique_ptr<BackingSource> source, std::uint64_t length, std::uint64_t budget)
    : reader(std::move(source), length, kImageNamespaces, budget) {}

void attach_point_cache(PhysicalDiskImage& image, std::uint64_t cache_bytes) {
  // The reader is limited to the orbit namespace and keeps at most cache_bytes resident.
  image.cache = std::make_unique<PointCache>(backing_source(image.backing.backing), image.backing.length, cache_bytes);
}

void close_image(PhysicalDiskImage& image) {
  // The cache is dropped first, so no reader remains over the backing when its file is released.
  image.cache.reset();
  image.backing.backing.file.reset();
}

Result<std::vector<FluxPoint>> read_orbit_points(const PhysicalDiskImage& image, const OrbitSummary& orbit) {
  if (!image.cache) return fail(image_refusal("image holds no backing, so its points cannot be served"));
  std::vector<FluxPoint> points;
  // The summary was counted by the builder that wrote the backing, not read from outside.
  points.reserve(orbit.points);
  {
    // The lock is held across every chunk of the orbit, so no other read of the reader interleaves
    // with this orbit's chunks.
    const std::lock_guard<std::mutex> hold(image.cache->lock);
    for (std::uint64_t chunk = 0; chunk < orbit.chunks; ++chunk) {
      const auto bytes = KV_TRY(image.cache->reader.read_section({orbit.surface, orbit.radius, 1, chunk}));
      KV_CHECK(decode_point_chunk(bytes, points));
    }
  }
  // Catches chunks that decode to more or fewer points than the summary counted.
  if (points.size() != orbit.points) {
    return fail(image_refusal(format_text("orbit at surface {} radius {} states {} points but its chunks decode {}",
                                          orbit.surface, orbit.radius, orbit.points, points.size())));
  }
  return points;
}

std::uint64_t image_resident_bytes(const PhysicalDiskImage& image) {
  if (!image.cache) return 0;
  const std::lock_guard<std::mutex> hold(image.cache->lock);
  return image.cache->reader.resident_bytes();
}

ImageSummary summarize_image(const PhysicalDiskImage& image) {
  ImageSummary summary;
  summary.form_factor = form_factor_spelling(image.form_factor);
  summary.holes = image.holes;
  for (const OrbitSummary& orbit : image.orbits) {
    // Orbits are sorted by surface, so comparing with the last surface kept yields each surface
    // once.
    if (summary.surfaces.empty() || summary.surfaces.back() != orbit.surface) summary.surfaces.push_back(orbit.surface);
  }
  summary.orbits = image.orbits;
  summary.provenance = image.provenance;
  return summary;
}

}  // namespace kolvatine
