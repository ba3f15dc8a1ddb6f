// Reading a P64 file: the header checked against the file's size, every chunk against its own
// CRC-32 and the whole chunk stream against the header's, then each half-track's range-coded
// pulse stream decoded against the circle. The chunk scan holds no chunk's data; a half-track is
// read and decoded whole only when asked for, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flux/containers/p64_format.hpp"
#include "flux/containers/p64_range_decoder.hpp"
#include "io/probe_source.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct P64Chunk {
  std::uint64_t data_offset = 0;  // in the file
  std::uint32_t data_size = 0;
  std::uint8_t index = 0;
};

// What the header and the chunk scan established.
struct P64Scan {
  std::uint32_t flags = 0;
  std::uint32_t stream_size = 0;
  // The half-track chunks in location order: by half-track number, then side 0 before side 1.
  std::vector<P64Chunk> chunks;
  // The evidence texts of the reading so far, in order.
  std::vector<std::string> evidence;

  bool write_protected() const { return (flags & P64_FLAG_WRITE_PROTECTED) != 0; }
  bool double_sided() const { return (flags & P64_FLAG_DOUBLE_SIDED) != 0; }
};

struct P64Pulse {
  std::uint32_t cycle = 0;
  std::uint8_t strength = 0;  // an index into the family's strength names
  bool operator==(const P64Pulse&) const = default;
};

struct P64DecodedTrack {
  P64HalfTrack half_track;
  std::vector<P64Pulse> pulses;
  // Weak pulses stored at a trigger value other than the container's own weak value.
  std::uint64_t strength_resolved = 0;
};

// `name` is how messages name the artifact (its quoted path, or the sentence for a source
// without a recoverable name).
Result<P64Scan> p64_scan(ProbeSource& source, std::string_view name);

// Reads and decodes one half-track chunk; `model` is reset first.
Result<P64DecodedTrack> p64_decode_track(ProbeSource& source, const P64Chunk& chunk, P64Model& model);

// The pulse stream of one half-track's coded bytes (after the eight-byte prologue).
Result<std::vector<P64Pulse>> p64_decode_pulses(std::span<const std::uint8_t> coded, std::uint32_t pulse_count,
                                                P64Model& model, std::uint64_t& strength_resolved);

// Fills the report's loss account and flags from the scan and the decoded half-tracks.
void p64_finish_report(P64Report& report, const P64Scan& scan, std::uint64_t strength_resolved);

// Statements of the medium a P64 becomes: the origin of its circle and its reduction policy.
inline constexpr const char* P64_FRAME_ORIGIN_STATEMENT =
    "the container places every pulse on a circle whose start it does not              state, so cycle zero is the "
    "container's own datum rather than a seam              or an index any evidence located";
std::string p64_policy_statement(std::string_view name);
inline constexpr const char* P64_POLICY_DERIVATION_STATEMENT =
    "the container records no policy for the content it holds, and                  this library derived none of "
    "it: these pulses are what was                  stored, not an observation of a recording";
std::string p64_location_statement(std::uint8_t index);
std::string p64_backing_evidence(std::uint64_t backing_bytes);

// The whole file in memory: every half-track's pulses and the report (without the backing's
// evidence text, which only a medium built over a backing can state).
struct P64Contents {
  P64Report report;
  std::vector<std::vector<P64Pulse>> pulses;  // one per half-track, in the report's order
};
Result<P64Contents> p64_read_contents(ProbeSource& source, std::string_view name);

}  // namespace kolvatine
