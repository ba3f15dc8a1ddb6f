// The fixed scales of interval analysis, in angle units (divisions of one revolution). Each is
// held as the double nearest its exact multiple of the unit, never derived at run time, so
// every build searches the same candidates.
#pragma once

#include <numbers>

namespace kolvatine {

inline constexpr double kAngleUnit = 33.50139928493195;
inline constexpr double kPeriodLower = 2010.0839570959172;      // 60 units
inline constexpr double kPeriodUpper = 9380.391799780948;       // 280 units
inline constexpr double kPeriodCoarseStep = 33.50139928493195;  // 1 unit
inline constexpr double kPeriodFineHalfRange = 67.0027985698639;  // 2 units
inline constexpr double kPeriodFineStep = 1.3400559713972782;   // 1/25 unit
inline constexpr double kOutlierThreshold = 268.0111942794556;  // 8 units

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Cell classes run 1..6; a context (previous, current, next class) indexes 7 x 7 x 7 slots.
inline constexpr int kCellClasses = 6;
inline constexpr int kContextSlots = 343;

constexpr int context_index(int previous, int current, int next) { return previous * 49 + current * 7 + next; }

}  // namespace kolvatine
