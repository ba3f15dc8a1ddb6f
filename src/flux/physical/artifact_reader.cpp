/*
 * Reads a decompressed physical-disk payload in one forward pass: the form factor byte, holes as
 * pairs of turn fractions, then surface blocks of orbit records. Each record of a block is decoded
 * once to count and check its points, and only its radius, counts and point offset are kept. Each
 * kept orbit is then decoded again by ArtifactPointDecoder from that offset while ImageBuilder
 * admits it. One cursor `at` advances by each decoded length, and any bytes left after the last
 * block refuse the file.
 */
#include "flux/physical/artifact_reader.hpp"

#include <algorithm>
#include <vector>

#include "codec/bounded_buffer.hpp"
#include "codec/zlib.hpp"
#include "common/format_text.hpp"
#include "flux/physical/artifact_layout.hpp"
#include "flux/physical/image_builder.hpp"
#include "flux/physical/image_error.hpp"

namespace kolvatine {

namespace {

// Reads one varint at `at` and moves `at` past it. On a refusal `at` is left where it was.
Result<std::uint64_t> take_varint(std::span<const std::uint8_t> payload, std::size_t& at) {
  const auto value = KV_TRY(read_varint(kOrbitNamespace, payload, at));
  at += value.length;
  return value.value;
}

// The points of one orbit record, from its first, as the record's own rules read them: an angle
// delta per point, a state stated or implied by alternation, widths where stated.
class ArtifactPointDecoder final : public PointStream {
 public:
  ArtifactPointDecoder(std::span<const std::uint8_t> payload, std::size_t at) : payload_(payload), at_(at) {}

  // Each call decodes one point. Bit 0 of the word says a state byte follows, bit 1 says plateau
  // and guard varints follow, and bits 2 and up are the angle delta from the previous point. For
  // example, after a Positive point, word 0x14 (delta 5, no flags) gives Negative at the previous
  // angle plus 5.
  Result<FluxPoint> next() override {
    const std::uint64_t word = KV_TRY(take_varint(payload_, at_));
    // The previous angle is below 2^28 and the delta below 2^62: the sum cannot wrap.
    const std::uint64_t angle = angle_ + (word >> 2);
    PointState state;
    if (word & kPointWordStated) {
      if (at_ >= payload_.size()) return fail(image_refusal("payload ends inside a stated magnetization"));
      const std::uint8_t code = payload_[at_++];
      if (code > 3) {
        return fail(image_refusal(format_text("artifact states a magnetization code {}, which names no state", code)));
      }
      // Codes 0 to 3 are the four PointState values in declaration order.
      state = static_cast<PointState>(code);
    } else if (is_coherent(remembered_)) {
      state = opposite_sense(remembered_);
    } else {
      return fail(image_refusal(format_text(
          "a point with no stated sense needs a preceding coherent one to alternate from, and there is none before "
          "angle {}",
          angle)));
    }
    std::optional<WriteWidths> widths;
    if (word & kPointWordWidths) {
      const std::uint64_t plateau = KV_TRY(take_varint(payload_, at_));
      const std::uint64_t guard = KV_TRY(take_varint(payload_, at_));
      // Widths are checked before the point itself, so a zero plateau refuses even on a point that
      // check_flux_point would refuse for carrying widths.
      widths = KV_TRY(check_write_widths(plateau, guard));
    }
    const FluxPoint point = KV_TRY(check_flux_point(angle, state, widths));
    // Memory and angle change only after the point passes. An unaligned or inert point clears the
    // memory, so the next point with no stated state is refused.
    remembered_ = state == PointState::Unaligned ? PointState::Inert : state;
    angle_ = angle;
    return point;
  }

  // The offset just past the last point decoded; read_artifact_orbit measures the record's length
  // with it.
  std::size_t position() const { return at_; }

 private:
  std::span<const std::uint8_t> payload_;
  std::size_t at_;
  std::uint64_t angle_ = 0;
  PointState remembered_ = PointState::Inert;  // the last coherent state, or inert for none
};

// What admission needs of a kept orbit of the block being read.
struct PendingOrbit {
  std::uint64_t radius;
  // The offset of the orbit's first point, where admission starts decoding again.
  std::size_t points_at;
  OrbitCounts counts;
};

}  // namespace

bool has_artifact_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kArtifactMagic.size() && std::equal(kArtifactMagic.begin(), kArtifactMagic.end(), bytes.begin());
}

// The zigzag numerator is halved after the odd check. For example, varints 6 and 4 give 3 over 4
// before reduction. The returned length covers both varints.
Result<Decoded<TurnFraction>> read_turn_fraction(std::span<const std::uint8_t> payload, std::size_t offset) {
  std::size_t at = offset;
  const std::uint64_t zigzag = KV_TRY(take_varint(payload, at));
  const std::uint64_t denominator = KV_TRY(take_varint(payload, at));
  if (zigzag & 1) return fail(image_refusal("a hole's angle cannot be negative"));
  if (denominator == 0) return fail(image_refusal("a fraction of a turn cannot be stated over zero"));
  return Decoded<TurnFraction>{reduce_turn_fraction(zigzag / 2, denominator), at - offset};
}

