/*
 * Turns the members of a KryoFlux capture set into a served flux medium in four stages. The stream
 * set is read into a capture, and the profile's claim over it picks the single head that carries a
 * recording. The capture is reconstructed for that head, and the result is built into a physical
 * disk image whose served projection becomes the medium. Statements accumulate in that order, with
 * each stage's losses appended as lines. The capture, the image and the reconstruction's orbits
 * are each released once the next stage no longer needs them.
 */
#include "flux/containers/kryoflux_capture_load.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_format.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/physical/image_builder.hpp"
#include "flux/physical/served_projection.hpp"
#include "flux/reconstruction/capture_reconstruction.hpp"
#include "flux/verdict/profile_verdict.hpp"

namespace kolvatine {

namespace {

constexpr const char* kLabel = "the declared collection";

std::unexpected<Error> refuse(std::string reason) {
  return fail(invalid_image_error_default(kKryoFluxFormat, std::move(reason)));
}

}  // namespace

Result<FluxCollectionLoad> load_kryoflux_capture(std::span<const CollectionMember* const> members,
                                                  const DriveProfile& profile, std::uint64_t cache_bytes) {
  FluxCollectionLoad out;
  std::uint64_t head = 0;
  CaptureReconstruction reduction;
  {
    KryoFluxStreamSet set = KV_TRY(read_kryoflux_stream_set(kLabel, members, cache_bytes));
    out.statements = std::move(set.statements);
    out.total_bytes = set.total_bytes;

    const ClaimOutcome outcome = KV_TRY(claim_capture(set.capture, std::string(profile.id)));
    // Only the first report of the claim outcome is used.
    if (outcome.reports.empty()) return refuse(format_text("the '{}' profile answered no claim", profile.id));
    const VerdictReport& claim = outcome.reports.front();
    std::vector<std::uint64_t> sides;
    // Heads come only from claimed entries that name a side, then are sorted and deduplicated.
    // Claims on sides 1, 1 and 1 yield the single head 1, while claims on 0 and 1 yield two heads
    // and are refused below.
    for (const ReportEntry& entry : claim.entries) {
      if (entry.claimed && entry.side) sides.push_back(*entry.side);
    }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    if (sides.empty())
      return refuse(format_text("{} does not bear the '{}' claim: the profile claimed none of the capture's {} "
                                "locations (confidence {})",
                                kLabel, profile.id, claim.entries.size(), claim.confidence));
    if (sides.size() > 1)
      return refuse(format_text("the '{}' profile claims recordings on capture heads {} where the family records one "
                                "surface; which head carries the disk is measured, and this capture measures as more "
                                "than one",
                                profile.id, fmt::join(sides, " and ")));
    head = sides.front();
    out.statements.push_back(format_text(
        "the '{}' claim checked whole and borne: {} of {} declared locations claimed at confidence {}, the recording "
        "measured on capture head {} \u2014 the other head bearing no recording, which is how a single-surface "
        "family's capture reads",
        profile.id, claim.claimed, claim.declared, claim.confidence, head));

    // The reconstruction is taken while the capture is still alive; only its result leaves the
    // block.
    reduction = KV_TRY(reconstruct_capture(set.capture, ReductionPolicy{head, MeasuredRecordings{}}));
  }  // the capture and its backing go before the image is built

  out.statements.push_back(format_text(
      "reduced under the '{}' profile's declared materialization defaults (P30 reached through the type): side {}, "
      "recordings measured by the count-spread discriminator, {} of {} swept positions resolving recordings",
      profile.id, head, reduction.recordings.size(), reduction.swept));
  append_declared_loss_lines(out.statements, "the reduction", reduction.loss);
  for (const std::string& note : reduction.notes) out.statements.push_back(format_text("the reduction: {}", note));

  // The image exists only inside the lambda, so it is destroyed before the medium is stored. The
  // orbits are emptied once the image has been built from them, so they are not held through the
  // projection.
  Result<ServedProjection> projection = [&]() -> Result<ServedProjection> {
    const PhysicalDiskImage image =
        KV_TRY(build_image_from_reconstruction(head, reduction.provenance, reduction.orbits, cache_bytes));
    reduction.orbits = {};
    return served_projection(image, cache_bytes);
  }();
  // An error from the image builder or the projection is passed on unchanged.
  if (!projection) return fail(std::move(projection.error()));
  // The projection's losses are sorted by code before being written as lines.
  append_declared_loss_lines(out.statements, "the served projection", sort_declared_loss(std::move(projection->losses)));
  out.medium = std::make_shared<const FluxMedium>(std::move(projection->medium));
  return out;
}

}  // namespace kolvatine
