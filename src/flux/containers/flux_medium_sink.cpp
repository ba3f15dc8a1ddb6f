/*
 * Adapts a container reader's output into a FluxMedium. flux_container_profile hands the reader
 * plain profile values. begin declares the medium and starts a builder, add_location feeds each
 * track through that builder, and finish seals it and opens it over its layer backing. Calls must
 * come as begin, then any number of add_location, then one finish on an rvalue. The sink holds the
 * DriveProfile by reference, so the profile must outlive it.
 */
#include "flux/containers/flux_medium_sink.hpp"

#include "flux/store/layer_backing.hpp"

namespace kolvatine {

FluxContainerProfile flux_container_profile(const DriveProfile& profile) {
  FluxContainerProfile out{profile.id, profile.reference_clock_hz, profile.cycles_per_rotation, profile.heads,
                           std::nullopt};
  // Only the first density zone is passed on. A profile with no zones leaves first_zone_rate
  // empty, which the HxC reader refuses.
  if (!profile.density_zones.empty()) {
    const DensityZone& zone = profile.density_zones.front();
    out.first_zone_rate = CellRate{zone.rate_numerator, zone.rate_denominator};
  }
  return out;
}

Status FluxMediumSink::begin(const FluxContainerFrame& frame) {
  const char* id = profile_.id.data();
  RotationalFrame rotation = KV_TRY(new_rotational_frame(profile_.id, profile_.reference_clock_hz, 1,
                                                         profile_.cycles_per_rotation,
                                                         Provenance{id, {frame.frame_statement}}));
  FluxMediumDeclaration declaration{std::move(rotation), Provenance{id, {frame.medium_statement}}, id,
                                    profile_.article_id, frame.origin_code};
  LayerBacking backing = KV_TRY(create_layer_backing());
  // emplace replaces any earlier builder, so a second begin starts over and drops the locations
  // already added.
  builder_.emplace(KV_TRY(FluxMediumBuilder::begin(std::move(declaration), std::move(backing))));
  return {};
}

Status FluxMediumSink::add_location(const FluxContainerLocation& location) {
  if (!builder_) return fail(invalid_image_error(ErrorCategory::InvalidImage, profile_.id,
                                                 "a location came before the medium it belongs to was begun"));
  // A container states no strength: every transition it holds is one the channel always sees.
  const std::uint32_t strong =
      profile_.strength_names.empty() ? 0 : static_cast<std::uint32_t>(profile_.strength_names.size() - 1);
  return builder_->add_definite_location(Location{profile_.id, {location.track, 1}, location.side}, location.pulses,
                                         strong, Provenance{profile_.id.data(), {location.statement}});
}

Result<std::shared_ptr<const FluxMedium>> FluxMediumSink::finish() && {
  if (!builder_) return fail(invalid_image_error(ErrorCategory::InvalidImage, profile_.id,
                                                 "the container was read without declaring its medium"));
  SealedFluxMedium sealed = KV_TRY(FluxMedium::seal(std::move(*builder_)));
  // seal has consumed the builder, and resetting it leaves the sink with no builder, so a later
  // add_location is refused.
  builder_.reset();
  // The medium reads its layers back from the backing that sealing produced, holding at most
  // cache_bytes resident.
  sealed.medium.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes_);
  return std::make_shared<const FluxMedium>(std::move(sealed.medium));
}

}  // namespace kolvatine
