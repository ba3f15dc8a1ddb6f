/*
 * Serves each identification read by building a ClaimedSource window over the spool when there is
 * one, and over the claimed file otherwise.
 */
#include "io/claimed_probe_source.hpp"

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "io/claimed_source.hpp"

namespace kolvatine {

Status ClaimedProbeSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Out-of-range reads are refused here, before any window is built.
  if (!span_within(offset, buffer.size(), len_)) return fail(read_past_end_of_image(offset, buffer.size()));
  ClaimedSource window(spool_ ? *spool_ : *file_, base_, len_);
  return window.read_at(offset, buffer);
}

}  // namespace kolvatine
