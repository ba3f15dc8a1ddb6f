// The "p64" row's loader: a P64 file read chunk by chunk into a flux medium under the 1541
// profile, whatever profile the load was declared under (the format serves that family alone).
#pragma once

#include <cstdint>
#include <string_view>

#include "flux/containers/container_load.hpp"

namespace kolvatine {

Result<FluxContainerLoad> load_p64_container(ProbeSource& source, std::string_view name, const DriveProfile& profile,
                                             std::uint64_t cache_bytes);

}  // namespace kolvatine
