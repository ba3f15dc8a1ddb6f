/*
 * Recognizes ImageDisk artifacts by signature and extension, and identifies filesystems over the
 * whole source. Open reads the entire artifact into memory within a fixed bound, parses it with
 * parse_imd, and hands the device and its decoded form to ImdImage.
 */
#include "image/imd_adapter.hpp"

#include <array>
#include <cstring>

#include "common/format_text.hpp"
#include "common/path.hpp"
#include "image/imd_image.hpp"
#include "image/imd_parse.hpp"
#include "image/recognition.hpp"

namespace kolvatine {

namespace {

const FormatDescriptor kImdDescriptor{
    std::nullopt, "imd", "ImageDisk sector image", "flexible-5.25-soft", false, false};

}  // namespace

ImageClaim imd_probe(const ProbeInput& input) {
  // A head shorter than 4 bytes counts as unsigned.
  const bool signed_head = input.head.size() >= 4 && std::memcmp(input.head.data(), "IMD ", 4) == 0;
  const bool named = lowercase_extension(input.name) == std::optional<std::string>("imd");
  const std::string signature_line = "matched the ImageDisk signature 'IMD '";
  const std::string extension_line = "matched file extension '.imd'";
  // Signature with name gives 100 and signature alone 90. The name without the signature is
  // refused at 20.
  if (signed_head && named) return Claim{{signature_line, extension_line}, 100};
  if (signed_head) return Claim{{signature_line}, 90};
  if (named)
    return ClaimRefusal{{extension_line},
                        "the artifact does not open with ImageDisk's own signature",
                        ErrorCategory::InvalidImage,
                        20};
  return NoClaim{};
}

const FormatDescriptor& ImdAdapter::descriptor() const { return kImdDescriptor; }

Result<std::vector<FilesystemFinding>> ImdAdapter::identify(ProbeSource& source, std::vector<std::string>& lines) const {
  // The finding spans the source's own length.
  return find_whole_content_filesystem(source, source.len(), lines);
}

Result<std::unique_ptr<DiskImage>> ImdAdapter::open(std::unique_ptr<HostDevice> device,
                                                    const std::optional<std::string>&) const {
  const std::uint64_t length = device->len();
  // The bound is checked before allocating, so an oversize artifact fails without a buffer being
  // made.
  if (length > IMD_MAX_ARTIFACT_BYTES)
    return fail(imd_error(ErrorCategory::Unsupported, format_text("this artifact is {} bytes and the ImageDisk reader "
                                                                  "is bounded to {}",
                                                                  length, IMD_MAX_ARTIFACT_BYTES)));
  std::vector<std::uint8_t> artifact(static_cast<std::size_t>(length));
  // A failed read ends the open and drops the device along with the refusal.
  KV_CHECK(device->read_at(0, artifact));
  ImdDecoded decoded = KV_TRY(parse_imd(artifact));
  // Empties the raw copy, so the image keeps only the decoded form.
  artifact = {};
  return std::unique_ptr<DiskImage>(std::make_unique<ImdImage>(std::move(device), std::move(decoded)));
}

const ImdAdapter& imd_adapter() {
  static const ImdAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
