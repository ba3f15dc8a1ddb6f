/*
 * Turns orbits into a sealed image. start refuses a provenance with no statement and a misordered
 * hole list. admit_orbit checks a span of points and hands it to admit_checked_orbit, which writes
 * one header section and then the point chunks through the section writer. finish seals the
 * writer's backing into the image. Orbits must be admitted in ascending (surface, radius), since
 * summaries are appended in that order. build_image_from_reconstruction drives this whole sequence
 * for one reconstructed side.
 */
#include "flux/physical/image_builder.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "flux/physical/image_error.hpp"
#include "flux/physical/point_chunk.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kOrbitHeaderVersion = 1;

// Serves a span one point at a time, so checked spans and caller-fed streams share one admission
// path.
class SpanPointStream final : public PointStream {
 public:
  explicit SpanPointStream(std::span<const FluxPoint> points) : points_(points) {}
  Result<FluxPoint> next() override { return points_[at_++]; }

 private:
  std::span<const FluxPoint> points_;
  std::size_t at_ = 0;
};

// Orders summaries by (surface, radius) for the lower_bound below.
bool orbit_before(const OrbitSummary& orbit, std::pair<std::uint64_t, std::uint64_t> key) {
  return std::pair(orbit.surface, orbit.radius) < key;
}

}  // namespace

Result<ImageBuilder> ImageBuilder::start(FormFactor form_factor, std::vector<ImageHole> holes, Provenance provenance,
                                         LayerBacking backing) {
  if (provenance.statements.empty()) {
    return fail(image_refusal(
        "an image carries the account of what produced it, so a policy with nothing to say cannot build one"));
  }
  KV_CHECK(check_hole_order(holes));
  PhysicalDiskImage image;
  image.form_factor = form_factor;
  image.holes = std::move(holes);
  image.provenance = std::move(provenance);
  return ImageBuilder(std::move(image), OrbitSectionWriter(std::move(backing), kIndexChunkEntries));
}

Status ImageBuilder::admit_orbit(std::uint64_t surface, std::uint64_t radius, std::span<const FluxPoint> points) {
  OrbitPointCheck check;
  for (const FluxPoint& point : points) check.add(point);
  KV_CHECK(check.result());
  SpanPointStream stream(points);
  return admit_checked_orbit(surface, radius, check.counts(), stream);
}

Status ImageBuilder::admit_checked_orbit(std::uint64_t surface, std::uint64_t radius, const OrbitCounts& counts,
                                         PointStream& points) {
  // An orbit whose every point is unaligned, including one with no points at all, is skipped and
  // leaves no section and no summary.
  if (counts.points == counts.unaligned) return {};
  const auto key = std::pair(surface, radius);
  const auto at = std::lower_bound(image_.orbits.begin(), image_.orbits.end(), key, orbit_before);
  if (at != image_.orbits.end() && at->surface == surface && at->radius == radius) {
    return fail(image_refusal(
        format_text("two orbits claim surface {} radius {}; one radius, one recording", surface, radius)));
  }
  // The chunk count rounds up: 10,000 points make 3 chunks of 4,096, 4,096 and 1,808.
  const OrbitSummary summary{surface,          radius, counts.points, counts.coherent, counts.unaligned,
                             ceil_div(counts.points, kPointChunkPoints)};
  std::vector<std::uint8_t> bytes;
  // The header section, key (surface, radius, 0, 0), holds the version and then the four counts as
  // varints.
  put_varint(bytes, kOrbitHeaderVersion);
  put_varint(bytes, summary.points);
  put_varint(bytes, summary.coherent);
  put_varint(bytes, summary.unaligned);
  put_varint(bytes, summary.chunks);
  KV_CHECK(writer_.append({surface, radius, 0, 0}, bytes));

  std::uint64_t left = summary.points;
  // Each chunk goes under (surface, radius, 1, chunk index), so keys keep ascending within the
  // orbit.
  for (std::uint64_t chunk = 0; left > 0; ++chunk) {
    const std::uint64_t take = std::min(left, kPointChunkPoints);
    bytes.clear();
    for (std::uint64_t i = 0; i < take; ++i) append_point_record(bytes, KV_TRY(points.next()));
    KV_CHECK(writer_.append({surface, radius, 1, chunk}, bytes));
    left -= take;
  }
  // Sections are appended in strictly ascending key order, so this summary sorts last.
  image_.orbits.push_back(summary);
  return {};
}

Result<PhysicalDiskImage> ImageBuilder::finish() && {
  image_.backing = KV_TRY(std::move(writer_).finish());
  return std::move(image_);
}

Result<PhysicalDiskImage> build_image_from_reconstruction(std::uint64_t side, const Provenance& provenance,
                                                          std::span<const ReconstructedOrbit> orbits,
                                                          std::uint64_t cache_bytes) {
  LayerBacking backing = KV_TRY(create_layer_backing());
  ImageBuilder builder =
      KV_TRY(ImageBuilder::start(FormFactor::FiveQuarterInch, {}, provenance, std::move(backing)));
  // Orbits come in descending radius; walking them backwards admits them in the ascending order
  // the builder needs.
  for (auto orbit = orbits.rbegin(); orbit != orbits.rend(); ++orbit) {
    if (orbit->radius == 0) return fail(image_refusal("an orbit sits at a positive radius from centre"));
    KV_CHECK(builder.admit_orbit(side, orbit->radius, orbit->points));
  }
  PhysicalDiskImage image = KV_TRY(std::move(builder).finish());
  attach_point_cache(image, cache_bytes);
  return image;
}

}  // namespace kolvatine
