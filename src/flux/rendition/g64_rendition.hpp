// The g64 rendition: the channel bits of every half-track slot a 1541 can step to, under the
// "GCR-1541" grammar, one speed zone per slot. Each track is stored from where its end and the
// zeros that fill its last byte cut no block (g64_track_start).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/physical/physical_disk_image.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kG64Slots = 84;

struct G64HalfTrack {
  std::uint64_t index = 0;  // the slot: 0 is track 1, odd slots lie between whole tracks
  std::uint64_t bits = 0;
  std::uint8_t speed_zone = 0;
  bool clocked_at_nominal = false;
  bool operator==(const G64HalfTrack&) const = default;
};

struct G64Report {
  std::optional<std::string> path;  // set once written
  std::uint64_t artifact_bytes = 0;
  std::vector<G64HalfTrack> half_tracks;  // ascending slot
  LossAccount declared_loss;              // sorted by code
  bool operator==(const G64Report&) const = default;
};

struct G64Rendition {
  std::vector<std::uint8_t> bytes;
  G64Report report;
};

// One packed track for the assembly.
struct G64Track {
  std::uint64_t slot = 0;  // 0..83
  std::vector<std::uint8_t> bytes;
  std::uint8_t zone = 0;
};

// The zone whose nominal cell lies nearest `cell` (the lower zone on a tie), and that nominal
// cell in angle units.
struct SpeedZone {
  std::uint8_t zone = 0;
  double nominal_cell = 0.0;
};
SpeedZone nearest_speed_zone(double cell);

// The g64 file. Refusals (invalid image, "kolvatine"): "two tracks at half-track {}", "half-track
// {} has no slot in the g64 grammar". Tracks hold at most 65,535 bytes (kMostTrackBits).
Result<std::vector<std::uint8_t>> assemble_g64(std::span<const G64Track> tracks);

// Refusals: the one-surface rule's, "the image holds no orbit the g64 grammar can place, and a
// rendition carrying no track is not an artifact of this disk", the assembly's, and those of
// reading the points.
Result<G64Rendition> render_g64(const PhysicalDiskImage& image);
Result<G64Report> describe_g64(const PhysicalDiskImage& image);

}  // namespace kolvatine
