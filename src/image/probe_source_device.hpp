// A Device over a ProbeSource for identification: reads pass through, writes are refused.
#pragma once

#include "image/probe_source.hpp"
#include "io/device.hpp"

namespace kolvatine {

class ProbeSourceDevice final : public Device {
 public:
  explicit ProbeSourceDevice(ProbeSource& source) : source_(source) {}
  std::uint64_t len() const override { return source_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return source_.read_at(offset, buffer); }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "an identification session never writes");
  }
  Status flush() override { return {}; }

 private:
  ProbeSource& source_;
};

}  // namespace kolvatine
