// A read-only window onto a claimed handle: the read-ahead source and the probe sources read
// the artifact through one.
#pragma once

#include <cstdint>
#include <span>

#include "io/device.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class ClaimedSource final : public Device {
 public:
  // Borrows the handle; its owner keeps it (and the claim) alive.
  ClaimedSource(const FileHandle& handle, std::uint64_t base, std::uint64_t len)
      : handle_(handle), base_(base), len_(len) {}
  std::uint64_t len() const override { return len_; }
  // "read past end of image (offset {}, length {})"; "read from claimed source failed: {}".
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  const FileHandle& handle_;
  std::uint64_t base_;
  std::uint64_t len_;
};

// The refusal of every window read whose end passes the window's length.
Error read_past_end_of_image(std::uint64_t offset, std::uint64_t length);

}  // namespace kolvatine
