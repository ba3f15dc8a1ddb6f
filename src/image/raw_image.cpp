/*
 * Holds the raw format's descriptor and its adapter, which opens any device as a raw image without
 * examining it.
 */
#include "image/raw_image.hpp"

#include <array>

namespace kolvatine {

namespace {


const FormatDescriptor kRawDescriptor{
    std::nullopt, "raw", "Raw disk image", "logical-block-512", true, true};

}  // namespace

const FormatDescriptor& RawAdapter::descriptor() const { return kRawDescriptor; }

Result<std::unique_ptr<DiskImage>> RawAdapter::open(std::unique_ptr<HostDevice> device,
                                                    const std::optional<std::string>&) const {
  // The name is ignored, and wrapping the device cannot fail.
  return std::unique_ptr<DiskImage>(std::make_unique<RawImage>(std::move(device)));
}

// Built once, on first call, and shared by every caller.
const RawAdapter& raw_adapter() {
  static const RawAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
