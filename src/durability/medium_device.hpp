// A claimed file as a Device, and the capture a commit installs in it so that an image's
// writes can be gathered, journalled and only then applied to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/cache.hpp"
#include "io/device.hpp"
#include "io/host_device.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// While installed in a MediumDevice, every write lands in `cache` and every read is answered
// from it; the file is never written.
struct Capture {
  SessionCache cache;  // pre-spill off
  std::uint64_t len;   // the device's length while installed; grows with writes

  // A fresh capture: a cache bounded by `cache_bytes` with pre-spill off, over a device of `len`.
  static Capture fresh(std::uint64_t cache_bytes, std::uint64_t len);
  std::string debug_string() const;
};

// The device a capture's cache fills its misses from: the file below its old length, zeros
// from there to the capture's length. It is never written.
class CapturedFileView final : public Device {
 public:
  CapturedFileView(const FileHandle& file, const std::string& path, std::uint64_t base, std::uint64_t capture_len,
                   std::uint64_t file_len)
      : file_(file), path_(path), base_(base), capture_len_(capture_len), file_len_(file_len) {}
  std::uint64_t len() const override { return capture_len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  const FileHandle& file_;
  const std::string& path_;
  std::uint64_t base_;
  std::uint64_t capture_len_;
  std::uint64_t file_len_;
};

class MediumDevice final : public HostDevice {
 public:
  // `claim` is both the claim and the handle reads and writes go through.
  MediumDevice(SharedFile claim, std::uint64_t base, std::uint64_t len, AccessMode mode, std::string path);

  // The capture's length while one is installed, else the file's.
  std::uint64_t len() const override { return capture_ ? capture_->len : len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override;
  // The file itself while no capture is installed and the range lies within the file's length.
  std::optional<FileRun> file_run(std::uint64_t offset, std::uint64_t length) const override;

  // Truncates or extends the file (a device opened by path, base 0), then flushes it.
  Status set_len(std::uint64_t length);

  // The commit moves the device between plain and captured; a capture already installed is
  // dropped by a new one.
  void install_capture(Capture capture) { capture_.emplace(std::move(capture)); }
  std::optional<Capture> take_capture() {
    std::optional<Capture> taken = std::move(capture_);
    capture_.reset();
    return taken;
  }
  const std::optional<Capture>& capture() const { return capture_; }

  const SharedFile& claim() const { return claim_; }
  const SharedFile& backing() const { return backing_; }
  std::uint64_t base() const { return base_; }
  // The file's length, whatever a capture says.
  std::uint64_t file_len() const { return len_; }
  AccessMode mode() const { return mode_; }
  const std::string& path() const { return path_; }
  std::string debug_string() const;
  std::string debug_form() const override { return debug_string(); }

 private:
  Status write_file(std::uint64_t offset, std::span<const std::uint8_t> data);

  SharedFile claim_;
  SharedFile backing_;
  std::uint64_t base_;
  std::uint64_t len_;
  AccessMode mode_;
  std::string path_;
  std::optional<Capture> capture_;
};

// Claims the file at `path` (for writing when `writable`) and measures it: base 0, no capture.
// Refusals: open_claimed's, "failed to stat '{}': {}" (io).
Result<MediumDevice> open_medium_device(const std::string& path, bool writable);

// Writes a taken capture's dirty extents into the file, each clipped to the capture's length
// and ascending, then flushes; the first failure ends it.
Status apply_capture(MediumDevice& device, Capture& capture);

}  // namespace kolvatine
