/*
 * Clocks every location of a sealed flux medium into cells through a drive profile's read channel,
 * then seals the cells as a bitstream layer opened over its own backing. Locations are taken in
 * the medium's order and share one reused encoder. Each clocked location gets a report row and
 * carries its seam and carried-statement facts across. What a cell cannot express is counted as
 * declared loss. When `fresh` is given, the packed cell bits of each clocked location are
 * collected there too. Unzoned locations are skipped, and the call fails if none is clocked.
 */
#include "flux/ladder/materialize_bitstream.hpp"

#include "common/format_text.hpp"
#include "flux/ladder/clock.hpp"

namespace kolvatine {

namespace {

// Carries the medium's facts a bitstream has a place for; counts the others as loss.
std::vector<BitstreamFact> carried_facts(const DriveProfile& profile, std::span<const MediumFact> facts,
                                         LossAccount& loss) {
  std::vector<BitstreamFact> out;
  for (const MediumFact& fact : facts) {
    if (fact.kind == MediumFactKind::CarriedStatement) {
      // Only the kind crosses: the medium fact's text, payload and provenance are dropped for the
      // profile's own provenance.
      out.push_back({BitstreamFactKind::Carried, 0, 0, Provenance{profile.id.data(), {"carried from the medium"}}});
    } else if (fact.kind == MediumFactKind::Seam) {
      // The seam keeps its cycle as stated, with nothing framed from it.
      out.push_back({BitstreamFactKind::Seam, fact.cycle, 0,
                     Provenance{profile.id.data(), {"carried from the medium as the angle it is; it frames nothing"}}});
    } else {
      // Plain statements, neighbour and named-code facts all end here, one unit of loss each.
      declare_loss(loss, "medium-fact", "facts the medium states about a location that a clocked bit sequence has no "
                                        "place for",
                   1);
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const Bitstream>> materialize_bitstream(const FluxMedium& medium, const DriveProfile& profile,
                                                               ReadChannel channel, std::uint64_t cache_bytes,
                                                               ClockedCellBits* fresh) {
  const std::uint64_t rotation = medium.frame().cycles_per_rotation;
  // Checked before any backing is created, so a refused rotation leaves nothing to release.
  KV_CHECK(check_clock_admission(profile, medium.family(), rotation));

  // The bitstream's statements are the channel's own followed by every policy statement of the
  // medium, each prefixed so it reads as coming from beneath.
  std::vector<std::string> statements = channel_statements(profile, channel);
  for (const std::string& statement : medium.policy().statements) {
    statements.push_back(format_text("the medium beneath it: {}", statement));
  }
  LayerBacking backing = KV_TRY(create_layer_backing());
  BitstreamBuilder builder = KV_TRY(BitstreamBuilder::begin(
      profile.id.data(), profile.reference_clock_hz, rotation, Provenance{profile.id.data(), statements},
      std::move(backing)));

  LossAccount loss;
  std::vector<BitstreamLocationRow> report;
  std::vector<Pulse> pulses;
  std::vector<std::uint64_t> cycles;
  CellChunkEncoder encoder;
  // Cleared first so `fresh` ends up holding only this call's locations, in step with the report.
  if (fresh) fresh->locations.clear();
  PackedCellBits bits;
  for (const PulseLocationSummary& location : medium.locations()) {
    const ClockPosition position{location.location.position.numerator, location.location.position.denominator,
                                 location.location.side};
    // A null target tells the clocking step not to pack bits when no caller wants them.
    PackedCellBits* const packed = fresh ? &bits : nullptr;
    // Most containers state every pulse of a location at one strength: those are read as bare
    // cycles, the rest as whole pulses.
    std::optional<ClockedLocation> clocked;
    // A false answer also covers anything the definite reader will not judge, so the full pulse
    // read is what surfaces every refusal.
    if (std::uint32_t strength = 0; medium.read_definite_cycles_into(location, cycles, strength)) {
      clocked = KV_TRY(clock_location_encoded(profile, channel, position, rotation, cycles, strength, encoder, packed));
    } else {
      KV_CHECK(medium.read_pulses_into(location, pulses));
      clocked = KV_TRY(clock_location_encoded(profile, channel, position, rotation, pulses, encoder, packed));
    }
    // An empty answer means the density map has no zone here: the location gets no row, no facts
    // read and no entry in `fresh`.
    if (!clocked) {
      declare_loss(loss, "unzoned-location", "locations the family's density map does not cover, which no declared "
                                             "rate reaches",
                   1);
      continue;
    }
    if (clocked->undetected_pulses > 0) {
      declare_loss(loss, "never-triggering-pulse", "pulses the medium states never trigger, which the channel does not "
                                                   "detect and no cell records",
                   clocked->undetected_pulses);
    }
    if (clocked->resolved_pulses > 0) {
      declare_loss(loss, "unexpressed-pulse-strength",
                   "pulses the medium states do not read the same every time, resolved to a definite bit by the "
                   "declared rule; a cell reads one or zero and carries no strength of its own",
                   clocked->resolved_pulses);
    }
    const std::vector<MediumFact> medium_facts = KV_TRY(medium.read_facts(location));
    std::vector<BitstreamFact> facts = std::move(clocked->facts);
    for (BitstreamFact& fact : carried_facts(profile, medium_facts, loss)) facts.push_back(std::move(fact));

    // The encoder holds the cells of the location just clocked, so the count is read before the
    // next location reuses it.
    const std::uint64_t cells = encoder.cells();
    report.push_back(BitstreamLocationRow{position.numerator, position.denominator, position.side, clocked->zone,
                                          clocked->cell.numerator, clocked->cell.denominator, cells, clocked->ones,
                                          cells - clocked->resolved_pulses, clocked->resolved_pulses,
                                          clocked->short_cells, clocked->longest_zero_run, clocked->wrap_slack});
    Provenance provenance{profile.id.data(),
                          {format_text("clocked from the medium's own pulses at the zone {} cell of {}/{} reference "
                                       "cycles",
                                       clocked->zone, clocked->cell.numerator, clocked->cell.denominator)}};
    KV_CHECK(builder.add_encoded_location(location.location, clocked->zone, clocked->cell.numerator,
                                          clocked->cell.denominator, clocked->wrap_slack, encoder, facts,
                                          std::move(provenance)));
    if (fresh) fresh->locations.push_back(std::move(bits));
  }
  // The report gains a row for each clocked location, so empty means every location was unzoned.
  if (report.empty()) {
    return fail(invalid_image_error(ErrorCategory::InvalidImage, profile.id,
                                    "no location of the medium was clocked, so there is no bitstream to hold"));
  }

  SealedBitstreamLayer sealed = KV_TRY(BitstreamLayer::seal(std::move(builder)));
  // The sealed layer reads its own finished backing, bounded by the caller's cache size.
  sealed.layer.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes);
  auto bitstream = std::make_shared<Bitstream>(Bitstream{std::move(sealed.layer), std::string(profile.id),
                                                         std::string(profile.name), std::move(report),
                                                         sort_declared_loss(std::move(loss)), std::move(statements),
                                                         profile.reference_clock_hz, rotation, profile.version,
                                                         &profile});
  return std::shared_ptr<const Bitstream>(std::move(bitstream));
}

}  // namespace kolvatine
