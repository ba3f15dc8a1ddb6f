/*
 * Builds a capture run only after checking that its transition ticks strictly increase, so that
 * any window later cut from the run keeps the run's recorded time order.
 */
#include "flux/capture/capture_run.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

Result<CaptureRun> new_capture_run(std::string_view source_name, std::uint64_t ordinal,
                                   std::vector<std::string> statements, std::string_view namespace_,
                                   std::vector<std::uint64_t>&& transitions, std::vector<CaptureMarker> markers) {
  for (std::size_t i = 1; i < transitions.size(); ++i) {
    // Equal ticks are refused too: transitions {5, 5} fail at i = 1, because 5 <= 5.
    if (transitions[i] <= transitions[i - 1]) {
      return fail(invalid_image_error_default(
          source_name, format_text("capture run transition {} at tick {} does not advance past the preceding tick "
                                   "{}, so the run does not state its recorded time order",
                                   i, transitions[i], transitions[i - 1])));
    }
  }
  return CaptureRun{std::move(statements), namespace_, std::move(transitions), std::move(markers), ordinal};
}

}  // namespace kolvatine
