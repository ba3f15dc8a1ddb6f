/*
 * Holds the format catalog as a compile-time table of spellings, names, device lists and two
 * flags, and turns a load's spelling, optional device and optional block size into a
 * FormatDeclaration. declare_format finds the entry, settles the device, builds the Format
 * alternative chosen by the entry's position in the table, then checks the block size, a
 * single-device entry's device and, through check_device_for_format, the entry's device list. The
 * static_asserts tie variant index to table position, which both format_entry and the switch in
 * declare_format depend on.
 */
#include "catalog/formats.hpp"

#include <fmt/format.h>

namespace kolvatine {

namespace {

namespace dt = device_types;

// The device lists the entries' spans view; their order is the order refusals and several_types
// print.
constexpr std::array<DeviceType, 6> kRawDevices = {dt::mbr_sector_hd, dt::mbr_block_hd, dt::sector_floppy,
                                                   dt::pc_35_hd,      dt::pc_525_hd,    dt::cdrom};
constexpr std::array<DeviceType, 2> kHardDiskImageDevices = {dt::mbr_sector_hd, dt::mbr_block_hd};
constexpr std::array<DeviceType, 1> kH8dDevices = {dt::h17};
constexpr std::array<DeviceType, 2> kImdDevices = {dt::h37, dt::sector_floppy};
constexpr std::array<DeviceType, 1> kC1541Devices = {dt::c1541};
constexpr std::array<DeviceType, 4> kFloppyFluxDevices = {dt::h37, dt::h37_dd48, dt::h37_dd, dt::pc_35_hd};

// Fields: spelling, name, devices, declares_block_size, takes_collection. Position matters: it is
// both the Format variant index and the case number in declare_format's switch.
constexpr std::array<FormatCatalogEntry, kFormatCount> kFormats = {{
    {"raw", "Raw disk image", kRawDevices, true, false},
    {"qcow2", "QEMU copy-on-write disk image", kHardDiskImageDevices, false, false},
    {"vdi", "VirtualBox disk image", kHardDiskImageDevices, false, false},
    {"h8d", "Heathkit H8 H17 disk image", kH8dDevices, false, false},
    {"imd", "ImageDisk sector image", kImdDevices, false, false},
    {"zip", "ZIP archive", {}, false, false},
    {"7z", "7z archive", {}, false, false},
    {"kryoflux", "KryoFlux capture set", kC1541Devices, false, true},
    {"mfi", "MAME floppy image", kFloppyFluxDevices, false, false},
    {"hxc-mfm", "HxC Floppy Emulator MFM container", kFloppyFluxDevices, false, false},
    {"p64", "P64 flux image", kC1541Devices, false, false},
}};

// Compile-time recursion comparing alternative I's spelling with entry I's, so reordering either
// the variant or this table fails the build.
template <std::size_t I = 0>
constexpr bool variants_follow_catalog() {
  if constexpr (I == std::variant_size_v<Format>) {
    return true;
  } else {
    return std::variant_alternative_t<I, Format>::spelling == kFormats[I].spelling && variants_follow_catalog<I + 1>();
  }
}
static_assert(std::variant_size_v<Format> == kFormatCount);
static_assert(variants_follow_catalog(), "every variant has a catalog entry, in catalog order");

// Every refusal in this file is an Unsupported-category error built here.
Error unsupported(std::string reason) { return Error::io(ErrorCategory::Unsupported, std::move(reason)); }

std::string all_format_spellings() {
  std::string out;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i != 0) out += ", ";
    out += kFormats[i].spelling;
  }
  return out;
}

// The refusal when an entry lists several devices and the load named none; the separator only
// changes how the list reads.
Error several_types(const FormatCatalogEntry& row, std::string_view separator) {
  return unsupported(fmt::format("the {} records more than one device type, so a load declares which: it records {}",
                                 row.name, join_device_type_spellings(row.devices, separator)));
}

