/*
 * Turns a named collection of KryoFlux stream members into one finished flux capture.
 * read_kryoflux_stream_set first lays the names out as a grid, refusing the set before any member
 * is read, then creates the capture and its backing. It calls read_member for each member in grid
 * order, and each member's run, facts, retained records and findings go into the shared capture
 * with its grid index as the source. The capture is finished and opened for reading only after
 * every member has been admitted.
 */
#include "flux/containers/kryoflux_stream_set.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "flux/containers/kryoflux_names.hpp"
#include "flux/containers/kryoflux_stream.hpp"

namespace kolvatine {

namespace {

// The one namespace the capture is opened with.
constexpr const char* kNamespaces[] = {kKryoFluxFormat};

// Decodes one member and admits it as run `source` of the capture; answers its byte count.
Result<std::uint64_t> read_member(FluxCapture& capture, const CollectionMember& member,
                                  const KryoFluxStreamMember& place, std::uint64_t source) {
  const std::string& name = place.name;
  const std::uint64_t size = member.size();
  // Checked against the member's reported size before its bytes are read, so an oversized member
  // is refused without being loaded.
  if (size > kKryoFluxLargestMember) {
    return fail(invalid_image_error_default(
        kKryoFluxFormat,
        format_text("'{}' is {} bytes; a KryoFlux stream member is bounded at {} bytes", name, size,
                    kKryoFluxLargestMember)));
  }
  std::uint64_t read_bytes = 0;
  KryoFluxStream stream;
  {
    const std::vector<std::uint8_t> bytes = KV_TRY(member.read_all());
    read_bytes = bytes.size();
    stream = KV_TRY(decode_kryoflux_stream(name, bytes));
  }  // the member's bytes go before its run is written

  // The markers need positions, so they are built before positions is released and before
  // transitions are moved into the run.
  std::vector<CaptureMarker> markers = KV_TRY(kryoflux_index_markers(name, stream));
  std::vector<std::string> notes = kryoflux_member_notes(name, stream);
  // Releases the positions, which nothing after the markers reads.
  stream.positions = {};
  CaptureRun run = KV_TRY(new_capture_run(kKryoFluxFormat, 0, std::move(notes), kKryoFluxFormat,
                                          std::move(stream.transitions), std::move(markers)));
  // The clock check runs after the run is built but before anything is added to the capture, so a
  // refused member leaves nothing of itself there.
  if (stream.sample_clock) KV_CHECK(check_kryoflux_sample_clock(name, *stream.sample_clock));

  capture.sources.push_back({name, kKryoFluxFormat, read_bytes});
  for (auto& [key, value] : stream.info) {
    capture.facts.push_back({std::move(key), std::move(value), kKryoFluxFormat, source});
  }
  for (KryoFluxRetainedRecord& record : stream.retained) {
    capture.retained.push_back(
        {std::move(record.name), std::move(record.payload), record.offset, record.length, kKryoFluxFormat, source});
  }
  std::vector<SourceFact> findings;
  for (KryoFluxFinding& finding : stream.findings) findings.push_back({std::move(finding.text), std::move(finding.code)});
  // Step position SS with divisor 1 and head H; this is where the run is placed in the capture.
  const Location location{kKryoFluxFormat, {place.position, 1}, place.head};
  KV_CHECK(admit_capture_run(capture, location, source, std::span<const CaptureRun>(&run, 1), findings));
  return read_bytes;
}

}  // namespace

Result<KryoFluxStreamSet> read_kryoflux_stream_set(std::string_view label,
                                                   std::span<const CollectionMember* const> members,
                                                   std::uint64_t cache_bytes) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const CollectionMember* member : members) names.push_back(member->name());
  KryoFluxGrid grid = KV_TRY(lay_out_kryoflux_grid(label, names));

  KryoFluxStreamSet set;
  set.statements.push_back(std::move(grid.statement));
  LayerBacking backing = KV_TRY(create_layer_backing());
  set.capture = new_capture(std::move(backing));
  set.capture.clock_numerator = kKryoFluxClockNumerator;
  set.capture.clock_denominator = kKryoFluxClockDenominator;

  std::uint64_t total = 0;
  // Source numbers follow grid order, not collection order; input_index maps each place back to
  // its member.
  for (std::size_t i = 0; i < grid.members.size(); ++i) {
    const KryoFluxStreamMember& place = grid.members[i];
    const std::uint64_t read = KV_TRY(read_member(set.capture, *members[place.input_index], place, i));
    // The total saturates at UINT64_MAX instead of refusing.
    total = checked_add(total, read).value_or(UINT64_MAX);
  }

  // The capture is opened only after finish_capture succeeds.
  KV_CHECK(finish_capture(set.capture));
  open_capture_backing(set.capture, backing_source(*set.capture.backing), set.capture.backing_length, cache_bytes,
                       kNamespaces);
  set.statements.push_back(format_text("every member decoded once into a {}-byte section backing in private session "
                                       "storage, addressed by location",
                                       set.capture.backing_length));
  set.statements.push_back(format_text("capture timed against a declared {}/{} Hz sample clock, checked against each "
                                       "member's own declaration",
                                       kKryoFluxClockNumerator, kKryoFluxClockDenominator));
  set.total_bytes = total;
  return set;
}

}  // namespace kolvatine
