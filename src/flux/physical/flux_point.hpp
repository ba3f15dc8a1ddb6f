// The points of an orbit: a magnetization fact at an angle, and the rules every orbit keeps
// whichever road built it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

// Divisions of one revolution: a unit, not a measurement, so angles compare exactly.
inline constexpr std::uint64_t kAngularDivisions = 268435456;

enum class PointState : std::uint8_t { Positive = 0, Negative = 1, Unaligned = 2, Inert = 3 };

// "positive", "negative", "unaligned", "inert".
std::string_view point_state_spelling(PointState state);
constexpr bool is_coherent(PointState state) { return state == PointState::Positive || state == PointState::Negative; }
constexpr PointState opposite_sense(PointState coherent) {
  return coherent == PointState::Positive ? PointState::Negative : PointState::Positive;
}

// How wide the head wrote a coherent point's transition, in micrometres.
struct WriteWidths {
  std::uint64_t plateau = 0;  // above zero
  std::uint64_t guard = 0;    // not below the plateau
  bool operator==(const WriteWidths&) const = default;
};

struct FluxPoint {
  std::uint64_t angle = 0;  // below kAngularDivisions
  PointState state = PointState::Inert;
  std::optional<WriteWidths> widths;  // coherent points only
  bool operator==(const FluxPoint&) const = default;
};

// Refusals: "a write plateau must be a positive width", "a guard of {} microns cannot be
// narrower than its plateau of {}".
Result<WriteWidths> check_write_widths(std::uint64_t plateau, std::uint64_t guard);

// Refusals: "angle {} is not inside a revolution of {} divisions", "write widths belong on
// coherent points, not {}".
Result<FluxPoint> check_flux_point(std::uint64_t angle, PointState state, std::optional<WriteWidths> widths);

struct OrbitCounts {
  std::uint64_t points = 0;
  std::uint64_t coherent = 0;
  std::uint64_t unaligned = 0;
  bool operator==(const OrbitCounts&) const = default;
};

// The orbit rules taken one point at a time, for readers that never hold an orbit's points
// together; the answer is the one check_orbit_points gives for the same list.
class OrbitPointCheck {
 public:
  void add(const FluxPoint& point);
  // Refusals, the first found in this order: "the first coherent point must state write widths;
  // found none at angle {}"; then, for the first adjacent pair that breaks a rule, "point angles
  // must be strictly increasing: {} then {}" or "adjacent coherent points must alternate, but
  // angles {} and {} are both {}; the second states a state already in force".
  Status result() const;
  const OrbitCounts& counts() const { return counts_; }
  // At least one point is not unaligned: an orbit of nothing else leaves no trace in an image.
  bool kept() const { return counts_.points > counts_.unaligned; }

 private:
  struct PairFault {
    bool alternation = false;  // otherwise the angles do not increase
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    PointState state = PointState::Positive;
  };
  std::optional<FluxPoint> previous_;
  bool seen_coherent_ = false;
  std::optional<std::uint64_t> bare_first_coherent_;  // its angle, when it states no widths
  std::optional<PairFault> pair_fault_;
  OrbitCounts counts_;
};

Status check_orbit_points(std::span<const FluxPoint> points);
bool orbit_is_kept(std::span<const FluxPoint> points);

}  // namespace kolvatine
