// Whether one capture location's flux, revolution by revolution, reads as a drive profile's
// family: intervals resolving into the family's cell multiples at one consistent cell, record
// landmarks, their spacing, and agreement between revolutions. Exact integer arithmetic in the
// capture's own ticks; nothing is decoded. A location that does not resolve is an answer, not
// an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/flux_capture.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/store/location.hpp"

namespace kolvatine {

inline constexpr const char* kNoIntervalPopulation =
    "no interval population resolves into this family's cell multiples";

struct IntervalFinding {
  Location location;
  std::optional<std::uint64_t> track;
  std::optional<std::uint64_t> zone;
  std::optional<std::uint64_t> median_spacing;  // cells
  std::optional<std::uint64_t> departure;       // reference cycles into the revolution
  std::optional<std::uint64_t> median_cell_milli;
  std::optional<std::uint64_t> zone_cell_milli;
  std::string source_name;
  std::vector<std::uint64_t> multiple_medians;  // one per cell multiple
  std::optional<std::string> refusal;
  std::uint64_t spacing_deviation = 0;
  std::uint64_t spread = 0;
  std::uint32_t observations = 0;
  std::uint32_t agreeing = 0;
  std::uint32_t median_records = 0;
  std::uint32_t median_resolved_permille = 0;
};

// The zone's cell in thousandths of a reference cycle, held at 2^64 - 1.
std::uint64_t zone_cell_milli(const DriveProfile& profile, const DensityZone& zone);

// Refusal (format name the profile's id): "capture supplied no such location"; the capture
// reads' own refusals pass through.
Result<IntervalFinding> check_intervals(const DriveProfile& profile, const FluxCapture& capture,
                                        const Location& location);

}  // namespace kolvatine