// Any refusal from decoding a point ends the read. A break of an orbit rule is only stored in
// orbit_check, so the caller still learns the record's length and can step past it.
Result<Decoded<ArtifactOrbit>> read_artifact_orbit(std::span<const std::uint8_t> payload, std::size_t offset) {
  std::size_t at = offset;
  ArtifactOrbit orbit;
  orbit.radius = KV_TRY(take_varint(payload, at));
  if (orbit.radius == 0) return fail(image_refusal("an orbit sits at a positive radius from centre"));
  const std::uint64_t count = KV_TRY(take_varint(payload, at));
  orbit.points_at = at;
  // Every point takes at least one byte, so the claimed count ends the loop no later than the
  // payload does.
  ArtifactPointDecoder points(payload, at);
  OrbitPointCheck check;
  for (std::uint64_t i = 0; i < count; ++i) check.add(KV_TRY(points.next()));
  orbit.counts = check.counts();
  orbit.orbit_check = check.result();
  return Decoded<ArtifactOrbit>{std::move(orbit), points.position() - offset};
}

Result<PhysicalDiskImage> read_physical_disk_artifact(std::span<const std::uint8_t> bytes, LayerBacking backing) {
  if (bytes.size() < kArtifactHeaderBytes) {
    return fail(image_refusal(format_text("too short to be a kolvatine artifact: {} bytes", bytes.size())));
  }
  if (!has_artifact_magic(bytes)) return fail(image_refusal("artifact does not open with the kolvatine magic"));
  // The sentinel sits at offset 23, right after the magic, and the version at offset 24.
  if (bytes[23] != kArtifactSentinel) {
    return fail(image_refusal(
        "the magic is not followed by the binary sentinel; this looks like the text grammar the format used to have"));
  }
  if (bytes[24] != kArtifactVersion) {
    return fail(image_refusal(format_text("artifact states kolvatine version {}; this reader knows version {}", bytes[24],
                                          kArtifactVersion)));
  }
  // The decoded payload may grow to at most kArtifactMostBytes.
  BoundedBuffer decoded(kArtifactMostBytes, BoundedBuffer::InReservedAddressSpace{});
  if (!zlib_decompress_into(bytes.subspan(kArtifactHeaderBytes), decoded)) {
    return fail(image_refusal("the compressed payload does not decode as one whole zlib stream checking to its own trailer"));
  }
  const std::span<const std::uint8_t> payload = decoded.bytes();
  if (payload.empty()) return fail(image_refusal("payload ends before the form factor"));
  const FormFactor form_factor = KV_TRY(form_factor_from_code(payload[0]));

  std::size_t at = 1;
  // Each hole reads its centre and then its extent, and each fraction moves the cursor by its own
  // length.
  const std::uint64_t hole_count = KV_TRY(take_varint(payload, at));
  std::vector<ImageHole> holes;
  for (std::uint64_t i = 0; i < hole_count; ++i) {
    const auto centre = KV_TRY(read_turn_fraction(payload, at));
    at += centre.length;
    const auto extent = KV_TRY(read_turn_fraction(payload, at));
    at += extent.length;
    holes.push_back(KV_TRY(check_image_hole(centre.value, extent.value)));
  }
  const std::uint64_t surface_count = KV_TRY(take_varint(payload, at));

  Provenance provenance = with_statement_str(Provenance{kOrbitNamespace, {}}, "decoded from a kolvatine artifact");
  ImageBuilder builder =
      KV_TRY(ImageBuilder::start(form_factor, std::move(holes), std::move(provenance), std::move(backing)));

  std::optional<std::uint64_t> previous_surface;
  std::vector<PendingOrbit> pending;
  for (std::uint64_t block = 0; block < surface_count; ++block) {
    const std::uint64_t surface = KV_TRY(take_varint(payload, at));
    // Surfaces must strictly ascend, so blocks naming surfaces 2 then 2, or 3 then 1, are refused.
    if (previous_surface && surface <= *previous_surface) {
      return fail(image_refusal("surface blocks must ascend, each naming its surface once"));
    }
    previous_surface = surface;
    const std::uint64_t orbit_count = KV_TRY(take_varint(payload, at));

    // Every record of the block is read before any orbit is admitted. Admission runs from the
    // last record to the first and stops at the first orbit whose points break an orbit rule,
    // so only the latest such orbit matters, and no orbit before it is ever admitted.
    pending.clear();
    std::optional<Error> orbit_fault;
    for (std::uint64_t i = 0; i < orbit_count; ++i) {
      auto orbit = KV_TRY(read_artifact_orbit(payload, at));
      at += orbit.length;
      if (!orbit.value.orbit_check) {
        orbit_fault = std::move(orbit.value.orbit_check).error();
        // Orbits read after the faulty one still collect, and they are admitted before the fault
        // is returned.
        pending.clear();
      } else if (orbit.value.counts.points > orbit.value.counts.unaligned) {
        pending.push_back({orbit.value.radius, orbit.value.points_at, orbit.value.counts});
      }
    }
    // The writer lists a block's orbits by descending radius, so walking back admits them by
    // ascending radius.
    for (auto orbit = pending.rbegin(); orbit != pending.rend(); ++orbit) {
      ArtifactPointDecoder points(payload, orbit->points_at);
      KV_CHECK(builder.admit_checked_orbit(surface, orbit->radius, orbit->counts, points));
    }
    if (orbit_fault) return fail(std::move(*orbit_fault));
  }
  // Every byte of the payload must belong to the disk.
  if (at < payload.size()) {
    return fail(image_refusal(format_text("unexpected trailing content after the disk: {} bytes", payload.size() - at)));
  }
  return std::move(builder).finish();
}

}  // namespace kolvatine
