// What the MFI and HxC MFM readers take of a drive profile and hand on per location: plain
// values, so a reader is a pure parse whose locations a medium builder (or a test) receives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"

namespace kolvatine {

// Both readers read their artifact whole, up to this many bytes (a file of exactly this size
// is read).
inline constexpr std::uint64_t kFluxContainerBound = 67108864;

struct CellRate {
  std::uint64_t numerator = 0;  // cells per second, as numerator / denominator
  std::uint64_t denominator = 1;
};

// The drive profile's fields a container reader checks the artifact against.
struct FluxContainerProfile {
  std::string_view id;
  std::uint64_t reference_clock_hz = 0;
  std::uint64_t cycles_per_rotation = 0;
  std::uint32_t heads = 0;
  // The first density zone's cell rate; none for a profile without zones.
  std::optional<CellRate> first_zone_rate;
};

// How the reader declares the medium it builds, before its first location.
struct FluxContainerFrame {
  const char* adapter_id = "";
  std::string frame_statement;   // the frame's origin provenance
  std::string medium_statement;  // the medium's policy provenance
  std::uint8_t origin_code = 0;
};

// One location: whole track and side, its pulses (strong, no tail) in whole cycles of the
// profile's circle, and its provenance statement.
struct FluxContainerLocation {
  std::uint64_t track = 0;
  std::uint64_t side = 0;
  std::span<const std::uint64_t> pulses;
  std::string statement;
};

// Receives the medium a reader builds; its refusals end the read unchanged.
class FluxContainerSink {
 public:
  virtual ~FluxContainerSink() = default;
  virtual Status begin(const FluxContainerFrame& frame) = 0;
  virtual Status add_location(const FluxContainerLocation& location) = 0;
};

// What a reader answers beside the locations it handed on: its statements and its loss
// account, sorted by code.
struct FluxContainerRead {
  std::vector<std::string> statements;
  LossAccount loss;
};

}  // namespace kolvatine
