// The 1541 family's presentation of one location: clocked bits framed into bytes under the
// group code. Framing begins only after a landmark (a run of at least ten one bits); every ten
// bits after it are one byte. A group holding a symbol the table does not assign keeps its own
// bits. No byte here is a header, a data field, a sector or a file.
//
// A track is a circle, and the location's start is only where the capture happened to begin
// (its index or the container's datum), not a place the recording marks. So the framed stretch
// after the last landmark runs on through the seam into the location's start, up to the first
// landmark, and a run of ones cut by the seam is one landmark: a block the seam cuts is framed
// whole. Positions count along the circle from the location's start and keep counting past the
// circle's bit count for what lies beyond the seam, so they rise through every framed run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/bytestream.hpp"

namespace kolvatine {

// What one location yields for the bytestream, with its summary figures.
struct C1541FramedLocation {
  std::vector<ByteRecord> records;
  // Landmarks in order, then the tails of the framed spans, then the span framing never reached.
  std::vector<FramingFact> facts;
  Provenance provenance;
  std::uint64_t bits = 0;
  std::uint64_t unassigned_groups = 0;
  std::uint64_t alignments = 0;
  std::uint64_t landmark_bits = 0;
  std::uint64_t longest_landmark_bits = 0;
  std::uint64_t unframed_bits = 0;
  std::uint64_t resolved_cells = 0;

  std::uint64_t bytes() const { return records.size(); }
  std::uint64_t resolved_bytes() const { return records.size() - unassigned_groups; }
};

// `bits` holds one 0 or 1 per clocked cell, in order; `rule_resolved_cells` counts the cells a
// declared read-channel rule decided rather than the medium. `seam_zero_cells`, when given, is
// how many zero cells the channel clocks between the location's last one bit and its first when
// the interval round the seam is clocked whole; the circle is closed with that many, so a block
// the seam cuts frames as it was written. Positions past the seam then count those zeros.
C1541FramedLocation c1541_frame_location(std::span<const std::uint8_t> bits, std::uint64_t rule_resolved_cells,
                                         std::optional<std::uint64_t> seam_zero_cells = std::nullopt);

// Adds the location's losses to the bytestream's account, each only when its count is not zero.
void c1541_declare_framing_losses(LossAccount& account, const C1541FramedLocation& location);

// The bytestream's evidence lines over those of the bitstream beneath it.
std::vector<std::string> c1541_bytestream_evidence(std::span<const std::string> bitstream_evidence);

// Refuses a bitstream clocked for another family.
Status c1541_check_bitstream_family(std::string_view profile_id);

}  // namespace kolvatine
