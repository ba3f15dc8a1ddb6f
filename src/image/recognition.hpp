// Recognition of an image format by content, and the two opens: of a discovered artifact, and
// of an artifact under a declared format.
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

// The adapters recognition by content probes, in order. Raw is the fallback and never probed;
// ImageDisk is opened only when declared.
std::span<const ImageAdapter* const> content_probed_adapters();

// The adapter of a declared-format code (0 raw, 1 qcow2, 2 vdi, 3 h8d, 4 imd); none for a code
// whose adapter this build does not carry.
const ImageAdapter* adapter_for_format_code(std::uint32_t code);

ImageRecognition recognize_image_format(std::span<const ImageAdapter* const> adapters, const ProbeInput& input);

Result<OpenedImage> discover_and_open_image(std::span<const ImageAdapter* const> adapters,
                                            std::unique_ptr<HostDevice> device, const std::optional<std::string>& name);

Result<OpenedImage> open_image_as(std::uint32_t format_code, std::unique_ptr<HostDevice> device,
                                  const std::optional<std::string>& name, std::string_view subject);

// The same open with the adapter given directly.
Result<OpenedImage> open_image_with(const ImageAdapter& adapter, std::unique_ptr<HostDevice> device,
                                    const std::optional<std::string>& name, std::string_view subject);

std::vector<std::string> indent_evidence_lines(std::vector<std::string> lines);

// The head a probe sees: min(len, 512) bytes from offset 0.
Result<ProbeInput> read_probe_input(Device& device, const std::optional<std::string>& name);

}  // namespace kolvatine
