// A differencing image's parent as the chain opens it: a regular file, read-only, under a
// reader's claim that lasts as long as the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/host_device.hpp"
#include "os/regular_file.hpp"

namespace kolvatine {

class VdiParentFile final : public HostDevice {
 public:
  VdiParentFile(os::ReadOnlyRegularFile file, std::uint64_t len, std::string path)
      : file_(std::move(file)), len_(len), path_(std::move(path)) {}
  std::uint64_t len() const override { return len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }
  std::string debug_form() const override;

 private:
  os::ReadOnlyRegularFile file_;
  std::uint64_t len_;
  std::string path_;
};

// Opens `path` for reading only, and only when it names a regular file. Refusals:
// "cannot claim '{}' for reading: another process holds write access" (locked),
// "cannot open '{}' for reading: not a regular file" and "cannot open '{}' for reading: {}" (io),
// "failed to stat '{}': {}" (io).
Result<os::ReadOnlyRegularFile> open_regular_file_for_reading(const std::string& path);

Result<std::unique_ptr<HostDevice>> open_vdi_parent_file(const std::string& path);

}  // namespace kolvatine
