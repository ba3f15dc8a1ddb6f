// What a probe sees of an artifact, and what it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint64_t PROBE_HEAD_BYTES = 512;

struct ProbeInput {
  // The first min(size, 512) bytes of the artifact.
  std::vector<std::uint8_t> head;
  std::uint64_t size = 0;
  // Present only where the source has a recoverable name; probes read only its extension.
  std::optional<std::string> name;
};

struct NoClaim {};
struct Claim {
  std::vector<std::string> evidence;
  std::uint8_t confidence = 0;  // at most 100
};
// The input shows the format but breaks one of its rules.
struct ClaimRefusal {
  std::vector<std::string> evidence;
  std::string reason;
  ErrorCategory category = ErrorCategory::InvalidImage;
  std::uint8_t confidence = 0;
};
using ImageClaim = std::variant<NoClaim, Claim, ClaimRefusal>;

}  // namespace kolvatine
