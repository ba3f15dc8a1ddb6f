/*
 * Renders the image as a d64. Orbits placed on half-tracks are ordered with whole tracks first.
 * Each orbit is clocked at its measured cell, packed into bits and decoded as GCR sectors, and
 * good sectors lying near their header's track are laid into the grid. Every shortfall is counted
 * into the report's loss account, which is sorted at the end: incoherent points, unclocked or
 * overlong orbits, failed checksums, off-track sectors, unread blocks, and the structure a d64
 * cannot hold. describe_d64 renders in full and keeps only the report.
 */
#include "flux/rendition/d64_rendition.hpp"

#include <algorithm>

#include "flux/c1541/density_map.hpp"
#include "flux/c1541/drive_reach.hpp"
#include "flux/physical/half_track_grid.hpp"
#include "flux/rendition/gcr_blocks.hpp"
#include "flux/rendition/orbit_track_bits.hpp"

namespace kolvatine {

Result<D64Rendition> render_d64(const PhysicalDiskImage& image) {
  KV_CHECK(require_one_surface(image));
  D64Rendition rendition;
  D64Report& report = rendition.report;
  LossAccount& account = report.declared_loss;
  D64Grid grid = new_d64_buffer();

  // Whole tracks are read before the half-tracks between them, so a block a whole track holds
  // is the copy laid.
  std::vector<PlacedOrbit> placed = orbit_half_track(image, account);
  // Even indices come first in ascending order, then odd ones, so 0,1,2,3 becomes 0,2,1,3. The
  // stable sort keeps the original order among orbits sharing a half-track.
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedOrbit& a, const PlacedOrbit& b) {
    return std::pair(a.half_track % 2, a.half_track) < std::pair(b.half_track % 2, b.half_track);
  });

  std::uint64_t orbits_read = 0;
  std::uint64_t off_track = 0;
  for (const PlacedOrbit& place : placed) {
    const MeasuredOrbit measured = KV_TRY(measured_orbit_cell(image, *place.orbit));
    const std::uint64_t m = measured.angles.size();
    // Points beyond the coherent angles the measurement kept are counted as loss, but the orbit is
    // still read.
    if (place.orbit->points > m) {
      declare_loss(account, "points-not-coherent",
                   "transitions the image declines to read; the group code reads a clocked bit and indeterminacy has "
                   "no spelling in it",
                   place.orbit->points - m);
    }
    // The negated comparison also rejects a NaN cell. Fewer than two angles give no interval to
    // clock from.
    if (!(measured.cell > 0.0) || m < 2) {
      declare_loss(account, "orbit-not-clocked", "orbits holding too few coherent transitions to clock at all", 1);
      continue;
    }
    const std::optional<TrackBits> packed = pack_orbit_bits(measured.angles, measured.cell);
    if (!packed) {
      declare_loss(account, "track-too-long",
                   "orbits whose clocked bits run past the 524,280 a packed track may hold; they are not read rather "
                   "than read wrapped",
                   1);
      continue;
    }
    // An empty packed track is skipped without counting it as read, so it adds nothing to the
    // recording-structure count.
    if (packed->bits == 0) continue;
    ++orbits_read;
    for (const GcrSector& sector : decode_gcr_block(packed->bytes, packed->bits)) {
      if (!sector.good()) {
        ++report.failed_checksums;
        continue;
      }
      // Half-track index n lies at step position (n + 2) / 2, in tracks.
      if (c1541_within_declaration(sector.header.track, sector.header.sector) &&
          !c1541_read_near_track(place.half_track + 2, 2, sector.header.track)) {
        ++off_track;
        continue;
      }
      // The result is ignored: a later copy of a block already laid, or an address outside the
      // grid, is dropped without a loss entry.
      place_d64_sector(grid, sector.header.track, sector.header.sector, sector.data->data);
    }
  }

  if (report.failed_checksums > 0) {
    declare_loss(account, "sector-failed-checksum",
                 "sectors whose header or data failed the checksum the recording states for it; recorded here, never "
                 "repaired, and never laid into the grid",
                 report.failed_checksums);
  }
  if (off_track > 0) {
    declare_loss(account, "sector-off-track",
                 "sectors read more than half a track from the track their header states; a drive stepped to that "
                 "track does not read them there, so they are recorded here and never laid into the grid",
                 off_track);
  }
  report.missing = missing_d64_blocks(grid);
  if (!report.missing.empty()) {
    declare_loss(account, "block-not-read",
                 "blocks the CBM DOS grid defines that the recording did not yield; the artifact's error map names "
                 "every one of them",
                 report.missing.size());
  }
  // This entry is declared on every render, counted by orbits actually decoded, not by orbits
  // placed.
  declare_loss(account, "recording-structure",
               "what each read orbit holds besides its blocks — sync, gaps, sector order, the half-tracks between the "
               "whole ones, and any recording outside the 35-track grid; the d64 is 683 numbered blocks and states "
               "none of it",
               orbits_read);
  // The blocks read are the 683 minus the missing ones; 10 missing gives 673.
  report.blocks_read = kD64Blocks - report.missing.size();
  rendition.bytes = d64_error_map(grid);
  report.artifact_bytes = rendition.bytes.size();
  account = sort_declared_loss(std::move(account));
  return rendition;
}

Result<D64Report> describe_d64(const PhysicalDiskImage& image) {
  D64Rendition rendition = KV_TRY(render_d64(image));
  return std::move(rendition.report);
}

}  // namespace kolvatine