// The device a hard-disk image format carries, by its index in the hard-drive class.
Result<std::uint8_t> hard_drive_class_check(const FormatCatalogEntry& row, std::optional<DeviceType> device) {
  // An empty device here means the entry lists several and none was declared.
  if (!device) return fail(several_types(row, " and "));
  // No default: any class byte outside 0 to 2, such as the receiver's 255, falls past the switch
  // to the refusal.
  switch (device->klass()) {
    case DeviceClass::HardDrive: return device->index;
    case DeviceClass::Floppy:
    case DeviceClass::Optical: break;
  }
  return fail(unsupported(fmt::format("the {} records a hard drive, and '{}' is a {} device", row.name,
                                      device_type_spelling(*device), device_class_spelling(device->klass()))));
}

// The floppy mirror of the hard-drive check: it keeps only the index, so h37_dd {0,4} yields 4.
Result<std::uint8_t> floppy_class_check(const FormatCatalogEntry& row, std::optional<DeviceType> device) {
  if (!device) return fail(several_types(row, " and "));
  switch (device->klass()) {
    case DeviceClass::Floppy: return device->index;
    case DeviceClass::HardDrive:
    case DeviceClass::Optical: break;
  }
  return fail(unsupported(fmt::format("the {} records a floppy drive, and '{}' is a {} device", row.name,
                                      device_type_spelling(*device), device_class_spelling(device->klass()))));
}

// Floppies and hard drives match by class and index; the optical class by class alone.
bool same_recording_device(DeviceType a, DeviceType b) {
  // Example: cdrom {2,0} matches {2,3}; h37 {0,2} and h37_dd {0,4} do not match.
  if (a.device_class != b.device_class) return false;
  return a.klass() == DeviceClass::Optical || a.index == b.index;
}

}  // namespace

std::optional<std::uint64_t> FormatDeclaration::block_bytes() const {
  if (const auto* raw = std::get_if<format::Raw>(&format)) return raw->block_bytes;
  return std::nullopt;
}

std::span<const FormatCatalogEntry> format_catalog() { return kFormats; }

const FormatCatalogEntry* find_format(std::string_view spelling) {
  for (const FormatCatalogEntry& row : kFormats) {
    if (row.spelling == spelling) return &row;
  }
  return nullptr;
}

const FormatCatalogEntry& format_entry(const Format& format) { return kFormats[format.index()]; }

std::string_view format_spelling(const Format& format) { return format_entry(format).spelling; }

// Restores the class the hard-drive and floppy alternatives drop, gives h8d and p64 their only
// device, and leaves zip and 7z with none.
std::optional<DeviceType> format_recorded_device(const Format& format) {
  return std::visit(
      [](const auto& value) -> std::optional<DeviceType> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, format::Raw>) {
          return value.device;
        } else if constexpr (std::is_same_v<T, format::Qcow2> || std::is_same_v<T, format::Vdi>) {
          return DeviceType{static_cast<std::uint8_t>(DeviceClass::HardDrive), value.hard_drive};
        } else if constexpr (std::is_same_v<T, format::Imd> || std::is_same_v<T, format::Kryoflux> ||
                             std::is_same_v<T, format::Mfi> || std::is_same_v<T, format::HxcMfm>) {
          return DeviceType{static_cast<std::uint8_t>(DeviceClass::Floppy), value.floppy};
        } else if constexpr (std::is_same_v<T, format::H8d>) {
          return device_types::h17;
        } else if constexpr (std::is_same_v<T, format::P64>) {
          return device_types::c1541;
        } else {
          return std::nullopt;
        }
      },
      format);
}

std::string_view format_source_shape(const FormatCatalogEntry& entry) {
  if (entry.takes_collection) {
    return "a declared collection of sources \u2014 one disk spread over a stream per head per step position";
  }
  return "one artifact";
}

