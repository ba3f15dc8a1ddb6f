#include "image/format_descriptor.hpp"

#include <array>

#include <fmt/format.h>

namespace kolvatine {

namespace {

constexpr std::array<std::string_view, 2> kQcow2Extensions = {"qcow2", "qcow"};
constexpr std::array<std::string_view, 1> kVdiExtensions = {"vdi"};
constexpr std::array<std::string_view, 1> kImdExtensions = {"imd"};
constexpr std::array<std::string_view, 2> kHardDriveTypes = {"mbr-sector-hd", "mbr-block-hd"};
constexpr std::array<std::string_view, 2> kImdDeviceTypes = {"h37", "sector-floppy"};

const FormatDescriptor kQcow2{std::nullopt,      "qcow2",         "QEMU copy-on-write disk image", kQcow2Extensions,
                              "logical-block-512", kHardDriveTypes, true,                            true};
const FormatDescriptor kVdi{std::nullopt,      "vdi",           "VirtualBox disk image", kVdiExtensions,
                            "logical-block-512", kHardDriveTypes, true,                    true};
const FormatDescriptor kImd{std::nullopt,       "imd",           "ImageDisk sector image", kImdExtensions,
                            "flexible-5.25-soft", kImdDeviceTypes, false,                    false};

}  // namespace

const FormatDescriptor& qcow2_descriptor() { return kQcow2; }
const FormatDescriptor& vdi_descriptor() { return kVdi; }
const FormatDescriptor& imd_descriptor() { return kImd; }

std::string debug_disk_descriptor(const DiskDescriptor& d) {
  return fmt::format("DiskDescriptor {{ sector_size: {}, cylinders: {}, sides: {}, sectors_per_track: {} }}",
                     d.sector_size, d.cylinders, d.sides, d.sectors_per_track);
}

std::string debug_disk_descriptor(const std::optional<DiskDescriptor>& d) {
  if (!d) return "None";
  return "Some(" + debug_disk_descriptor(*d) + ")";
}

}  // namespace kolvatine
