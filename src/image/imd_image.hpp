// An opened ImageDisk artifact: its decoded content served from memory, read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/disk_image.hpp"
#include "io/host_device.hpp"
#include "image/imd_parse.hpp"

namespace kolvatine {

class ImdImage;

// The content as a cache fills its extents from it: never-recovered sectors read as the zeros
// the content holds there, so one lost sector does not make the rest of its extent unreadable.
// Whoever reads through such a cache must ask `ImdImage::check_recovered` first, which refuses
// exactly the spans `ImdImage::read_at` refuses.
class ImdExtentFillDevice final : public Device {
 public:
  explicit ImdExtentFillDevice(ImdImage& image) : image_(image) {}
  std::uint64_t len() const override;
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  ImdImage& image_;
};

class ImdImage final : public DiskImage {
 public:
  ImdImage(std::unique_ptr<HostDevice> host, ImdDecoded decoded);
  // The fill device refers back to the image, which therefore stays where it was built.
  ImdImage(const ImdImage&) = delete;
  ImdImage& operator=(const ImdImage&) = delete;

  std::uint64_t len() const override { return extent_.data.size(); }
  // Refuses a span touching a never-recovered sector, then one past the content.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }
  std::string debug_form() const override;
  std::optional<DiskDescriptor> geometry() const override { return geometry_; }
  std::vector<std::string> evidence() const override { return evidence_; }
  HostDevice& host() override { return *host_; }
  ContainerVersion container_version() const override { return ImdContainer{}; }

  // The never-recovered refusal alone, for a reader above a cache filled from fill_device().
  Status check_recovered(std::uint64_t offset, std::uint64_t length) const override;
  // The past-the-content refusal, then the bytes with never-recovered sectors as zeros.
  Status read_filling_holes(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  ImdExtentFillDevice& fill_device() { return fill_; }
  Device& cache_fill_device() override { return fill_; }

  const ImdExtent& extent() const { return extent_; }

 private:
  std::unique_ptr<HostDevice> host_;  // kept for its claim
  ImdExtent extent_;
  std::optional<DiskDescriptor> geometry_;
  std::vector<std::string> evidence_;
  ImdExtentFillDevice fill_{*this};
};

// Every write's refusal.
Error imd_write_refusal();

}  // namespace kolvatine
