// The seam of a reference revolution: the stretch of the circle round the index between its
// last transition and its first, where another revolution may hold a transition the reference
// read on neither side of its index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kolvatine {

// Where angle `a` of another revolution lies in the reference's seam (a circle of `revolution`
// angle units), clear of both its ends by more than `tolerance`: counted from the index, below
// 0 when it lies past the reference's last transition. None outside the seam. The reference
// holds at least one angle.
std::optional<std::int64_t> seam_angle(std::span<const std::int64_t> reference, std::int64_t a,
                                       std::int64_t revolution, std::int64_t tolerance);

// The two stretches of an ascending revolution outside which seam_angle holds for none of its
// angles, for a tolerance of 0 or more: [0, head) lies before the reference's first angle less
// the tolerance, [tail, size) past its last plus it. Walking [0, head) and then
// [max(head, tail), size) meets, in order, every angle a walk over the whole revolution finds
// in the seam.
struct SeamStretches {
  std::size_t head = 0;
  std::size_t tail = 0;
};
SeamStretches seam_stretches(std::span<const std::int64_t> reference, std::span<const std::int64_t> ascending,
                             std::int64_t tolerance);

}  // namespace kolvatine
