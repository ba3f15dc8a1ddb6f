/*
 * Reads a capture's stored evidence back through the capture's shared read side: raw sections, a
 * run's transition ticks and markers, and observations cut from them. All section access goes
 * through one section reader per side, opened on first use and guarded by the side's mutex.
 * Transition chunks are fetched together under the lock and decoded after it is released. Marker
 * chunks are read and decoded one section at a time. An observation is found by its run ordinal;
 * that run's ticks and markers are read in full, then narrowed to the header's window and rebased
 * to its start.
 */
#include "flux/capture/capture_readback.hpp"

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/capture/capture_chunks.hpp"
#include "flux/capture/capture_window.hpp"

namespace kolvatine {

namespace {

// A capture without a read side was never written to a backing, so every reader here refuses with
// this wording.
Error no_read_side(std::string_view format) {
  return invalid_image_error_default(
      format, "capture has no backing to read its evidence from, so nothing was ever written for it to serve");
}

// The side's section reader, opened on first use; the caller holds the side's mutex.
CaptureSectionReader& reader_of(CaptureReadSide& side) {
  // Building the reader moves the side's source into it, so this runs only while no reader exists;
  // afterwards only the reader can reach the source.
  if (!side.reader) {
    // The reader keeps its source; the side keeps none once it is handed over.
    side.reader.emplace(std::move(side.source), side.length, side.namespaces, side.cache_bound);
  }
  return *side.reader;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_capture_section(const FluxCapture& capture, const CaptureSectionKey& key) {
  CaptureReadSide* side = capture.read_side.get();
  if (side == nullptr) return fail(no_read_side(key.format_name()));
  const std::lock_guard lock(side->mutex);
  const std::span<const std::uint8_t> bytes = KV_TRY(reader_of(*side).read_section(key));
  // The bytes are copied before the lock is released, so the caller holds nothing that points into
  // the reader.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<std::uint64_t>> read_run_transitions(const FluxCapture& capture, const Location& location,
                                                        const CaptureRunHeader& run) {
  // The scratch buffers are local here; callers that read many runs can call
  // read_run_transitions_into and reuse their own buffers.
  std::vector<std::uint64_t> ticks;
  std::vector<std::uint8_t> bytes;
  KV_CHECK(read_run_transitions_into(capture, location, run, ticks, bytes));
  return ticks;
}

Status read_run_transitions_into(const FluxCapture& capture, const Location& location, const CaptureRunHeader& run,
                                 std::vector<std::uint64_t>& ticks, std::vector<std::uint8_t>& bytes) {
  // Both buffers are cleared first, so reused buffers never carry an earlier run's ticks or bytes
  // into this one.
  ticks.clear();
  bytes.clear();
  ticks.reserve(run.transitions);
  // A run with no transition chunks answers empty ticks without needing a read side.
  if (run.transition_chunks == 0) return {};
  const auto key_at = [&](std::uint64_t i) {
    return CaptureSectionKey{location, SectionScope::run(run.run), kCaptureTransitionKind, i};
  };
  CaptureReadSide* side = capture.read_side.get();
  if (side == nullptr) return fail(no_read_side(key_at(0).format_name()));
  // The chunks are fetched as one run of sections under the mutex (one index lookup for the
  // sections an index chunk lists together) and decoded outside it, in order; a chunk that
  // does not decode is answered before a later one that could not be read.
  std::vector<std::size_t> ends;
  Status read;
  {
    const std::lock_guard lock(side->mutex);
    // The callback appends each chunk to one buffer and records where it ends. For example, chunks
    // of 5 and 3 bytes give ends {5, 8}, decoded as [0,5) and [5,8).
    read = reader_of(*side).read_run(run.transition_chunks, key_at,
                                     [&](std::uint64_t, std::span<const std::uint8_t> payload) {
                                       bytes.insert(bytes.end(), payload.begin(), payload.end());
                                       ends.push_back(bytes.size());
                                     });
  }
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    // Each chunk starts from tick 0, so its first value is absolute. A chunk that fails to decode
    // returns at once, and ticks keep the chunks decoded before it.
    KV_CHECK(decode_transition_chunk(std::span<const std::uint8_t>(bytes).subspan(begin, end - begin), ticks));
    begin = end;
  }
  // If the reader failed part way, ticks still hold every chunk delivered before the failure when
  // this error is returned.
  return read;
}

Result<CaptureObservation> read_observation(const FluxCapture& capture, const Location& location,
                                            const ObservationHeader& header) {
  const std::string_view format = location.namespace_;
  const CaptureLocationEntry* entry = find_capture_location(capture, location);
  const CaptureRunHeader* run = nullptr;
  if (entry != nullptr) {
    const auto found = std::find_if(entry->runs.begin(), entry->runs.end(),
                                    [&](const CaptureRunHeader& r) { return r.ordinal == header.run_ordinal; });
    if (found != entry->runs.end()) run = &*found;
  }
  // An unknown location and a run ordinal the location lacks both end in this one refusal.
  if (run == nullptr) {
    return fail(invalid_image_error_default(
        format, format_text("observation was bounded from capture run {}, which this location does not hold",
                            header.run_ordinal)));
  }

  // The whole run is read even when the observation covers only part of it; cut_observation
  // narrows it afterwards.
  const std::vector<std::uint64_t> ticks = KV_TRY(read_run_transitions(capture, location, *run));
  const std::vector<CaptureMarker> markers = KV_TRY(read_run_markers(capture, location, *run));
  return cut_observation(format, header, ticks, markers);
}

Result<std::vector<CaptureMarker>> read_run_markers(const FluxCapture& capture, const Location& location,
                                                    const CaptureRunHeader& run) {
  const std::string_view format = location.namespace_;
  // This is checked before the loop, so a run with no marker chunks still refuses without a read
  // side, unlike read_run_transitions_into.
  if (!capture.read_side) return fail(no_read_side(format));
  std::vector<CaptureMarker> markers;
  for (std::uint64_t i = 0; i < run.marker_chunks; ++i) {
    const std::vector<std::uint8_t> payload = KV_TRY(read_capture_section(
        capture, CaptureSectionKey{location, SectionScope::run(run.run), kCaptureMarkerKind, i}));
    // Each chunk is decoded with the side's known namespaces and appended in chunk order.
    std::vector<CaptureMarker> decoded = KV_TRY(decode_marker_chunk(format, payload, capture.read_side->namespaces));
    std::move(decoded.begin(), decoded.end(), std::back_inserter(markers));
  }
  return markers;
}

Result<std::span<const std::uint64_t>> check_observation_window(std::string_view format,
                                                                const ObservationHeader& header,
                                                                std::span<const std::uint64_t> run_ticks,
                                                                std::span<const CaptureMarker> run_markers,
                                                                std::vector<CaptureMarker>& markers) {
  const std::span<const std::uint64_t> window = sorted_ticks_in_window(run_ticks, header.start, header.end);
  // The caller's markers are replaced, not appended to.
  markers = collect_markers_in_window(run_markers, header.start, header.end);
  // Every tick of the window lies at or past its start, so checking it against the start as a
  // base checks it as rebased.
  KV_CHECK(check_observation_span(format, header.span, window, header.start, markers));
  return window;
}

Result<CaptureObservation> cut_observation(std::string_view format, const ObservationHeader& header,
                                           std::span<const std::uint64_t> run_ticks,
                                           std::span<const CaptureMarker> run_markers) {
  CaptureObservation observation;
  const std::span<const std::uint64_t> window =
      KV_TRY(check_observation_window(format, header, run_ticks, run_markers, observation.markers));
  observation.transitions.reserve(window.size());
  // Rebasing subtracts the start, so tick 1500 in a window starting at 1000 becomes 500.
  for (const std::uint64_t tick : window) observation.transitions.push_back(tick - header.start);

  // The remaining fields are copied from the header unchanged.
  observation.statements = header.statements;
  observation.namespace_ = header.namespace_;
  observation.observation = header.observation;
  observation.run_ordinal = header.run_ordinal;
  observation.start = header.start;
  observation.end = header.end;
  observation.index = header.index;
  observation.span = header.span;
  return observation;
}

}  // namespace kolvatine
