// One transfer of a capture device at one location, in the device's own time domain: the
// transition ticks it measured and the timed markers (revolution index pulses among them) it
// saw on the way. Nothing here is resampled or decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

// Marker kinds: 0 a revolution index pulse; 1 and 2 carry only the common fields; 3 carries a
// text and a 32-bit source code.
inline constexpr std::uint8_t kIndexMarkerKind = 0;
inline constexpr std::uint8_t kCodedMarkerKind = 3;

struct CaptureMarker {
  // Absolute within its run; relative to the window start once cut to an observation.
  std::uint64_t tick = 0;
  std::uint8_t kind = kIndexMarkerKind;
  std::string text;        // kind 3 only
  std::uint32_t code = 0;  // kind 3 only
  // The bytes of the source record the marker came from, verbatim.
  std::vector<std::uint8_t> payload;
  std::string_view namespace_;  // static text, one of the reader's namespaces
  std::vector<std::string> statements;

  bool operator==(const CaptureMarker&) const = default;
};

struct CaptureRun {
  std::vector<std::string> statements;
  std::string_view namespace_;  // static text
  // Strictly increasing.
  std::vector<std::uint64_t> transitions;
  std::vector<CaptureMarker> markers;  // in source order
  // The run's number as its source counts runs at its location.
  std::uint64_t ordinal = 0;
};

// Takes the transitions over without copying them. Refuses (named with `source_name`) a tick
// not above the one before: "capture run transition {} at tick {} does not advance past the
// preceding tick {}, so the run does not state its recorded time order".
Result<CaptureRun> new_capture_run(std::string_view source_name, std::uint64_t ordinal,
                                   std::vector<std::string> statements, std::string_view namespace_,
                                   std::vector<std::uint64_t>&& transitions, std::vector<CaptureMarker> markers);

}  // namespace kolvatine
