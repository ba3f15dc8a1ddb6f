// The static declarations of the drives whose flux this library reads: the read channel a
// recording is clocked through, the circle and clock its positions are counted in, the density
// zones that give each track its cell, and the family codec that frames and recognizes it.
// Nothing creates or changes a profile at run time; each is one constant object, so a layer
// holds a `const DriveProfile*` and two profiles are the same profile when the pointers are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fraction.hpp"
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

// How pulses become cells. A small value: callers copy it and may hand a changed copy to the
// clock.
struct ReadChannel {
  // 0: each location at its own zone's cell; 1: every location at zone `pinned_zone`'s cell.
  std::uint32_t zone_mode = 0;
  std::uint32_t pinned_zone = 0;
  // The domain weak pulses are resolved from under weak rule 2.
  std::uint64_t seed = 0;
  // 1: a location no zone covers is left out and counted; 0: it stops the clocking.
  std::uint8_t unzoned_rule = 1;
  // 0: a weak pulse is never detected; 1: always; 2: resolved from `seed` and its own angle.
  std::uint8_t weak_rule = 2;
};

struct DensityZone {
  // Inclusive range of track numbers, in the family's own numbering.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Cells per second, as the exact fraction rate_numerator / rate_denominator.
  std::uint64_t rate_numerator = 0;
  std::uint64_t rate_denominator = 1;
  std::uint32_t records = 0;
};

struct DriveProfile {
  ReadChannel read_channel;
  // How far from a cell boundary, in cells, a transition is still admitted into that cell.
  Fraction window;
  bool counter_restarts = true;
  const FamilyCodec* codec = nullptr;
  // Index 0 never triggers, the last always does, every index between is weak.
  std::span<const std::string_view> strength_names;
  std::uint64_t reference_clock_hz = 0;
  // Reference-clock cycles in one revolution: the circle every flux position is counted on.
  std::uint64_t cycles_per_rotation = 0;
  // The stable spelling: namespace of every location made under the profile, and the format
  // name of every refusal about it.
  std::string_view id;
  std::string_view name;
  std::string_view declaration;
  // The spelling of the media class the drive reads; the session layer's article catalog
  // holds the record.
  std::string_view article_id;
  // The intervals, in cells, the family's encoding admits, in the order they are tried.
  std::span<const std::uint32_t> cell_multiples;
  Fraction cell_tolerance;
  std::uint32_t landmark_multiple = 0;
  std::uint32_t landmark_run = 0;
  std::uint32_t landmarks_per_record = 0;
  std::span<const DensityZone> density_zones;
  std::uint64_t first_track = 0;
  std::uint32_t step_tpi = 0;
  std::uint32_t track_tpi = 0;
  std::uint32_t version = 1;
  std::uint32_t heads = 1;
};

extern const DriveProfile kProfilePc525Hd;
extern const DriveProfile kProfileHeathH17_1Soft;
extern const DriveProfile kProfileHeathH17_4Soft;
extern const DriveProfile kProfileHeathH17_1SoftDd;
extern const DriveProfile kProfilePc35Hd;
extern const DriveProfile kProfileC1541;

// Every profile, in the order of their declaration.
extern const std::array<const DriveProfile*, 6> kDriveProfiles;

// The profile with exactly this id, or nullptr.
const DriveProfile* find_drive_profile(std::string_view id);

// The profile's strength names as a bracketed list of quoted names: ["absent", "weak", "strong"].
std::string quoted_strength_names(const DriveProfile& profile);

struct ZoneMatch {
  std::uint64_t index = 0;
  const DensityZone* zone = nullptr;
};

// The first zone, in list order, holding the position numerator/denominator (a zero
// denominator is taken as 1). A position between two zones' ranges is held by none.
std::optional<ZoneMatch> zone_of(const DriveProfile& profile, std::uint64_t numerator, std::uint64_t denominator);

// The zone's cell in reference cycles, reduced: reference_clock_hz x rate_denominator over
// rate_numerator. Refused (format name the profile id) when the numerator of the reduced cell
// does not fit 64 bits.
Result<Fraction> zone_cell(const DriveProfile& profile, const DensityZone& zone);

// The number of locations the density map declares: the sum of the zones' track counts.
std::uint64_t declared_location_count(const DriveProfile& profile);

// The family track a head-step position (in whole steps) lies on, or none when the pitch puts
// it between tracks or the drive states no pitch.
std::optional<std::uint64_t> track_of_step(const DriveProfile& profile, std::uint64_t steps);

// The drive's head steps per family track, as refusals word it.
std::string step_ratio_text(const DriveProfile& profile);

}  // namespace kolvatine
