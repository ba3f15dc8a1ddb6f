// A Device over a borrowed ProbeSource, for the adapters that need a Device while identifying
// (filesystem recognition, partition reading). It never writes.
#pragma once

#include <cstdint>
#include <span>

#include "io/device.hpp"
#include "io/probe_source.hpp"

namespace kolvatine {

class IdentificationBacking final : public Device {
 public:
  explicit IdentificationBacking(ProbeSource& source) : source_(source) {}
  std::uint64_t len() const override { return source_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return source_.read_at(offset, buffer);
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "an identification session never writes");
  }
  Status flush() override { return {}; }

 private:
  ProbeSource& source_;
};

}  // namespace kolvatine