Result<FormatDeclaration> declare_format(std::string_view spelling, std::optional<DeviceType> device,
                                         std::optional<std::uint64_t> block_bytes) {
  const FormatCatalogEntry* found = find_format(spelling);
  if (!found) {
    return fail(unsupported(fmt::format("'{}' names no format this release loads; the declarations it claims are {}",
                                        spelling, all_format_spellings())));
  }
  const FormatCatalogEntry& row = *found;
  // The found entry's position in kFormats, which is the variant index the switch below builds.
  const std::size_t index = static_cast<std::size_t>(found - kFormats.data());

  std::optional<DeviceType> settled;
  // A single-device entry defaults to its device; a declared device is kept for the mismatch check
  // below. Example: p64 with none settles on c1541.
  if (row.devices.size() == 1) {
    settled = device.value_or(row.devices[0]);
  } else if (row.devices.empty() && device) {
    return fail(unsupported(fmt::format("the {} records no device at all \u2014 an archive was written by none \u2014 "
                                        "so a declaration naming one names a recording that never happened",
                                        row.name)));
  } else {
    settled = device;
  }

  Format value;
  // Case numbers follow catalog order; default stands for index 10, p64, the only remaining entry.
  switch (index) {
    case 0: {
      // Raw lists six devices, so it needs a declared one, and its block size is mandatory because
      // no other entry sets declares_block_size. Example: cdrom with 2048 yields Raw{{2,0},2048}.
      if (!settled) return fail(several_types(row, ", "));
      if (!block_bytes) {
        return fail(unsupported("a raw image records no addressable unit, so its declaration carries the block size"));
      }
      value = format::Raw{*settled, *block_bytes};
      break;
    }
    case 1: value = format::Qcow2{KV_TRY(hard_drive_class_check(row, settled))}; break;
    case 2: value = format::Vdi{KV_TRY(hard_drive_class_check(row, settled))}; break;
    // h8d, zip, 7z and p64 keep no device, so a wrong device on h8d or p64 is left to the
    // single-device check below.
    case 3: value = format::H8d{}; break;
    case 4: value = format::Imd{KV_TRY(floppy_class_check(row, settled))}; break;
    case 5: value = format::Zip{}; break;
    case 6: value = format::SevenZip{}; break;
    case 7: value = format::Kryoflux{KV_TRY(floppy_class_check(row, settled))}; break;
    case 8: value = format::Mfi{KV_TRY(floppy_class_check(row, settled))}; break;
    case 9: value = format::HxcMfm{KV_TRY(floppy_class_check(row, settled))}; break;
    default: value = format::P64{}; break;
  }

  // Runs after the switch, so a missing device or wrong class is reported before a stray block
  // size.
  if (block_bytes && !row.declares_block_size) {
    return fail(unsupported(fmt::format(
        "the {} records its own addressable unit, so a declared block size would be a second answer about one disk",
        row.name)));
  }

  // Example: h8d declared with c1541 {0,0} builds H8d{}, which records h17 and would pass the list
  // check; comparing settled with the listed {0,1} refuses it.
  if (row.devices.size() == 1 && settled && !same_recording_device(*settled, row.devices[0])) {
    const DeviceType listed = row.devices[0];
    return fail(unsupported(
        fmt::format("the {} records a {} ({}) and nothing else, so a declaration naming '{}' names a recording it "
                    "never made",
                    row.name, device_type_name(listed), device_type_spelling(listed), device_type_spelling(*settled))));
  }

  // Catches a right-class device that is off the list: vdi with gpt_hd builds Vdi{2}, and {1,2} is
  // not among {1,0} and {1,1}.
  KV_CHECK(check_device_for_format(value));
  return FormatDeclaration{value};
}

Status check_device_for_format(const Format& format) {
  const FormatCatalogEntry& row = format_entry(format);
  const std::optional<DeviceType> device = format_recorded_device(format);
  // Zip and 7z record no device and always pass.
  if (!device) return {};
  for (DeviceType listed : row.devices) {
    if (same_recording_device(*device, listed)) return {};
  }
  const std::string listed =
      row.devices.empty() ? std::string("no device at all") : join_device_type_spellings(row.devices, " and ");
  return fail(unsupported(fmt::format("no adapter in this release records a {} ({}) as a {}; the {} records {}",
                                      device_type_name(*device), device_type_spelling(*device), row.name,
                                      row.spelling, listed)));
}

}  // namespace kolvatine
