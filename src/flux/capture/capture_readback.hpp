// Reading a finished, opened capture back: sections by key, a run's transitions from its
// chunks, and one revolution window rebuilt from its header and the run's chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/capture_run.hpp"
#include "flux/capture/flux_capture.hpp"
#include "flux/store/section_keys.hpp"

namespace kolvatine {

// One revolution window: its transitions (strictly increasing) and markers rebased to the
// window start, all below the span.
struct CaptureObservation {
  std::vector<std::string> statements;
  std::string_view namespace_;
  std::vector<std::uint64_t> transitions;
  std::vector<CaptureMarker> markers;
  std::uint64_t observation = 0;
  std::uint64_t run_ordinal = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t index = 0;
  std::uint64_t span = 0;
};

// A copy of the section's payload, fetched under the capture's mutex. Refusal without a read
// side (named with the key's namespace): "capture has no backing to read its evidence from, so
// nothing was ever written for it to serve"; the section store's refusals otherwise.
Result<std::vector<std::uint8_t>> read_capture_section(const FluxCapture& capture, const CaptureSectionKey& key);

// Every transition of the run, absolute, in chunk order. Not compared with the header's count.
Result<std::vector<std::uint64_t>> read_run_transitions(const FluxCapture& capture, const Location& location,
                                                        const CaptureRunHeader& run);

// As read_run_transitions, into `ticks` (emptied first) with `bytes` as scratch. A reader of
// many runs passes the same two each time, so that their storage serves every run.
Status read_run_transitions_into(const FluxCapture& capture, const Location& location, const CaptureRunHeader& run,
                                 std::vector<std::uint64_t>& ticks, std::vector<std::uint8_t>& bytes);

// Every marker of the run, absolute, in chunk order; refused as a section read is without a read
// side.
Result<std::vector<CaptureMarker>> read_run_markers(const FluxCapture& capture, const Location& location,
                                                    const CaptureRunHeader& run);

// The window the header describes, as a view of its run's ticks (not rebased), checked as
// cut_observation checks it; its markers, rebased to the window start, go to `markers`.
Result<std::span<const std::uint64_t>> check_observation_window(std::string_view format,
                                                                const ObservationHeader& header,
                                                                std::span<const std::uint64_t> run_ticks,
                                                                std::span<const CaptureMarker> run_markers,
                                                                std::vector<CaptureMarker>& markers);

// The window the header describes, cut from its run's transitions and markers as read back (the
// ticks never decrease) and checked as admission checked it; refusals are named with `format`.
// A reader of several windows of one run reads the run once and cuts each from it.
Result<CaptureObservation> cut_observation(std::string_view format, const ObservationHeader& header,
                                           std::span<const std::uint64_t> run_ticks,
                                           std::span<const CaptureMarker> run_markers);

// The window the header describes, checked as admission checked it. Refusal when the location
// holds no run of the header's ordinal: "observation was bounded from capture run {}, which this
// location does not hold".
Result<CaptureObservation> read_observation(const FluxCapture& capture, const Location& location,
                                            const ObservationHeader& header);

}  // namespace kolvatine
