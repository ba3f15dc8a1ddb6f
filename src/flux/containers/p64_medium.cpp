/*
 * Builds a sealed, opened flux medium from a P64 file. The file is scanned and checksummed first,
 * then the medium is declared on the container's 16 MHz, 3,200,000-cycle frame. Each chunk is
 * decoded in the scan's sorted order, half-track first and then side, and added as one location.
 * One model is shared by all chunks and is reset for each track. The report is finished before
 * sealing, and the scan's evidence plus a backing line become the report's evidence.
 */
#include "flux/containers/p64_medium.hpp"

#include "flux/containers/p64_reader.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

Result<P64Reading> read_p64(ProbeSource& source, std::string_view name, std::uint64_t cache_bytes) {
  P64Scan scan = KV_TRY(p64_scan(source, name));
  const char* family = kProfileC1541.id.data();

  FluxMediumDeclaration declaration;
  declaration.frame = RotationalFrame{Provenance{P64_FORMAT_ID, {P64_FRAME_ORIGIN_STATEMENT}}, P64_REFERENCE_CLOCK_HZ,
                                      1, P64_CYCLES_PER_ROTATION};
  declaration.policy = Provenance{P64_FORMAT_ID, {p64_policy_statement(name), P64_POLICY_DERIVATION_STATEMENT}};
  declaration.family = family;
  declaration.article_id = kProfileC1541.article_id;
  // Cycle zero is the container's own datum: neither an index nor a seam.
  declaration.origin_code = 2;
  LayerBacking backing = KV_TRY(create_layer_backing());
  FluxMediumBuilder builder = KV_TRY(FluxMediumBuilder::begin(std::move(declaration), std::move(backing)));

  P64Reading reading;
  P64Report& report = reading.report;
  // One model serves every chunk; p64_decode_pulses resets it at the start of each track, so no
  // track's decoding depends on the one before it.
  P64Model model;
  std::uint64_t strength_resolved = 0;
  std::vector<Pulse> pulses;
  for (const P64Chunk& chunk : scan.chunks) {
    P64DecodedTrack track = KV_TRY(p64_decode_track(source, chunk, model));
    strength_resolved += track.strength_resolved;
    pulses.clear();
    pulses.reserve(track.pulses.size());
    // The container carries no strength seed, so every pulse is added without one.
    for (const P64Pulse& pulse : track.pulses) pulses.push_back(Pulse{pulse.cycle, pulse.strength, std::nullopt});
    const P64HalfTrack& half = track.half_track;
    const Location location{family, SourcePosition{half.numerator, half.denominator}, half.side};
    KV_CHECK(builder.add_location(location, pulses, {}, Provenance{P64_FORMAT_ID, {p64_location_statement(half.index)}}));
    report.half_tracks.push_back(half);
  }
  // Runs after the loop, because the container-provenance loss counts the rows pushed above.
  p64_finish_report(report, scan, strength_resolved);

  SealedFluxMedium sealed = KV_TRY(FluxMedium::seal(std::move(builder)));
  // cache_bytes bounds how many of the backing's sections stay resident once the medium is opened.
  sealed.medium.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes);
  report.evidence = std::move(scan.evidence);
  report.evidence.push_back(p64_backing_evidence(sealed.backing.length));
  reading.medium = std::make_shared<const FluxMedium>(std::move(sealed.medium));
  return reading;
}

}  // namespace kolvatine
