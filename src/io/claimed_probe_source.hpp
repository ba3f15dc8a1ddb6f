// Identification of a Discovery: reads the artifact through its claim, or through the spool an
// archive member was decoded to.
#pragma once

#include <cstdint>
#include <span>

#include "io/probe_source.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class ClaimedProbeSource final : public ProbeSource {
 public:
  // `spool` may be null; when present it is read instead of `file`.
  ClaimedProbeSource(SharedFile spool, SharedFile file, std::uint64_t base, std::uint64_t len)
      : spool_(std::move(spool)), file_(std::move(file)), base_(base), len_(len) {}
  std::uint64_t len() const override { return len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  SharedFile spool_;
  SharedFile file_;
  std::uint64_t base_;
  std::uint64_t len_;
};

}  // namespace kolvatine
