// The ImageDisk format behind the adapter interface; opened only when a load declares it.
#pragma once

#include "image/image_adapter.hpp"

namespace kolvatine {

ImageClaim imd_probe(const ProbeInput& input);

class ImdAdapter final : public ImageAdapter {
 public:
  const FormatDescriptor& descriptor() const override;
  ImageClaim probe(const ProbeInput& input) const override { return imd_probe(input); }
  // Filesystem recognition over the artifact's own bytes, as for H8D; a finding spans the artifact.
  Result<std::vector<FilesystemFinding>> identify(ProbeSource& source, std::vector<std::string>& lines) const override;
  // Reads the whole artifact (at most IMD_MAX_ARTIFACT_BYTES) and decodes it once.
  Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                          const std::optional<std::string>& name) const override;
};

const ImdAdapter& imd_adapter();

}  // namespace kolvatine
