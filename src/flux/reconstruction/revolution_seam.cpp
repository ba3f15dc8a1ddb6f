#include "flux/reconstruction/revolution_seam.hpp"

#include <algorithm>

namespace kolvatine {

std::optional<std::int64_t> seam_angle(std::span<const std::int64_t> reference, std::int64_t a,
                                       std::int64_t revolution, std::int64_t tolerance) {
  const __int128 first = reference.front();
  const __int128 last = static_cast<__int128>(reference.back()) - revolution;
  __int128 at = a;
  if (at > reference.back()) at -= revolution;
  if (at < first - tolerance && at > last + tolerance) return static_cast<std::int64_t>(at);
  return std::nullopt;
}

// An angle at or below the reference's last one lies in the seam only before its first angle
// less the tolerance; one past its last lies there only past it plus the tolerance, so both
// stretches are found by bisection.
SeamStretches seam_stretches(std::span<const std::int64_t> reference, std::span<const std::int64_t> ascending,
                             std::int64_t tolerance) {
  const __int128 before = static_cast<__int128>(reference.front()) - tolerance;
  const __int128 after = static_cast<__int128>(reference.back()) + tolerance;
  const auto head = std::partition_point(ascending.begin(), ascending.end(),
                                         [&](std::int64_t a) { return static_cast<__int128>(a) < before; });
  const auto tail = std::partition_point(ascending.begin(), ascending.end(),
                                         [&](std::int64_t a) { return static_cast<__int128>(a) <= after; });
  return {static_cast<std::size_t>(head - ascending.begin()), static_cast<std::size_t>(tail - ascending.begin())};
}

}  // namespace kolvatine
