// Scaling a revolution's ticks to angles by one reciprocal per span against the plain 128-bit
// quotient, over spans and ticks at every edge the reciprocal could slip on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "flux/reconstruction/angle_scale.hpp"

using namespace kolvatine;

namespace {

// The reference: ticks shifted up 28 bits and divided in 128 bits so nothing overflows, with span
// 0 divided as 1 and the quotient clamped to INT64_MAX. Ticks equal to the span give 1 << 28.
std::int64_t plain_angle(std::uint64_t ticks, std::uint64_t span) {
  const unsigned __int128 product = static_cast<unsigned __int128>(ticks) << 28;
  const unsigned __int128 quotient = product / (span == 0 ? 1 : span);
  return quotient > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(quotient);
}

TEST(AngleScale, MatchesThePlainQuotient) {
  std::vector<std::uint64_t> spans{0, 1, 2, 3, 5, 7, 1000, 4'804'800, 4'804'801, (1u << 28) - 1, 1u << 28,
                                   (1u << 28) + 1, UINT32_MAX, std::uint64_t{1} << 32, (std::uint64_t{1} << 35) - 1,
                                   std::uint64_t{1} << 35, (std::uint64_t{1} << 40) + 3, std::uint64_t{1} << 63,
                                   UINT64_MAX - 1, UINT64_MAX};
  std::mt19937_64 random(5);
  // The fixed seed keeps runs repeatable, and shifting by random() % 64 spreads the spans over
  // every magnitude.
  for (int i = 0; i < 40; ++i) spans.push_back(random() >> (random() % 64));
  for (const std::uint64_t span : spans) {
    SCOPED_TRACE(span);
    std::vector<std::uint64_t> ticks{0, 1, 2, 3, 255, 256, (std::uint64_t{1} << 35) - 1, std::uint64_t{1} << 35,
                                     (std::uint64_t{1} << 36) + 1, UINT64_MAX};
    // Ticks at and beside the span, its half and its third; for span 0, near - delta wraps to just
    // below UINT64_MAX, reaching the clamp.
    for (const std::uint64_t near : {span, span / 2, span / 3}) {
      for (const std::uint64_t delta : {0ull, 1ull, 2ull}) {
        ticks.push_back(near + delta);
        ticks.push_back(near - delta);
      }
    }
    for (int i = 0; i < 200; ++i) ticks.push_back(random() % ((std::uint64_t{1} << 35) + 2));
    // Span 0 has no modulus, so its ticks are drawn unbounded.
    for (int i = 0; i < 50; ++i) ticks.push_back(span == 0 ? random() : random() % span);
    const AngleScale scale(span);
    for (const std::uint64_t t : ticks) {
      EXPECT_EQ(scale(t), plain_angle(t, span)) << t;
      EXPECT_EQ(angle_of_gap(t, span), plain_angle(t, span)) << t;
    }
  }
}

}  // namespace
