// The time-domain record of a flux recording as the capture device delivered it: per Location,
// capture runs (transition ticks on the sample clock and timed markers) and the revolution
// windows ("observations") consecutive index markers bound. The bulk (transitions and markers)
// goes to a private layer backing in chunks; memory keeps only the ordered headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/capture_run.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/location.hpp"
#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"

namespace kolvatine {

// At most this many transitions (and markers) go into one chunk section.
inline constexpr std::uint64_t kCaptureChunkRecords = 4096;

// Section kinds under a capture Location.
inline constexpr std::uint8_t kCaptureHeaderKind = 0;       // whole capture
inline constexpr std::uint8_t kCaptureRunHeaderKind = 1;    // run n
inline constexpr std::uint8_t kCaptureObservationKind = 2;  // observation m
inline constexpr std::uint8_t kCaptureTransitionKind = 3;   // run n, chunk i
inline constexpr std::uint8_t kCaptureMarkerKind = 4;       // run n, chunk i
inline constexpr std::uint8_t kCaptureFactKind = 5;         // whole capture

struct CaptureRunHeader {
  std::uint64_t run = 0;  // capture-wide
  std::uint64_t ordinal = 0;
  std::uint64_t source = 0;  // position in the capture's sources
  std::uint64_t transitions = 0;
  std::uint64_t markers = 0;
  std::uint64_t index_markers = 0;
  std::uint64_t last_tick = 0;  // 0 without transitions
  std::uint64_t before_first_index = 0;
  std::uint64_t from_last_index = 0;
  std::uint64_t transition_chunks = 0;
  std::uint64_t marker_chunks = 0;
  std::string_view namespace_;
  std::vector<std::string> statements;
};

struct ObservationHeader {
  std::uint64_t observation = 0;  // capture-wide
  std::uint64_t index = 0;        // among its location's observations
  std::uint64_t span = 0;         // ticks
  std::uint64_t run_ordinal = 0;
  std::uint64_t start = 0;  // window, absolute ticks of the run
  std::uint64_t end = 0;
  std::uint64_t transitions = 0;
  std::uint64_t markers = 0;
  std::string_view namespace_;
  std::vector<std::string> statements;
};

// A pair of texts a source states about a location; what each holds is the producer's.
struct SourceFact {
  std::string first;
  std::string second;
};

struct CaptureLocationEntry {
  std::vector<CaptureRunHeader> runs;  // admission order
  std::vector<ObservationHeader> observations;
  std::vector<SourceFact> facts;
};

// One source of the capture (a stream member): its position in this list is its number.
struct CaptureSource {
  std::string name;
  std::string_view namespace_;
  std::uint64_t bytes = 0;
};

// A device or host fact.
struct CaptureFact {
  std::string name;
  std::string value;
  std::string_view namespace_;
  std::uint64_t source = 0;
};

// A record the source kept verbatim.
struct RetainedRecord {
  std::string label;
  std::vector<std::uint8_t> bytes;
  std::uint64_t offset = 0;  // in the source
  std::uint64_t length = 0;
  std::string_view namespace_;
  std::uint64_t source = 0;
};

// Present once the capture is opened for reading. The section reader is opened on the first
// read and lives, with its resident map, under the mutex.
struct CaptureReadSide {
  std::vector<const char*> namespaces;
  std::unique_ptr<BackingSource> source;
  std::uint64_t length = 0;
  std::uint64_t cache_bound = 0;
  std::mutex mutex;
  std::optional<CaptureSectionReader> reader;
};

struct FluxCapture {
  std::optional<CaptureSectionWriter> writer;  // while being written
  std::optional<LayerBacking> backing;         // once finished
  std::uint64_t backing_length = 0;
  std::map<Location, CaptureLocationEntry> locations;
  std::uint64_t next_run = 0;
  std::uint64_t next_observation = 0;
  // Ticks per second, an exact fraction.
  std::uint64_t clock_numerator = 1345536000;
  std::uint64_t clock_denominator = 56;
  std::uint64_t transitions_per_chunk = kCaptureChunkRecords;
  // Filled by the producer directly.
  std::vector<CaptureSource> sources;
  std::vector<CaptureFact> facts;
  std::vector<RetainedRecord> retained;
  std::unique_ptr<CaptureReadSide> read_side;
};

// An empty capture writing into `backing` (fresh, at position 0).
FluxCapture new_capture(LayerBacking backing);

// Writes the runs of one location and the observations their index markers bound. Locations
// are admitted once each, in ascending Location order (the section store refuses otherwise).
// A refusal leaves what was appended in the backing; the producer abandons the capture.
Status admit_capture_run(FluxCapture& capture, const Location& location, std::uint64_t source,
                         std::span<const CaptureRun> runs, std::span<const SourceFact> facts);

// Writes the index, directory and footer. The capture then admits nothing more.
Status finish_capture(FluxCapture& capture);

// Attaches the read side over the finished backing; nothing is read until the first section.
void open_capture_backing(FluxCapture& capture, std::unique_ptr<BackingSource> source, std::uint64_t length,
                          std::uint64_t cache_bound, KnownNamespaces namespaces);

// The location's entry, or none.
const CaptureLocationEntry* find_capture_location(const FluxCapture& capture, const Location& location);

}  // namespace kolvatine
