// A KryoFlux capture set taken from its members to the flux medium a session serves: the stream
// set read into a capture, the capture judged against the declared drive's profile, the one
// head that carries the recording reduced into a physical-disk image, and that image's served
// projection. The capture, the reduction and the image live only inside the call.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "flux/containers/container_load.hpp"

namespace kolvatine {

// `members` in the collection's order; the statements are the reader's, the claim, the
// reduction and every loss the reduction and the projection declared, in that order.
// Refusals (format "kryoflux", invalid-image): "the declared collection does not bear the '{}'
// claim: ..." when the profile claims no location, "the '{}' profile claims recordings on
// capture heads {} where the family records one surface; ..." when it claims locations on more
// than one head; the reader's, the verdict's, the reduction's, the image builder's and the
// projection's pass unchanged.
Result<FluxCollectionLoad> load_kryoflux_capture(std::span<const CollectionMember* const> members,
                                                  const DriveProfile& profile, std::uint64_t cache_bytes);

}  // namespace kolvatine
