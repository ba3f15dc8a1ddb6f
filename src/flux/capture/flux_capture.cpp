/*
 * Writes a capture one location at a time. Each admission appends a whole-capture header, then the
 * facts if there are any, then each run's header, transition chunks and marker chunks, and then
 * one observation section per window between consecutive index markers. Headers stay in memory in
 * the locations map, while the bulk goes through the section writer. Run and observation numbers
 * come from counters on the capture, so they are unique across locations. finish_capture swaps the
 * writer for its finished backing, after which append refuses.
 */
#include "flux/capture/flux_capture.hpp"

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/capture/capture_chunks.hpp"
#include "flux/capture/capture_window.hpp"

namespace kolvatine {

namespace {

// One revolution window of a run, cut in place: its transitions stay a view of the run's.
struct ObservationCut {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t transitions = 0;
  std::uint64_t markers = 0;
};

void put_statements(std::vector<std::uint8_t>& out, std::string_view namespace_,
                    const std::vector<std::string>& statements) {
  // The namespace comes first, then the count, so a reader knows how many texts follow.
  put_text(out, namespace_);
  put_varint(out, statements.size());
  for (const std::string& statement : statements) put_text(out, statement);
}

std::vector<std::uint64_t> index_ticks_of(const CaptureRun& run) {
  std::vector<std::uint64_t> ticks;
  for (const CaptureMarker& marker : run.markers) {
    if (marker.kind == kIndexMarkerKind) ticks.push_back(marker.tick);
  }
  return ticks;
}

// The windows consecutive index markers bound; a run with fewer than two has none.
Result<std::vector<ObservationCut>> observations_of_run(const CaptureRun& run, std::string_view format) {
  const std::vector<std::uint64_t> index = index_ticks_of(run);
  std::vector<ObservationCut> cuts;
  for (std::size_t k = 1; k < index.size(); ++k) {
    const std::uint64_t start = index[k - 1];
    const std::uint64_t end = index[k];
    // A repeated or backward index marker would give a zero or wrapped span, so it is refused
    // before any window is cut.
    if (end <= start) {
      return fail(invalid_image_error_default(
          format, format_text("capture run index at tick {} does not advance past the preceding index at tick {}", end,
                              start)));
    }
    // Bisection holds because a run's transitions strictly increase, as new_capture_run checks.
    // The view is not rebased, so start is passed as the base for checking.
    const auto ticks = sorted_ticks_in_window(run.transitions, start, end);
    const std::vector<CaptureMarker> markers = collect_markers_in_window(run.markers, start, end);
    KV_CHECK(check_observation_span(format, end - start, ticks, start, markers));
    cuts.push_back({start, end, ticks.size(), markers.size()});
  }
  return cuts;
}

Status append(FluxCapture& capture, const Location& location, SectionScope scope, std::uint8_t kind,
              std::uint64_t chunk, std::span<const std::uint8_t> payload) {
  // finish_capture empties writer, so every append after finishing takes this refusal.
  if (!capture.writer) {
    return fail(invalid_image_error_default(location.namespace_, "capture is finished, so it admits nothing more"));
  }
  return capture.writer->append(CaptureSectionKey{location, scope, kind, chunk}, payload);
}

// Writes one run's header and chunks under run number `n`, answering its header.
Result<CaptureRunHeader> write_run(FluxCapture& capture, const Location& location, std::uint64_t source,
                                   const CaptureRun& run, std::uint64_t n) {
  // Checked first, so no chunk is split and no section is written with a zero bound.
  if (capture.transitions_per_chunk == 0) {
    return fail(invalid_image_error_default(kCaptureChunkFormat,
                                            "a transition chunk of zero records states no boundary to split on"));
  }
  const auto transition_chunks = split_transition_chunks(run.transitions, capture.transitions_per_chunk);
  // The same number bounds the markers of one chunk.
  std::vector<std::vector<std::uint8_t>> marker_chunks;
  const std::span<const CaptureMarker> markers(run.markers);
  const std::uint64_t per_chunk = capture.transitions_per_chunk;
  // The loop advances by count, which is at least one while markers remain: 10 markers at 4 per
  // chunk give chunks of 4, 4 and 2.
  for (std::size_t first = 0; first < markers.size();) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(per_chunk, markers.size() - first));
    std::vector<std::uint8_t> payload;
    encode_marker_chunk(payload, markers.subspan(first, count));
    marker_chunks.push_back(std::move(payload));
    first += count;
  }

  CaptureRunHeader header;
  header.run = n;
  header.ordinal = run.ordinal;
  header.source = source;
  header.transitions = run.transitions.size();
  header.markers = run.markers.size();
  const std::vector<std::uint64_t> index = index_ticks_of(run);
  header.index_markers = index.size();
  header.last_tick = run.transitions.empty() ? 0 : run.transitions.back();
  // Without index markers, every transition counts as before the first index, and from_last_index
  // stays 0.
  if (index.empty()) {
    header.before_first_index = run.transitions.size();
  } else {
    const auto& t = run.transitions;
    // Transitions {2, 5, 9} with both index ticks at 5 give before_first_index 1, the count
    // strictly below 5. They give from_last_index 2, the count at or after 5.
    header.before_first_index = static_cast<std::uint64_t>(std::lower_bound(t.begin(), t.end(), index.front()) - t.begin());
    header.from_last_index = static_cast<std::uint64_t>(t.end() - std::lower_bound(t.begin(), t.end(), index.back()));
  }
  header.transition_chunks = transition_chunks.size();
  header.marker_chunks = marker_chunks.size();
  header.namespace_ = run.namespace_;
  header.statements = run.statements;

