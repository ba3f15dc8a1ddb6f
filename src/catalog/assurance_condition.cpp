/*
 * Maps each assurance condition to its static spelling; any value outside the enum falls back to
 * "source-truncated".
 */
#include "catalog/assurance_condition.hpp"

namespace kolvatine {

const char* assurance_condition_rule(AssuranceCondition condition) {
  switch (condition) {
    case AssuranceCondition::SourceTruncated: return "source-truncated";
    case AssuranceCondition::EvidenceConflict: return "evidence-conflict";
  }
  return "source-truncated";
}

}  // namespace kolvatine
