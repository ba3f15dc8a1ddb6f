/*
 * Builds the registry of loadable formats as a compile-time table and turns a load's spelling,
 * optional device and optional block size into a FormatDeclaration. declare_format finds the row,
 * settles the device from the row's list, lets the row's declare function build the Format
 * variant, then checks the block size, a single-device row's device and, through
 * check_device_for_format, the row's whole device list. The Format variant's alternatives stand in
 * the same order as kFormats, which the static_asserts prove, so format_row maps a value to its
 * row by variant index. Loader lookups read the row's loader variant, and content_probed_adapters
 * builds its ordered list once.
 */
#include "catalog/format_registry.hpp"

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_capture_load.hpp"
#include "flux/containers/p64_container.hpp"
#include "image/h8d.hpp"
#include "image/imd_adapter.hpp"
#include "image/qcow2_image.hpp"
#include "image/raw_image.hpp"
#include "image/vdi_adapter.hpp"

namespace kolvatine {

namespace {

namespace dt = device_types;

// The device lists the rows' spans view; their order is the order refusals and format_device_types
// show them in.
constexpr std::array<DeviceType, 6> kRawDevices = {dt::mbr_sector_hd, dt::mbr_block_hd, dt::sector_floppy,
                                                   dt::pc_35_hd,      dt::pc_525_hd,    dt::cdrom};
constexpr std::array<DeviceType, 2> kHardDiskImageDevices = {dt::mbr_sector_hd, dt::mbr_block_hd};
constexpr std::array<DeviceType, 1> kH8dDevices = {dt::h17};
constexpr std::array<DeviceType, 2> kImdDevices = {dt::h37, dt::sector_floppy};
constexpr std::array<DeviceType, 1> kC1541Devices = {dt::c1541};
constexpr std::array<DeviceType, 4> kFloppyFluxDevices = {dt::h37, dt::h37_dd48, dt::h37_dd, dt::pc_35_hd};

// The refusal for a load that leaves the device open on a row listing several; the separator only
// changes how the list reads.
Error several_types(const FormatRegistryRow& row, std::string_view separator) {
  return unsupported_error(format_text("the {} records more than one device type, so a load declares which: it records {}",
                                 row.name, join_device_type_spellings(row.devices, separator)));
}

// The device a hard-disk image format carries, by its index in the hard-drive class.
Result<std::uint8_t> hard_drive_class_check(const FormatRegistryRow& row, std::optional<DeviceType> device) {
  // An unsettled device here means the row lists several devices and the load named none.
  if (!device) return fail(several_types(row, " and "));
  // Every enumerator is listed and there is no default, so a class byte outside 0 to 2, such as
  // the receiver's 255, falls past the switch to the refusal.
  switch (device->klass()) {
    case DeviceClass::HardDrive: return device->index;
    case DeviceClass::Floppy:
    case DeviceClass::Optical: break;
  }
  return fail(unsupported_error(format_text("the {} records a hard drive, and '{}' is a {} device", row.name,
                                      device_type_spelling(*device), device_class_spelling(device->klass()))));
}

// The floppy twin of hard_drive_class_check: it keeps only the device's index within the floppy
// class, so h37 {0,2} yields 2.
Result<std::uint8_t> floppy_class_check(const FormatRegistryRow& row, std::optional<DeviceType> device) {
  if (!device) return fail(several_types(row, " and "));
  switch (device->klass()) {
    case DeviceClass::Floppy: return device->index;
    case DeviceClass::HardDrive:
    case DeviceClass::Optical: break;
  }
  return fail(unsupported_error(format_text("the {} records a floppy drive, and '{}' is a {} device", row.name,
                                      device_type_spelling(*device), device_class_spelling(device->klass()))));
}

// Floppies and hard drives match by class and index; the optical class by class alone.
bool same_recording_device(DeviceType a, DeviceType b) {
  // Example: cdrom {2,0} matches an optical {2,3}, while h37 {0,2} and h37_dd {0,4} differ by
  // index and do not match.
  if (a.device_class != b.device_class) return false;
  return a.klass() == DeviceClass::Optical || a.index == b.index;
}

// The declarations' values, one shape per kind of device a format records.
Result<Format> declare_raw(const FormatRegistryRow& row, std::optional<DeviceType> settled,
                           std::optional<std::uint64_t> block_bytes) {
  // Raw lists six devices, so a missing device is refused here; the block size is required because
  // raw is the only row with declares_block_size set. Example: mbr_block_hd with 512 yields
  // Raw{{1,1},512}.
  if (!settled) return fail(several_types(row, ", "));
  if (!block_bytes)
    return fail(unsupported_error("a raw image records no addressable unit, so its declaration carries the block size"));
  return format::Raw{*settled, *block_bytes};
}

// The hard-drive image formats keep only the index; the block size argument is ignored here and
// refused later in declare_format.
template <class F>
Result<Format> declare_hard_drive(const FormatRegistryRow& row, std::optional<DeviceType> settled,
                                 std::optional<std::uint64_t>) {
  return F{KV_TRY(hard_drive_class_check(row, settled))};
}

template <class F>
Result<Format> declare_floppy(const FormatRegistryRow& row, std::optional<DeviceType> settled,
                              std::optional<std::uint64_t>) {
  return F{KV_TRY(floppy_class_check(row, settled))};
}

// For rows whose value carries no device (h8d, zip, 7z, p64); a wrong device on h8d or p64 is
// caught by declare_format's single-device check, not here.
template <class F>
Result<Format> declare_fixed(const FormatRegistryRow&, std::optional<DeviceType>, std::optional<std::uint64_t>) {
  return F{};
}

// Adapts each adapter accessor to the plain function-pointer signature ImageLoader holds,
// returning the adapter as an ImageAdapter reference.
template <const auto& (*Adapter)()>
const ImageAdapter& image_adapter() {
  return Adapter();
}

// Fields in order: spelling, name, devices, declares_block_size, takes_collection, probe_order,
// loader, declare. Row order must match the Format variant, since format_row indexes this array by
// variant index.
constexpr std::array<FormatRegistryRow, kFormatCount> kFormats = {{
    {"raw", "Raw disk image", kRawDevices, true, false, 0, ImageLoader{&image_adapter<raw_adapter>}, &declare_raw},
    {"qcow2", "QEMU copy-on-write disk image", kHardDiskImageDevices, false, false, 2,
     ImageLoader{&image_adapter<qcow2_adapter>}, &declare_hard_drive<format::Qcow2>},
    {"vdi", "VirtualBox disk image", kHardDiskImageDevices, false, false, 3, ImageLoader{&image_adapter<vdi_adapter>},
     &declare_hard_drive<format::Vdi>},
    {"h8d", "Heathkit H8 H17 disk image", kH8dDevices, false, false, 1, ImageLoader{&image_adapter<h8d_adapter>},
     &declare_fixed<format::H8d>},
    {"imd", "ImageDisk sector image", kImdDevices, false, false, 0, ImageLoader{&image_adapter<imd_adapter>},
     &declare_floppy<format::Imd>},
    {"zip", "ZIP archive", {}, false, false, 0, ArchiveLoader{}, &declare_fixed<format::Zip>},
    {"7z", "7z archive", {}, false, false, 0, ArchiveLoader{}, &declare_fixed<format::SevenZip>},
    {"kryoflux", "KryoFlux capture set", kC1541Devices, false, true, 0,
     FluxCollectionLoader{&load_kryoflux_capture, "check a capture"},
     &declare_floppy<format::Kryoflux>},
    {"mfi", "MAME floppy image", kFloppyFluxDevices, false, false, 0,
     FluxContainerLoader{&load_mfi_container, "read a MAME                  floppy image"},
     &declare_floppy<format::Mfi>},
    {"hxc-mfm", "HxC Floppy Emulator MFM container", kFloppyFluxDevices, false, false, 0,
     FluxContainerLoader{&load_hxc_mfm_container, "read an HxC MFM                  container"},
     &declare_floppy<format::HxcMfm>},
    {"p64", "P64 flux image", kC1541Devices, false, false, 0,
     FluxContainerLoader{&load_p64_container, "read a P64 flux image"}, &declare_fixed<format::P64>},
}};

// Recurses over the variant's alternatives at compile time, comparing alternative I's spelling
// with row I's, so reordering either side fails the build.
template <std::size_t I = 0>
constexpr bool variants_follow_registry() {
  if constexpr (I == std::variant_size_v<Format>) {
    return true;
  } else {
    return std::variant_alternative_t<I, Format>::spelling == kFormats[I].spelling && variants_follow_registry<I + 1>();
  }
}
static_assert(std::variant_size_v<Format> == kFormatCount);
static_assert(variants_follow_registry(), "every variant has a registry row, in registry order");

// Joins every spelling with ", " in registry order for the unknown-format refusal.
std::string all_format_spellings() {
  std::string out;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i != 0) out += ", ";
    out += kFormats[i].spelling;
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> FormatDeclaration::block_bytes() const {
  if (const auto* raw = std::get_if<format::Raw>(&format)) return raw->block_bytes;
  return std::nullopt;
}

std::span<const FormatRegistryRow> format_registry() { return kFormats; }

// Exact, case-sensitive comparison in registry order; the first row with the spelling wins.
const FormatRegistryRow* find_format(std::string_view spelling) {
  for (const FormatRegistryRow& row : kFormats) {
    if (row.spelling == spelling) return &row;
  }
  return nullptr;
}

const FormatRegistryRow& format_row(const Format& format) { return kFormats[format.index()]; }

std::string_view format_spelling(const Format& format) { return format_row(format).spelling; }

// Rebuilds a DeviceType from each value's stored form: hard-drive and floppy alternatives keep
// only the index, so the class is restored here; h8d and p64 have one fixed device, and zip and 7z
// reach the last branch.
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

std::string_view format_source_shape(const FormatRegistryRow& row) {
  if (row.takes_collection) {
    return "a declared collection of sources \u2014 one disk spread over a stream per head per step position";
  }
  return "one artifact";
}

Result<FormatDeclaration> declare_format(std::string_view spelling, std::optional<DeviceType> device,
                                         std::optional<std::uint64_t> block_bytes) {
  const FormatRegistryRow* found = find_format(spelling);
  if (!found) {
    return fail(unsupported_error(format_text("'{}' names no format this release loads; the declarations it claims are {}",
                                        spelling, all_format_spellings())));
  }
  const FormatRegistryRow& row = *found;

  std::optional<DeviceType> settled;
  // A single-device row supplies its device when none is declared; a declared one is kept so the
  // check below can refuse a mismatch. Example: kryoflux with no device settles on c1541 {0,0}.
  if (row.devices.size() == 1) {
    settled = device.value_or(row.devices[0]);
  } else if (row.devices.empty() && device) {
    return fail(unsupported_error(format_text("the {} records no device at all \u2014 an archive was written by none \u2014 "
                                        "so a declaration naming one names a recording that never happened",
                                        row.name)));
  } else {
    settled = device;
  }

  // The row's declare function runs before the block-size check, so its refusals (missing device,
  // wrong class, missing raw block size) are reported first.
  const Format value = KV_TRY(row.declare(row, settled, block_bytes));

  // Example: qcow2 with mbr_sector_hd and a block size of 512 builds Qcow2{0} and is then refused
  // here.
  if (block_bytes && !row.declares_block_size) {
    return fail(unsupported_error(format_text(
        "the {} records its own addressable unit, so a declared block size would be a second answer about one disk",
        row.name)));
  }

  // Needed because declare_fixed drops the device: h8d declared with c1541 builds H8d{}, which
  // records h17 and would pass the list check, so the settled {0,0} is compared with the listed
  // {0,1} here.
  if (row.devices.size() == 1 && settled && !same_recording_device(*settled, row.devices[0])) {
    const DeviceType listed = row.devices[0];
    return fail(unsupported_error(
        format_text("the {} records a {} ({}) and nothing else, so a declaration naming '{}' names a recording it "
                    "never made",
                    row.name, device_type_name(listed), device_type_spelling(listed), device_type_spelling(*settled))));
  }

  // The final check against the row's list; for example qcow2 with gpt_hd passes the class check
  // as Qcow2{2}, but {1,2} is not among {1,0} and {1,1}.
  KV_CHECK(check_device_for_format(value));
  return FormatDeclaration{value};
}

Status check_device_for_format(const Format& format) {
  const FormatRegistryRow& row = format_row(format);
  const std::optional<DeviceType> device = format_recorded_device(format);
  // Values recording no device (zip, 7z) pass without consulting the list.
  if (!device) return {};
  for (DeviceType listed : row.devices) {
    if (same_recording_device(*device, listed)) return {};
  }
  const std::string listed =
      row.devices.empty() ? std::string("no device at all") : join_device_type_spellings(row.devices, " and ");
  return fail(unsupported_error(format_text("no adapter in this release records a {} ({}) as a {}; the {} records {}",
                                      device_type_name(*device), device_type_spelling(*device), row.name,
                                      row.spelling, listed)));
}

// Only ImageLoader rows yield an adapter; flux, archive and no-loader rows give nullptr.
const ImageAdapter* format_image_adapter(const Format& format) {
  if (const auto* image = std::get_if<ImageLoader>(&format_row(format).loader)) return &image->adapter();
  return nullptr;
}

std::span<const ImageAdapter* const> content_probed_adapters() {
  // Built once, on the first call, as a function-local static: rows with a nonzero probe_order and
  // an image loader, sorted ascending, which from this table gives h8d (1), qcow2 (2), vdi (3).
  static const std::vector<const ImageAdapter*> probed = [] {
    std::vector<const FormatRegistryRow*> rows;
    for (const FormatRegistryRow& row : kFormats)
      if (row.probe_order != 0 && std::holds_alternative<ImageLoader>(row.loader)) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->probe_order < b->probe_order; });
    std::vector<const ImageAdapter*> adapters;
    for (const FormatRegistryRow* row : rows) adapters.push_back(&std::get<ImageLoader>(row->loader).adapter());
    return adapters;
  }();
  return probed;
}

// An id matching no row gives an empty list rather than an error.
std::vector<DeviceType> format_device_types(const FormatDescriptor& descriptor) {
  const FormatRegistryRow* row = find_format(descriptor.id);
  if (!row) return {};
  return std::vector<DeviceType>(row->devices.begin(), row->devices.end());
}

}  // namespace kolvatine
