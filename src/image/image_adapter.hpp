// One sector-image format: a stateless constant that probes, identifies, checks declarations and opens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/disk_image.hpp"
#include "image/filesystem_finding.hpp"
#include "image/format_descriptor.hpp"
#include "io/host_device.hpp"
#include "image/image_claim.hpp"
#include "io/probe_source.hpp"

namespace kolvatine {

class ImageAdapter {
 public:
  virtual ~ImageAdapter() = default;
  virtual const FormatDescriptor& descriptor() const = 0;
  // Never reads beyond the input and never fails.
  virtual ImageClaim probe(const ProbeInput& input) const = 0;
  // The filesystems the content holds; may append evidence lines to `lines`.
  virtual Result<std::vector<FilesystemFinding>> identify(ProbeSource& source, std::vector<std::string>& lines) const = 0;
  // Accepts or refuses a caller's declaration that the artifact is of this format; `subject`
  // names the artifact in messages. The default is the check over the adapter's own probe.
  virtual Status check_declaration(const ProbeInput& input, std::string_view subject) const;
  // Takes ownership of the claimed device; on failure the device is dropped with the refusal.
  virtual Result<std::unique_ptr<DiskImage>> open(std::unique_ptr<HostDevice> device,
                                                  const std::optional<std::string>& name) const = 0;
};

// The declaration check every adapter but raw takes, over its own probe.
Status check_declaration_by_probe(const ImageAdapter& adapter, const ProbeInput& input, std::string_view subject);

}  // namespace kolvatine
