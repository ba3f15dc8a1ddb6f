// Matching the transitions of two revolutions of one track, tolerating a transition one of them
// gained or lost, a stretch one of them read badly and an index that cut one of them a
// transition or a few earlier or later, and judging whether two revolutions carry the same
// track at all.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kolvatine {

// How many of the (up to 6) intervals following a[i] and b[j] agree within the tolerance.
int lookahead_matches(std::span<const std::int64_t> a, std::size_t i, std::span<const std::int64_t> b, std::size_t j,
                      std::int64_t tolerance);

// For each transition of the reference, the index of the matching transition of the other
// revolution, or -1.
std::vector<std::int64_t> align_revolutions(std::span<const std::int64_t> reference,
                                            std::span<const std::int64_t> other, std::int64_t tolerance);

// Whether two revolutions' angle lists carry the same track: their interval counts are close
// and, at the best rotation, at least `fraction` of the first intervals (at most 256) agree.
bool same_track(std::span<const std::int64_t> a, std::span<const std::int64_t> b, std::int64_t revolution,
                std::int64_t tolerance, double fraction);

}  // namespace kolvatine
