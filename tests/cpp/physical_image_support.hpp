// Images made in the test from points: orbits admitted in key order into a real backing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flux/physical/image_builder.hpp"

namespace kvtest {

struct TestOrbit {
  std::uint64_t surface = 0;
  std::uint64_t radius = 0;
  std::vector<kolvatine::FluxPoint> points;
};

inline std::string refusal_text(const auto& result) {
  return result ? std::string("accepted") : kolvatine::display_error(result.error());
}

inline kolvatine::Provenance test_provenance() {
  return kolvatine::with_statement_str(kolvatine::Provenance{"kolvatine", {}}, "made by a test");
}

// The orbits, given in any order, admitted in ascending (surface, radius).
inline kolvatine::PhysicalDiskImage image_of(std::vector<TestOrbit> orbits, std::uint64_t cache_bytes = 1 << 20) {
  using namespace kolvatine;
  std::sort(orbits.begin(), orbits.end(), [](const TestOrbit& a, const TestOrbit& b) {
    return std::pair(a.surface, a.radius) < std::pair(b.surface, b.radius);
  });
  auto backing = create_layer_backing();
  EXPECT_TRUE(backing);
  auto builder = ImageBuilder::start(FormFactor::FiveQuarterInch, {}, test_provenance(), std::move(*backing));
  EXPECT_TRUE(builder) << refusal_text(builder);
  for (const TestOrbit& orbit : orbits) {
    const auto admitted = builder->admit_orbit(orbit.surface, orbit.radius, orbit.points);
    EXPECT_TRUE(admitted) << refusal_text(admitted);
  }
  auto image = std::move(*builder).finish();
  EXPECT_TRUE(image) << refusal_text(image);
  attach_point_cache(*image, cache_bytes);
  return std::move(*image);
}

// Alternating coherent points `step` divisions apart from `first`, the first with widths.
inline std::vector<kolvatine::FluxPoint> alternating(std::size_t n, std::uint64_t first = 10, std::uint64_t step = 1) {
  using namespace kolvatine;
  std::vector<FluxPoint> points;
  for (std::size_t i = 0; i < n; ++i) {
    points.push_back({first + i * step, i % 2 ? PointState::Negative : PointState::Positive,
                      i == 0 ? std::optional(WriteWidths{60, 80}) : std::nullopt});
  }
  return points;
}

// The radius of half-track index n on the 96 tpi grid, rounded: 57,150 - n x 3,175 / 12.
inline std::uint64_t grid_radius(std::uint64_t n) { return (57150 * 12 - n * 3175 + 6) / 12; }

}  // namespace kvtest