  // Each payload built in this file opens with the byte 1, then its varints in a fixed order,
  // which a reader must follow.
  std::vector<std::uint8_t> payload{1};
  for (const std::uint64_t value :
       {header.run, header.ordinal, header.source, header.transitions, header.markers, header.index_markers,
        header.last_tick, header.before_first_index, header.from_last_index, header.transition_chunks,
        header.marker_chunks}) {
    put_varint(payload, value);
  }
  put_statements(payload, header.namespace_, header.statements);
  // The header goes in as chunk 0, ahead of the transition chunks, which go ahead of the marker
  // chunks, so one run's sections are appended in kind order 1, 3, 4.
  KV_CHECK(append(capture, location, SectionScope::run(n), kCaptureRunHeaderKind, 0, payload));
  for (std::size_t i = 0; i < transition_chunks.size(); ++i) {
    const std::vector<std::uint8_t> chunk = KV_TRY(encode_transition_chunk(transition_chunks[i]));
    KV_CHECK(append(capture, location, SectionScope::run(n), kCaptureTransitionKind, i, chunk));
  }
  for (std::size_t i = 0; i < marker_chunks.size(); ++i) {
    KV_CHECK(append(capture, location, SectionScope::run(n), kCaptureMarkerKind, i, marker_chunks[i]));
  }
  return header;
}

}  // namespace

FluxCapture new_capture(LayerBacking backing) {
  FluxCapture capture;
  capture.writer.emplace(std::move(backing), kIndexChunkEntries);
  return capture;
}

Status admit_capture_run(FluxCapture& capture, const Location& location, std::uint64_t source,
                         std::span<const CaptureRun> runs, std::span<const SourceFact> facts) {
  // The whole-capture header holds the counts of runs and facts. The facts section is appended
  // only when there is at least one fact.
  std::vector<std::uint8_t> payload{1};
  put_varint(payload, runs.size());
  put_varint(payload, facts.size());
  KV_CHECK(append(capture, location, SectionScope::whole_capture(), kCaptureHeaderKind, 0, payload));
  if (!facts.empty()) {
    payload.assign({1});
    put_varint(payload, facts.size());
    for (const SourceFact& fact : facts) {
      put_text(payload, fact.first);
      put_text(payload, fact.second);
    }
    KV_CHECK(append(capture, location, SectionScope::whole_capture(), kCaptureFactKind, 0, payload));
  }

  CaptureLocationEntry entry;
  for (const CaptureRun& run : runs) {
    // Run numbers are capture-wide and are used up even when write_run then fails.
    const std::uint64_t n = capture.next_run++;
    entry.runs.push_back(KV_TRY(write_run(capture, location, source, run, n)));
  }
  entry.facts.assign(facts.begin(), facts.end());
  // This replaces any entry already held for the location. The reference stays valid while
  // observations are pushed, because map nodes do not move.
  CaptureLocationEntry& placed = capture.locations.insert_or_assign(location, std::move(entry)).first->second;

  for (const CaptureRun& run : runs) {
    // Windows are cut only after every run is written, so this location's observation sections
    // follow all of its run sections.
    const std::vector<ObservationCut> cuts = KV_TRY(observations_of_run(run, location.namespace_));
    for (const ObservationCut& cut : cuts) {
      ObservationHeader header;
      header.observation = capture.next_observation;
      // index counts the observations of this location across all its runs, while observation
      // counts them across the whole capture.
      header.index = placed.observations.size();
      header.span = cut.end - cut.start;
      header.run_ordinal = run.ordinal;
      header.start = cut.start;
      header.end = cut.end;
      header.transitions = cut.transitions;
      header.markers = cut.markers;
      header.namespace_ = run.namespace_;
      header.statements = {format_text("bounded from capture run {} between the index markers"
                                       "                          at ticks {} and {}",
                                       run.ordinal, cut.start, cut.end)};
      ++capture.next_observation;
      payload.assign({1});
      for (const std::uint64_t value : {header.observation, header.index, header.span, header.run_ordinal,
                                        header.start, header.end, header.transitions, header.markers}) {
        put_varint(payload, value);
      }
      put_statements(payload, header.namespace_, header.statements);
      placed.observations.push_back(std::move(header));
      // The key is read from the stored header, because header has been moved from.
      KV_CHECK(append(capture, location, SectionScope::observation(placed.observations.back().observation),
                      kCaptureObservationKind, 0, payload));
    }
  }
  return {};
}

Status finish_capture(FluxCapture& capture) {
  // A second call finds no writer and returns success without touching the backing.
  if (!capture.writer) return {};
  auto writer = std::move(*capture.writer);
  // The optional is reset before finishing, so even a failed finish leaves the capture refusing
  // further appends.
  capture.writer.reset();
  FinishedBacking finished = KV_TRY(std::move(writer).finish());
  capture.backing = std::move(finished.backing);
  capture.backing_length = finished.length;
  return {};
}

void open_capture_backing(FluxCapture& capture, std::unique_ptr<BackingSource> source, std::uint64_t length,
                          std::uint64_t cache_bound, KnownNamespaces namespaces) {
  auto side = std::make_unique<CaptureReadSide>();
  side->namespaces.assign(namespaces.begin(), namespaces.end());
  side->source = std::move(source);
  side->length = length;
  side->cache_bound = cache_bound;
  capture.read_side = std::move(side);
}

const CaptureLocationEntry* find_capture_location(const FluxCapture& capture, const Location& location) {
  const auto found = capture.locations.find(location);
  // The pointer points into the locations map, so admitting other locations does not move it.
  return found == capture.locations.end() ? nullptr : &found->second;
}

}  // namespace kolvatine
