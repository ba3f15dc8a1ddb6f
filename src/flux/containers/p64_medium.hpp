// A P64 file read into a sealed, opened flux medium under the 1541 profile, with the report of
// the reading. Half-tracks are decoded one at a time, in location order, straight into the
// medium's backing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "flux/containers/p64_format.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "io/probe_source.hpp"
#include "common/error.hpp"

namespace kolvatine {

struct P64Reading {
  std::shared_ptr<const FluxMedium> medium;
  P64Report report;
};

// `name` is how messages name the artifact; `cache_bytes` bounds the medium's resident sections.
Result<P64Reading> read_p64(ProbeSource& source, std::string_view name, std::uint64_t cache_bytes);

}  // namespace kolvatine
