// The two stretches a seam walk visits against the plain walk over every angle: over a table of
// references and ascending revolutions (seams wide and narrow, angles either side of each
// stretch's bound by one, a reference whose first angle lies past its last less the circle, a
// reference of one angle, angles beyond the circle and below 0), the angles found in the seam,
// and where each lies, are the same and in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flux/reconstruction/revolution_seam.hpp"

using namespace kolvatine;

namespace {

using Angles = std::vector<std::int64_t>;
using Found = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::int64_t kCircle = 268435456;

Found plain_walk(const Angles& reference, const Angles& revolution, std::int64_t tolerance) {
  Found found;
  for (const std::int64_t a : revolution) {
    if (const auto at = seam_angle(reference, a, kCircle, tolerance)) found.emplace_back(a, *at);
  }
  return found;
}

Found stretch_walk(const Angles& reference, const Angles& revolution, std::int64_t tolerance) {
  const SeamStretches s = seam_stretches(reference, revolution, tolerance);
  Found found;
  const auto walk = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (const auto at = seam_angle(reference, revolution[k], kCircle, tolerance)) found.emplace_back(revolution[k], *at);
    }
  };
  walk(0, s.head);
  walk(std::max(s.head, s.tail), revolution.size());
  return found;
}

Angles ascending(std::set<std::int64_t> values) { return Angles(values.begin(), values.end()); }

}  // namespace

TEST(RevolutionSeam, StretchesMeetEveryAngleThePlainWalkFinds) {
  struct Case {
    std::string name;
    Angles reference;
    Angles revolution;
    std::int64_t tolerance;
  };
  std::vector<Case> cases;
  const std::int64_t t = 1608;
  const Angles track = {5000, 9000, 100000, kCircle - 7000};
  // Angles either side of every bound by one: first - t, last + t, and round the circle.
  std::set<std::int64_t> edges;
  for (const std::int64_t bound : {track.front() - t, track.back() + t, track.back() - kCircle + t,
                                   track.front() - t + kCircle}) {
    for (std::int64_t d = -2; d <= 2; ++d) edges.insert(bound + d);
  }
  edges.insert({0, 1, 3000, 50000, kCircle - 1, kCircle, kCircle + 10, -5});
  cases.push_back({"every bound", track, ascending(edges), t});
  cases.push_back({"no tolerance", track, ascending(edges), 0});
  cases.push_back({"one angle", {70000}, ascending({1, 60000, 68391, 68392, 68393, 71607, 71608, 71609, 200000}), t});
  cases.push_back({"seam wider than the rest", {kCircle / 2 - 10, kCircle / 2 + 10},
                   ascending({0, 100, kCircle / 2 - 2000, kCircle / 2, kCircle / 2 + 2000, kCircle - 100}), t});
  // A reference whose circle overlaps itself: its seam is empty everywhere.
  cases.push_back({"overlapping reference", {1000, kCircle + 2000}, ascending({0, 500, 1500, kCircle, kCircle + 3000}), t});
  cases.push_back({"empty revolution", track, {}, t});
  cases.push_back({"extreme angles", track, ascending({INT64_MIN, INT64_MIN + 1, -1, INT64_MAX - 1, INT64_MAX}), t});
  cases.push_back({"extreme reference", {INT64_MIN + 5, INT64_MAX - 5}, ascending({INT64_MIN, 0, INT64_MAX}), t});
  std::mt19937_64 random(41);
  for (int n = 0; n < 300; ++n) {
    std::set<std::int64_t> ref;
    std::set<std::int64_t> rev;
    const std::int64_t lead = static_cast<std::int64_t>(random() % 20000);
    const std::int64_t lag = static_cast<std::int64_t>(random() % 20000);
    for (int k = 0; k < 1 + static_cast<int>(random() % 40); ++k) {
      ref.insert(lead + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kCircle - lead - lag)));
    }
    for (int k = 0; k < static_cast<int>(random() % 60); ++k) {
      // Most angles near the index, where the seam lies.
      const auto near = static_cast<std::int64_t>(random() % 30000);
      rev.insert(random() % 2 == 0 ? near : kCircle - near);
      rev.insert(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kCircle)));
    }
    cases.push_back({"random " + std::to_string(n), ascending(ref), ascending(rev),
                     static_cast<std::int64_t>(random() % 4000)});
  }
  std::size_t found_any = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found plain = plain_walk(c.reference, c.revolution, c.tolerance);
    EXPECT_EQ(stretch_walk(c.reference, c.revolution, c.tolerance), plain);
    found_any += plain.empty() ? 0 : 1;
  }
  // The table must reach into seams, not only past them.
  EXPECT_GT(found_any, cases.size() / 4);
}
