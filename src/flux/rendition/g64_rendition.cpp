/*
 * Turns a one-surface physical image into g64 file bytes plus a report. Each orbit placed at a
 * half-track slot is clocked into channel bits, snapped to its speed zone's nominal cell when its
 * measured cell strays too far, and rotated so its byte padding falls in a gap. The result is
 * collected as a G64Track. assemble_g64 then lays the tracks out behind a fixed header holding the
 * signature, slot count, track size, and per-slot offset and zone tables. Whatever the format
 * cannot carry is declared as loss in the report's own account, which is sorted only after every
 * entry is in.
 */
#include "flux/rendition/g64_rendition.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/format_text.hpp"
#include "flux/physical/half_track_grid.hpp"
#include "flux/physical/image_error.hpp"
#include "flux/rendition/g64_track_start.hpp"
#include "flux/rendition/orbit_track_bits.hpp"

namespace kolvatine {

namespace {

// 268,435,456 divided by the cells one revolution holds at each zone (50,000, 53,333.333,
// 57,142.857 and 61,538.462 as the grammar states them).
constexpr std::array<double, 4> kNominalCells = {5368.70912, 5033.16483145728, 4697.620491744051, 4362.076127284429};
// A measured cell further from its zone's nominal than this fraction of the nominal is replaced by
// the nominal. For zone 0 the limit is about 536.87 units, so a measured 6,000 (631 away) is
// snapped while 5,800 is kept.
constexpr double kSnapFraction = 0.1;
constexpr std::uint64_t kLeastTrackSize = 7928;
constexpr std::size_t kHeaderBytes = 684;
// The offset table begins at byte 12 with four bytes per slot, so the zone table begins at 12 + 4
// × 84 = 348 and ends at 348 + 336 = 684, where the first track record begins.
constexpr std::size_t kOffsetTable = 12;
constexpr std::size_t kZoneTable = 348;

// Writes the low `bytes` bytes of value, least significant first; `out` must already be long
// enough.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

SpeedZone nearest_speed_zone(double cell) {
  SpeedZone best{0, kNominalCells[0]};
  // Strict less-than keeps the lower zone on a tie. For a cell of 5,200, zone 0 is 168.7 away and
  // zone 1 is 166.8 away, so zone 1 wins.
  for (std::uint8_t zone = 1; zone < kNominalCells.size(); ++zone) {
    if (std::fabs(cell - kNominalCells[zone]) < std::fabs(cell - best.nominal_cell)) best = {zone, kNominalCells[zone]};
  }
  return best;
}

Result<std::vector<std::uint8_t>> assemble_g64(std::span<const G64Track> tracks) {
  // Every track is checked for range and duplicate slot before the file is built, so a refusal
  // leaves no partial output.
  std::array<const G64Track*, kG64Slots> by_slot{};
  std::uint64_t longest = 0;
  for (const G64Track& track : tracks) {
    if (track.slot >= kG64Slots) {
      return fail(image_refusal(format_text("half-track {} has no slot in the g64 grammar", track.slot)));
    }
    if (by_slot[track.slot] != nullptr) {
      return fail(image_refusal(format_text("two tracks at half-track {}", track.slot)));
    }
    by_slot[track.slot] = &track;
    longest = std::max<std::uint64_t>(longest, track.bytes.size());
  }
  // Each record is padded to one common size, the larger of the longest track and kLeastTrackSize.
  // For example, two tracks of at most 7,000 bytes give size 7,928 and a file of 684 + 2 × 7,930 =
  // 16,544 bytes.
  const std::uint64_t size = std::max(kLeastTrackSize, longest);
  // Zero fill leaves the offset and zone entries of empty slots at zero.
  std::vector<std::uint8_t> file(kHeaderBytes + tracks.size() * (size + 2), 0);
  const std::string_view signature = "GCR-1541";
  std::copy(signature.begin(), signature.end(), file.begin());
  file[8] = 0;
  file[9] = kG64Slots;
  put_le(file, 10, size, 2);
  std::size_t record = kHeaderBytes;
  // Records go down in ascending slot whatever the input order, and each offset entry is the
  // absolute position of that record's two-byte length.
  for (std::uint64_t slot = 0; slot < kG64Slots; ++slot) {
    const G64Track* track = by_slot[slot];
    if (track == nullptr) continue;
    put_le(file, kOffsetTable + 4 * slot, record, 4);
    put_le(file, kZoneTable + 4 * slot, track->zone, 4);
    put_le(file, record, track->bytes.size(), 2);
    std::copy(track->bytes.begin(), track->bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(record + 2));
    // Advances by the padded size, not the track's own length, so records stay on a fixed stride.
    record += size + 2;
  }
  return file;
}

Result<G64Rendition> render_g64(const PhysicalDiskImage& image) {
  // Nothing is read unless the image passes the one-surface rule.
  KV_CHECK(require_one_surface(image));
  G64Rendition rendition;
  // This is a reference into the report, so every declare_loss below writes straight into the
  // returned report.
  LossAccount& account = rendition.report.declared_loss;
  std::vector<G64Track> tracks;
  for (const PlacedOrbit& place : orbit_half_track(image, account)) {
    if (place.half_track >= kG64Slots) {
      declare_loss(account, "orbit-beyond-grammar",
                   "orbits inside the innermost slot the g64 numbers; the grammar holds 84 half-tracks and states no "
                   "place past them",
                   1);
      continue;
    }
    const MeasuredOrbit measured = KV_TRY(measured_orbit_cell(image, *place.orbit));
    const std::uint64_t m = measured.angles.size();
    // Points the orbit holds beyond the coherent angles read are declared as one entry counting
    // all of them.
    if (place.orbit->points > m) {
      declare_loss(account, "points-not-coherent",
                   "transitions the image declines to read; a clocked bit is either recorded or not, so "
                   "indeterminacy has no spelling here",
                   place.orbit->points - m);
    }
    // With fewer than two coherent angles there is no cell to clock by, so the orbit is dropped;
    // its incoherent points were already counted above.
    if (m < 2) {
      declare_loss(account, "orbit-not-clocked", "orbits holding too few coherent transitions to clock at all", 1);
      continue;
    }
    const SpeedZone zone = nearest_speed_zone(measured.cell);
    const bool snapped = std::fabs(measured.cell - zone.nominal_cell) > kSnapFraction * zone.nominal_cell;
    // A snapped track is packed at the nominal cell, so its measured figure is not carried into
    // the bits.
    std::optional<TrackBits> packed = pack_orbit_bits(measured.angles, snapped ? zone.nominal_cell : measured.cell);
    if (!packed) {
      declare_loss(account, "track-too-long",
                   "half-tracks whose clocked bits run past the 65,535 bytes a g64 length field states; the slot is "
                   "left empty rather than written wrapped",
                   1);
      continue;
    }
    // The same circle, stored so that its end and the zeros that fill its last byte lie in a gap.
    if (const std::optional<std::uint64_t> start = g64_track_start(*packed)) *packed = turn_track_bits(*packed, *start);
    if (snapped) {
      declare_loss(account, "cell-snapped-to-nominal",
                   "half-tracks clocked at their zone's nominal cell because their own measured figure is not a "
                   "recording's; the measured figure does not survive into the artifact",
                   1);
    }
    rendition.report.half_tracks.push_back({place.half_track, packed->bits, zone.zone, snapped});
    tracks.push_back({place.half_track, std::move(packed->bytes), zone.zone});
  }
  if (tracks.empty()) {
    return fail(image_refusal(
        "the image holds no orbit the g64 grammar can place, and a rendition carrying no track is not an artifact of "
        "this disk"));
  }
  // Both losses are counted once per kept track, so each count equals tracks.size().
  declare_loss(account, "write-geometry",
               "the plateau and guard widths every carried orbit states; the g64 records a clocked bit and has no "
               "field for how wide the crystal wrote it",
               tracks.size());
  declare_loss(account, "measured-radius",
               "each orbit's centre radius in microns, which the g64 replaces with the slot number of the step a 96 "
               "tpi drive would find it at",
               tracks.size());
  rendition.bytes = KV_TRY(assemble_g64(tracks));
  rendition.report.artifact_bytes = rendition.bytes.size();
  // Sorting happens last, once every declare_loss above has run.
  account = sort_declared_loss(std::move(account));
  return rendition;
}

Result<G64Report> describe_g64(const PhysicalDiskImage& image) {
  // Runs the full rendition, packing and assembly included, and keeps only the report.
  G64Rendition rendition = KV_TRY(render_g64(image));
  return std::move(rendition.report);
}

}  // namespace kolvatine
