#include "flux/containers/p64_container.hpp"

#include "flux/containers/p64_medium.hpp"

namespace kolvatine {

// The reader takes its chunks one at a time through positioned reads of the source.
Result<FluxContainerLoad> load_p64_container(ProbeSource& source, std::string_view name, const DriveProfile&,
                                             std::uint64_t cache_bytes) {
  P64Reading reading = KV_TRY(read_p64(source, name, cache_bytes));
  return FluxContainerLoad{std::move(reading.medium), std::move(reading.report.evidence),
                           std::move(reading.report.declared_loss)};
}

}  // namespace kolvatine
