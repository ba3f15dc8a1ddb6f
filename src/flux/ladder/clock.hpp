// The read channel's clock: the pulses of one location placed on the profile's circle in exact
// integer arithmetic and turned into cells at the location's zone cell. Everything here is
// per location and free of any layer, so the bitstream materialization only feeds it and writes
// what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fraction.hpp"
#include "flux/ladder/cell.hpp"
#include "flux/ladder/cell_chunk_encoder.hpp"
#include "flux/ladder/pulse.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

// The refusals that concern a whole medium, before any location is clocked: the medium must be
// of the profile's family and on its circle, and the channel must be one this clock models.
Status check_clock_admission(const DriveProfile& profile, std::string_view medium_family,
                             std::uint64_t medium_cycles_per_rotation);

// How the channel clocks, in the words the bitstream's provenance states it (before the medium's
// own statements).
std::vector<std::string> channel_statements(const DriveProfile& profile, const ReadChannel& channel);

struct ClockPosition {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  std::optional<std::uint64_t> side;
};

struct ClockedLocation {
  std::uint32_t zone = 0;
  // The zone's cell in reference cycles: numerator / denominator, both non-zero.
  Fraction cell;
  // Empty when the cells went to a chunk encoder.
  std::vector<Cell> cells;
  // Long runs and short cells, in the order clocking met them.
  std::vector<BitstreamFact> facts;
  std::uint64_t ones = 0;
  std::uint64_t short_cells = 0;
  std::uint64_t longest_zero_run = 0;
  // Scaled units from the last cell's close to the end of the rotation.
  std::uint64_t wrap_slack = 0;
  // Pulses that produced no cell (never triggering, or weak and not detected).
  std::uint64_t undetected_pulses = 0;
  // Weak pulses detected by a declared or seeded rule: each is one resolved cell.
  std::uint64_t resolved_pulses = 0;
};

// Clocks one location's pulses (cycles strictly increasing, each below `cycles_per_rotation`,
// which the caller has admitted as the profile's). Answers none for a location no zone covers
// when the channel leaves such locations out; refusals name the profile id.
// `spare` lends its storage to the answer's cells (its contents are dropped), so a caller
// clocking location after location allocates them once.
Result<std::optional<ClockedLocation>> clock_location(const DriveProfile& profile, const ReadChannel& channel,
                                                      const ClockPosition& position,
                                                      std::uint64_t cycles_per_rotation,
                                                      std::span<const Pulse> pulses, std::vector<Cell> spare = {});

// The same clocking with the cells written straight into `encoder` as the bitstream's cell
// chunks, and packed into `bits` when it is given; the answer's `cells` stays empty. The
// encoder holds the location's chunks until it begins the next.
Result<std::optional<ClockedLocation>> clock_location_encoded(const DriveProfile& profile,
                                                              const ReadChannel& channel,
                                                              const ClockPosition& position,
                                                              std::uint64_t cycles_per_rotation,
                                                              std::span<const Pulse> pulses,
                                                              CellChunkEncoder& encoder, PackedCellBits* bits);
// The same for pulses that all state `strength`, given as their cycles alone (as
// FluxMedium::read_definite_cycles_into reads them); every answer and refusal is the one the
// pulses themselves would get.
Result<std::optional<ClockedLocation>> clock_location_encoded(const DriveProfile& profile,
                                                              const ReadChannel& channel,
                                                              const ClockPosition& position,
                                                              std::uint64_t cycles_per_rotation,
                                                              std::span<const std::uint64_t> cycles,
                                                              std::uint32_t strength, CellChunkEncoder& encoder,
                                                              PackedCellBits* bits);

// The zero cells the channel clocks between two detected transitions `elapsed` scaled units
// apart, by the window rule `clock_location` counts cells with (two inside one window are one
// cell apart): for an interval a location's seam cuts, which clocking reads as two pieces. None
// where the count passes what exact arithmetic holds here.
std::optional<std::uint64_t> zero_cells_between(std::uint64_t elapsed, std::uint64_t cell_num, const Fraction& window);

}  // namespace kolvatine
