#include "image/raw_image.hpp"

#include <array>

namespace kolvatine {

namespace {

constexpr std::array<std::string_view, 6> kRawDeviceTypes = {"mbr-sector-hd", "mbr-block-hd", "sector-floppy",
                                                             "pc-3.5-hd",     "pc-5.25-hd",   "cdrom"};

const FormatDescriptor kRawDescriptor{
    std::nullopt, "raw", "Raw disk image", "logical-block-512", kRawDeviceTypes, true, true};

}  // namespace

const FormatDescriptor& RawAdapter::descriptor() const { return kRawDescriptor; }

Result<std::unique_ptr<DiskImage>> RawAdapter::open(std::unique_ptr<HostDevice> device,
                                                    const std::optional<std::string>&) const {
  return std::unique_ptr<DiskImage>(std::make_unique<RawImage>(std::move(device)));
}

const RawAdapter& raw_adapter() {
  static const RawAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
