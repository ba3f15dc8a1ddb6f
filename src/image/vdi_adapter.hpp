// The VirtualBox disk image format behind the adapter interface.
#pragma once

#include "image/image_adapter.hpp"

namespace kolvatine {

// Claims versions 1.0 and 1.1 by the signature at 64; refuses other versions.
ImageClaim vdi_probe(const ProbeInput& input);

class VdiAdapter final : public ImageAdapter {
 public:
  const FormatDescriptor& descriptor() const override;
  ImageClaim probe(const ProbeInput& input) const override { return vdi_probe(input); }
  Result<std::vector<FilesystemFinding>> identify(ProbeSource& source, std::vector<std::string>& lines) const override;
  // With a name, the image opens with its differencing chain found beside it; without one, a
  // differencing image has nowhere to look for its parent and is refused.
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                          const std::optional<std::string>& name) const override;
};

const VdiAdapter& vdi_adapter();

}  // namespace kolvatine
