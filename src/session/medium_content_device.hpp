// A medium's content plane as a Device for the length of one call: every read and write goes
// through the medium's own content verbs, so the cache, the readable extents, write authority
// and an authored medium's bound all apply.
#pragma once

#include "io/device.hpp"
#include "session/medium.hpp"
#include "session/medium_verbs.hpp"

namespace kolvatine {

class MediumContentDevice final : public Device {
 public:
  // The caller has checked that the medium has a content plane (content_size answered).
  MediumContentDevice(Medium& medium, std::uint64_t length) : medium_(medium), length_(length) {}
  std::uint64_t len() const override { return length_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return content_read_at(medium_, offset, buffer);
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return content_write_at(medium_, offset, data);
  }
  Status flush() override { return {}; }

 private:
  Medium& medium_;
  std::uint64_t length_;
};

}  // namespace kolvatine
