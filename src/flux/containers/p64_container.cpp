#include "flux/containers/p64_container.hpp"

#include "flux/containers/p64_medium.hpp"
#include "io/claimed_source.hpp"
#include "io/probe_source.hpp"

namespace kolvatine {

namespace {

// The reader takes its chunks one at a time through positioned reads of the claimed file.
class FileProbe final : public ProbeSource {
 public:
  FileProbe(const FileHandle& file, std::uint64_t size) : window_(file, 0, size) {}
  std::uint64_t len() const override { return window_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return window_.read_at(offset, buffer); }

 private:
  ClaimedSource window_;
};

}  // namespace

Result<FluxContainerLoad> load_p64_container(const FileHandle& file, std::uint64_t size, std::string_view name,
                                             const DriveProfile&, std::uint64_t cache_bytes) {
  FileProbe probe(file, size);
  P64Reading reading = KV_TRY(read_p64(probe, name, cache_bytes));
  return FluxContainerLoad{std::move(reading.medium), std::move(reading.report.evidence),
                           std::move(reading.report.declared_loss)};
}

}  // namespace kolvatine
