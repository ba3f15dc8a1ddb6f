// A Device bounded to one partition's extent: nothing outside the extent is ever read or written.
#pragma once

#include <cstdint>

#include "io/device.hpp"

namespace kolvatine {

class PartitionWindow final : public Device {
 public:
  PartitionWindow(Device& inner, std::uint64_t base, std::uint64_t length)
      : inner_(inner), base_(base), length_(length) {}
  std::uint64_t len() const override { return length_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return inner_.flush(); }

 private:
  Device& inner_;
  std::uint64_t base_;
  std::uint64_t length_;
};

}  // namespace kolvatine
