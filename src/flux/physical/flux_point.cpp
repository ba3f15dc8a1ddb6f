/*
 * Checks single flux points and the orbit rules over a sequence of them. OrbitPointCheck takes
 * points one at a time and tallies counts. It keeps only the previous point, the angle of a first
 * coherent point without widths, and the first bad adjacent pair, so result() gives
 * check_orbit_points's answer without holding the orbit.
 */
#include "flux/physical/flux_point.hpp"

#include "common/format_text.hpp"
#include "flux/physical/image_error.hpp"

namespace kolvatine {

std::string_view point_state_spelling(PointState state) {
  switch (state) {
    case PointState::Positive: return "positive";
    case PointState::Negative: return "negative";
    case PointState::Unaligned: return "unaligned";
    case PointState::Inert: return "inert";
  }
  // Reached only for a value outside the four named states.
  return "inert";
}

Result<WriteWidths> check_write_widths(std::uint64_t plateau, std::uint64_t guard) {
  if (plateau == 0) return fail(image_refusal("a write plateau must be a positive width"));
  if (guard < plateau) {
    return fail(image_refusal(
        format_text("a guard of {} microns cannot be narrower than its plateau of {}", guard, plateau)));
  }
  return WriteWidths{plateau, guard};
}

Result<FluxPoint> check_flux_point(std::uint64_t angle, PointState state, std::optional<WriteWidths> widths) {
  if (angle >= kAngularDivisions) {
    return fail(image_refusal(
        format_text("angle {} is not inside a revolution of {} divisions", angle, kAngularDivisions)));
  }
  // For example, an unaligned or inert point that carries widths is refused here.
  if (widths && !is_coherent(state)) {
    return fail(image_refusal(
        format_text("write widths belong on coherent points, not {}", point_state_spelling(state))));
  }
  return FluxPoint{angle, state, widths};
}

void OrbitPointCheck::add(const FluxPoint& point) {
  ++counts_.points;
  if (is_coherent(point.state)) {
    ++counts_.coherent;
    // Only the first coherent point must state widths; later coherent points may leave them out.
    if (!seen_coherent_) {
      seen_coherent_ = true;
      if (!point.widths) bare_first_coherent_ = point.angle;
    }
  } else if (point.state == PointState::Unaligned) {
    ++counts_.unaligned;
  }
  // Only the first bad pair is recorded, and angle order is tested before alternation. For
  // example, Positive at 10 then Positive at 20 with no widths is an alternation fault, while
  // widths on the second point let the pair pass.
  if (previous_ && !pair_fault_) {
    const FluxPoint& a = *previous_;
    if (a.angle >= point.angle) {
      pair_fault_ = PairFault{false, a.angle, point.angle, a.state};
    } else if (is_coherent(a.state) && a.state == point.state && !point.widths) {
      pair_fault_ = PairFault{true, a.angle, point.angle, a.state};
    }
  }
  previous_ = point;
}

Status OrbitPointCheck::result() const {
  // A first coherent point without widths is reported ahead of any pair fault, wherever that fault
  // arose.
  if (bare_first_coherent_) {
    return fail(image_refusal(format_text(
        "the first coherent point must state write widths; found none at angle {}", *bare_first_coherent_)));
  }
  if (!pair_fault_) return {};
  if (!pair_fault_->alternation) {
    return fail(image_refusal(
        format_text("point angles must be strictly increasing: {} then {}", pair_fault_->first, pair_fault_->second)));
  }
  return fail(image_refusal(format_text(
      "adjacent coherent points must alternate, but angles {} and {} are both {}; the second states a state already "
      "in force",
      pair_fault_->first, pair_fault_->second, point_state_spelling(pair_fault_->state))));
}

Status check_orbit_points(std::span<const FluxPoint> points) {
  OrbitPointCheck check;
  for (const FluxPoint& point : points) check.add(point);
  return check.result();
}

// False for an empty orbit as well.
bool orbit_is_kept(std::span<const FluxPoint> points) {
  for (const FluxPoint& point : points) {
    if (point.state != PointState::Unaligned) return true;
  }
  return false;
}

}  // namespace kolvatine
