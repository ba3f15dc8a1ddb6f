#pragma once

#include <cstdint>

namespace kolvatine {

// The cache bound of every load that names none: 128 MiB.
inline constexpr std::uint64_t kDefaultCacheBytes = 134217728;

}  // namespace kolvatine
