/*
 * Recognizes and opens H8D images. The probe weighs only the extension and the exact size,
 * identification runs filesystem recognition over the fixed 102,400 bytes, and open presents the
 * host device unchanged as a RawImage. The adapter is a single function-local static.
 */
#include "image/h8d.hpp"

#include <array>

#include "common/format_text.hpp"
#include "common/path.hpp"
#include "image/raw_image.hpp"
#include "image/recognition.hpp"

namespace kolvatine {

namespace {

// These are 256-byte sectors, 40 cylinders, 1 side and 10 sectors per track, so 256 × 40 × 10 =
// 102,400. Both layer flags false means CHS addressing.
const FormatDescriptor kH8dDescriptor{DiskDescriptor{256, 40, 1, 10},
                                      "h8d",
                                      "Heathkit H8 H17 disk image",
                                      "flexible-5.25-hard-10",
                                      false,
                                      false};

}  // namespace

ImageClaim h8d_probe(const ProbeInput& input) {
  const bool named = lowercase_extension(input.name) == std::optional<std::string>("h8d");
  const std::string size_line = format_text("matched expected size of {} bytes", H8D_IMAGE_BYTES);
  const std::string extension_line = "matched file extension '.h8d'";
  // Name and size together give 100. A name with the wrong size is refused at 20. The size alone
  // gives 80, so a 102,400-byte ".img" is still claimed.
  if (named && input.size == H8D_IMAGE_BYTES) return Claim{{size_line, extension_line}, 100};
  if (named)
    return ClaimRefusal{{extension_line},
                        format_text("expected {} bytes, found {}", H8D_IMAGE_BYTES, input.size),
                        ErrorCategory::InvalidImage,
                        20};
  if (input.size == H8D_IMAGE_BYTES) return Claim{{size_line}, 80};
  return NoClaim{};
}

const FormatDescriptor& H8dAdapter::descriptor() const { return kH8dDescriptor; }

Result<std::vector<FilesystemFinding>> H8dAdapter::identify(ProbeSource& source, std::vector<std::string>& lines) const {
  // Uses the fixed image length rather than source.len().
  return find_whole_content_filesystem(source, H8D_IMAGE_BYTES, lines);
}

Result<std::unique_ptr<DiskImage>> H8dAdapter::open(std::unique_ptr<HostDevice> device,
                                                    const std::optional<std::string>&) const {
  // Open does not recheck the size; it takes the device as claimed.
  return std::unique_ptr<DiskImage>(std::make_unique<RawImage>(std::move(device)));
}

const H8dAdapter& h8d_adapter() {
  static const H8dAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
