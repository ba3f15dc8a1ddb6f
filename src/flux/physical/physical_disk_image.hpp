// What the surfaces of one disk carry, as magnetization facts at angles along circular orbits,
// with no drive clock in it. Only the orbits' counts stay in memory: their points live in a
// sealed private backing and are decoded one orbit at a time through a bounded point cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/flux_point.hpp"
#include "flux/physical/form_factor.hpp"
#include "flux/physical/image_hole.hpp"
#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"

namespace kolvatine {

// The in-memory entry of one orbit, keyed by (surface, radius).
struct OrbitSummary {
  std::uint64_t surface = 0;
  std::uint64_t radius = 0;  // micrometres, above zero
  std::uint64_t points = 0;
  std::uint64_t coherent = 0;
  std::uint64_t unaligned = 0;
  std::uint64_t chunks = 0;  // ceil(points / 4096)
  bool operator==(const OrbitSummary&) const = default;
};

// The resident section cache over a sealed image backing, and the lock every read of it holds.
struct PointCache {
  PointCache(std::unique_ptr<BackingSource> source, std::uint64_t length, std::uint64_t budget);
  std::mutex lock;
  OrbitSectionReader reader;
};

struct PhysicalDiskImage {
  FormFactor form_factor = FormFactor::FiveQuarterInch;
  std::vector<ImageHole> holes;  // strictly ascending by centre
  Provenance provenance;         // at least one statement
  std::vector<OrbitSummary> orbits;  // ascending by surface, then radius; one per pair
  // The sealed backing; its length is the image's backing bytes.
  FinishedBacking backing;
  // Absent until attached, and after the image is closed.
  std::unique_ptr<PointCache> cache;
};

// Puts a point cache bounded by `cache_bytes` over the sealed backing.
void attach_point_cache(PhysicalDiskImage& image, std::uint64_t cache_bytes);
// Drops the point cache and the backing (a delete-on-close file); point reads then refuse.
void close_image(PhysicalDiskImage& image);

// Every point of one orbit, in angle order, checked as they are decoded. Refusals: "image holds
// no backing, so its points cannot be served", the section store's, the point chunk's, and
// "orbit at surface {} radius {} states {} points but its chunks decode {}".
Result<std::vector<FluxPoint>> read_orbit_points(const PhysicalDiskImage& image, const OrbitSummary& orbit);

// The bytes of the point cache resident now; 0 without a cache.
std::uint64_t image_resident_bytes(const PhysicalDiskImage& image);

struct ImageSummary {
  std::string_view form_factor;
  std::uint64_t angular_divisions = kAngularDivisions;
  std::vector<ImageHole> holes;
  std::vector<std::uint64_t> surfaces;  // distinct, ascending
  std::vector<OrbitSummary> orbits;
  Provenance provenance;
};

ImageSummary summarize_image(const PhysicalDiskImage& image);

}  // namespace kolvatine
