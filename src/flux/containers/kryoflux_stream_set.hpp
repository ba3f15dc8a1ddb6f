// Reads a declared collection of KryoFlux stream members into a new flux capture: the names
// must form one complete grid, every member's stream is decoded and checked against the sample
// clock, and each member becomes one capture run at ("kryoflux", SS/1, side H).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/flux_capture.hpp"
#include "io/collection_member.hpp"

namespace kolvatine {

struct KryoFluxStreamSet {
  // Finished and opened for reading, with the namespace "kryoflux" alone.
  FluxCapture capture;
  // The grid, the backing and the clock, in that order.
  std::vector<std::string> statements;
  std::uint64_t total_bytes = 0;  // of every member read
};

// `label` names the collection in refusals; `cache_bytes` bounds the capture's resident
// sections. One member's decoding is resident at a time.
Result<KryoFluxStreamSet> read_kryoflux_stream_set(std::string_view label,
                                                   std::span<const CollectionMember* const> members,
                                                   std::uint64_t cache_bytes);

}  // namespace kolvatine
