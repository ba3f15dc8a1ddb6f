#include "flux/physical/artifact_writer.hpp"

#include "codec/deflate.hpp"
#include "flux/physical/artifact_layout.hpp"
#include "flux/store/wire_records.hpp"
#include "io/placement.hpp"

namespace kolvatine {

namespace {

// A fraction of a turn with its (never negative) numerator in zigzag form.
void put_turn_fraction(std::vector<std::uint8_t>& out, const TurnFraction& fraction) {
  put_varint(out, fraction.numerator << 1);
  put_varint(out, fraction.denominator);
}

// A point states its state unless it is coherent and the opposite of the last coherent state,
// which is forgotten at every unaligned or inert point.
void put_orbit_points(std::vector<std::uint8_t>& out, std::span<const FluxPoint> points) {
  std::uint64_t previous = 0;
  PointState remembered = PointState::Inert;  // the last coherent state, or inert for none
  for (const FluxPoint& point : points) {
    const bool implied = is_coherent(point.state) && is_coherent(remembered) && point.state == opposite_sense(remembered);
    put_varint(out, (point.angle - previous) << 2 | (point.widths ? kPointWordWidths : 0) |
                        (implied ? 0 : kPointWordStated));
    if (!implied) out.push_back(static_cast<std::uint8_t>(point.state));
    if (point.widths) {
      put_varint(out, point.widths->plateau);
      put_varint(out, point.widths->guard);
    }
    remembered = point.state == PointState::Unaligned ? PointState::Inert : point.state;
    previous = point.angle;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_physical_disk_artifact(const PhysicalDiskImage& image) {
  std::vector<std::uint8_t> payload;
  payload.push_back(static_cast<std::uint8_t>(image.form_factor));
  put_varint(payload, image.holes.size());
  for (const ImageHole& hole : image.holes) {
    put_turn_fraction(payload, hole.centre);
    put_turn_fraction(payload, hole.extent);
  }
  // The orbits stand by surface, then ascending radius; a block lists its orbits descending.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;  // [first, end) of each surface's orbits
  for (std::size_t i = 0; i < image.orbits.size(); ++i) {
    if (blocks.empty() || image.orbits[blocks.back().first].surface != image.orbits[i].surface) {
      blocks.push_back({i, i});
    }
    blocks.back().second = i + 1;
  }
  put_varint(payload, blocks.size());
  for (const auto& [first, end] : blocks) {
    put_varint(payload, image.orbits[first].surface);
    put_varint(payload, end - first);
    for (std::size_t i = end; i-- > first;) {
      const OrbitSummary& orbit = image.orbits[i];
      const std::vector<FluxPoint> points = KV_TRY(read_orbit_points(image, orbit));
      put_varint(payload, orbit.radius);
      put_varint(payload, points.size());
      put_orbit_points(payload, points);
    }
  }
  const std::vector<std::uint8_t> stream = zlib_compress(payload);
  std::vector<std::uint8_t> file(kArtifactMagic.begin(), kArtifactMagic.end());
  file.reserve(kArtifactHeaderBytes + stream.size());
  file.push_back(kArtifactSentinel);
  file.push_back(kArtifactVersion);
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

Result<FluxWriteReport> write_physical_disk_artifact(const PhysicalDiskImage& image, const std::string& destination) {
  KV_CHECK(check_destination_free(destination));
  const std::vector<std::uint8_t> bytes = KV_TRY(encode_physical_disk_artifact(image));
  KV_CHECK(write_artifact_atomically_via(destination, flux_temp_artifact_name(destination), bytes));
  FluxWriteReport report;
  report.path = destination;
  report.artifact_bytes = bytes.size();
  report.orbits = image.orbits.size();
  for (const OrbitSummary& orbit : image.orbits) report.points += orbit.points;
  return report;
}

}  // namespace kolvatine
