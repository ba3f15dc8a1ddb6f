// What identification reads a qcow2 image through: the identification device as the container,
// the opened image as a Device over its virtual disk, and the filesystems found on that disk.
#pragma once

#include "image/virtual_disk_identify.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "image/filesystem_finding.hpp"
#include "io/host_device.hpp"
#include "io/probe_source.hpp"
#include "image/qcow2.hpp"

namespace kolvatine {

// The identification device as a container file: reads pass to the source, writes are refused
// with "an identification session never writes".
class Qcow2IdentificationDevice final : public HostDevice {
 public:
  explicit Qcow2IdentificationDevice(ProbeSource& source) : source_(source) {}
  std::uint64_t len() const override { return source_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return source_.read_at(offset, buffer); }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "an identification session never writes");
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "IdentificationBacking"; }

 private:
  ProbeSource& source_;
};

// An opened record as a Device of its virtual size: the chunked read, the write path (whose
// checks run before the container refuses or takes the bytes), and a flush that does nothing.
class Qcow2VirtualDisk final : public Device {
 public:
  explicit Qcow2VirtualDisk(Qcow2& qcow2) : qcow2_(qcow2) {}
  std::uint64_t len() const override { return qcow2_.header.virtual_size; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return qcow2_read_at(qcow2_, offset, buffer);
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return qcow2_write(qcow2_, offset, data);
  }
  Status flush() override { return {}; }

 private:
  Qcow2& qcow2_;
};


}  // namespace kolvatine
