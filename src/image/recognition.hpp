// Recognition of an image format by content, and the two opens: of a discovered artifact, and
// of an artifact under a declared format. Which adapters there are is the format registry's
// to say; nothing here names one but raw, the fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image_adapter.hpp"

namespace kolvatine {

struct NoWinner {
  std::vector<std::string> evidence;
};
struct RecognizedClaim {
  const ImageAdapter* adapter = nullptr;
  std::vector<std::string> evidence;
  std::uint8_t confidence = 0;
};
struct RecognizedRefusal {
  const FormatDescriptor* descriptor = nullptr;
  std::vector<std::string> evidence;
  std::string reason;
  ErrorCategory category = ErrorCategory::InvalidImage;
  std::uint8_t confidence = 0;
};
using ImageRecognition = std::variant<NoWinner, RecognizedClaim, RecognizedRefusal>;

struct OpenedImage {
  std::unique_ptr<DiskImage> image;
  const FormatDescriptor* format = nullptr;
};

ImageRecognition recognize_image_format(std::span<const ImageAdapter* const> adapters, const ProbeInput& input);

// Opens the artifact as the adapter that recognises it by content among `adapters` (the format
// registry's probed ones), else as the raw disk it is.
Result<OpenedImage> discover_and_open_image(std::span<const ImageAdapter* const> adapters,
                                            std::unique_ptr<HostDevice> device, const std::optional<std::string>& name);

// Opens the artifact as the declared format's adapter, once the adapter accepts the declaration.
Result<OpenedImage> open_image_with(const ImageAdapter& adapter, std::unique_ptr<HostDevice> device,
                                    const std::optional<std::string>& name, std::string_view subject);

std::vector<std::string> indent_evidence_lines(std::vector<std::string> lines);

// The head a probe sees: min(len, 512) bytes from offset 0.
Result<ProbeInput> read_probe_input(Device& device, const std::optional<std::string>& name);

}  // namespace kolvatine
