// The KryoFlux stream format of one member: flux values on the sample clock (one, two or three
// bytes each, with 65536-tick overflow codes), padding, and out-of-band records (transport
// reads, index pulses, the transfer's end, device information), decoded in one pass. Nothing
// is interpreted beyond the codes: ticks stay sample ticks and index records stay records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/capture_run.hpp"
#include "flux/containers/kryoflux_format.hpp"

namespace kolvatine {

struct KryoFluxIndexRecord {
  std::vector<std::uint8_t> payload;
  std::uint32_t stream_position = 0;
  std::uint32_t sample_counter = 0;
  std::uint32_t index_counter = 0;
  std::uint64_t offset = 0;  // of the record in the member
};

// A record this reader keeps verbatim: an out-of-band type it does not read, or the bytes after
// the end-of-file record.
struct KryoFluxRetainedRecord {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> payload;
};

struct KryoFluxFinding {
  std::string text;
  std::string code;
};

struct KryoFluxStream {
  // Absolute sample ticks from 0 at the start of the member, one per flux value, and the stream
  // position (in-band bytes) where each one's encoding began. A member is bounded well below
  // 2^32 bytes, so positions take 32 bits.
  std::vector<std::uint64_t> transitions;
  std::vector<std::uint32_t> positions;
  std::uint32_t stream_bytes = 0;
  std::vector<KryoFluxIndexRecord> index;
  std::uint64_t transport_reads = 0;
  std::uint64_t padding = 0;
  std::vector<std::pair<std::string, std::string>> info;
  std::optional<std::string> sample_clock;  // the last "sck" declared
  std::vector<KryoFluxRetainedRecord> retained;
  std::vector<std::string> notes;
  std::vector<KryoFluxFinding> findings;
  bool stream_end = false;
};

// Decodes one member; `name` names it in refusals (format "kryoflux").
Result<KryoFluxStream> decode_kryoflux_stream(std::string_view name, std::span<const std::uint8_t> bytes);

// One index marker per index record, in stream order, timed inside the flux cell the record
// points into. Refuses a record past the stream's flux.
Result<std::vector<CaptureMarker>> kryoflux_index_markers(std::string_view name, const KryoFluxStream& stream);

// "read from KryoFlux stream member '{}': ..." followed by the decoding's notes.
std::vector<std::string> kryoflux_member_notes(std::string_view name, const KryoFluxStream& stream);

// Checks a declared "sck" against the exact clock, to the precision the text itself states.
Status check_kryoflux_sample_clock(std::string_view name, std::string_view declared);

}  // namespace kolvatine
