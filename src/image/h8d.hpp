// The Heathkit H8 H17 image: exactly 102,400 bytes, 40 cylinders of 10 sectors of 256 bytes.
#pragma once

#include "image/image_adapter.hpp"

namespace kolvatine {

inline constexpr std::uint64_t H8D_IMAGE_BYTES = 102400;

// Judged by size and extension alone; the head is never looked at.
ImageClaim h8d_probe(const ProbeInput& input);

class H8dAdapter final : public ImageAdapter {
 public:
  const FormatDescriptor& descriptor() const override;
  ImageClaim probe(const ProbeInput& input) const override { return h8d_probe(input); }
  Result<std::vector<FilesystemFinding>> identify(ProbeSource& source, std::vector<std::string>& lines) const override;
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                          const std::optional<std::string>& name) const override;
};

const H8dAdapter& h8d_adapter();

}  // namespace kolvatine
