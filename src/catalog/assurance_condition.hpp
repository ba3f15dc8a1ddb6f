// What narrowed a degraded open; its spelling is also the rule of every refusal the
// narrowing causes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kolvatine {

enum class AssuranceCondition : std::uint8_t { SourceTruncated = 0, EvidenceConflict = 1 };

inline constexpr std::array<AssuranceCondition, 2> kAssuranceConditions = {AssuranceCondition::SourceTruncated,
                                                                           AssuranceCondition::EvidenceConflict};

// The stable spelling, which is also the display; a static text usable as an error rule.
const char* assurance_condition_rule(AssuranceCondition condition);
inline std::string_view display_assurance_condition(AssuranceCondition condition) {
  return assurance_condition_rule(condition);
}

}  // namespace kolvatine
