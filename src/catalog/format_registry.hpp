// The format registry: every format a load may declare, keyed by its spelling, each row naming
// the loader that reads it; and the check that turns a load's format, device and block size
// arguments into a declaration before any byte is read. A new format is one row here (and its
// declaration's value below); its loader is whatever reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/device_types.hpp"
#include "common/error.hpp"
#include "flux/containers/container_load.hpp"
#include "image/format_descriptor.hpp"
#include "image/image_adapter.hpp"

namespace kolvatine {

inline constexpr std::size_t kFormatCount = 11;

// One value per registry row, each carrying the device its declaration settled in the
// narrowest form the format allows.
namespace format {
struct Raw {
  DeviceType device;
  std::uint64_t block_bytes = 0;
  static constexpr std::string_view spelling = "raw";
  bool operator==(const Raw&) const = default;
};
struct Qcow2 {
  std::uint8_t hard_drive = 0;
  static constexpr std::string_view spelling = "qcow2";
  bool operator==(const Qcow2&) const = default;
};
struct Vdi {
  std::uint8_t hard_drive = 0;
  static constexpr std::string_view spelling = "vdi";
  bool operator==(const Vdi&) const = default;
};
struct H8d {
  static constexpr std::string_view spelling = "h8d";
  bool operator==(const H8d&) const = default;
};
struct Imd {
  std::uint8_t floppy = 0;
  static constexpr std::string_view spelling = "imd";
  bool operator==(const Imd&) const = default;
};
struct Zip {
  static constexpr std::string_view spelling = "zip";
  bool operator==(const Zip&) const = default;
};
struct SevenZip {
  static constexpr std::string_view spelling = "7z";
  bool operator==(const SevenZip&) const = default;
};
struct Kryoflux {
  std::uint8_t floppy = 0;
  static constexpr std::string_view spelling = "kryoflux";
  bool operator==(const Kryoflux&) const = default;
};
struct Mfi {
  std::uint8_t floppy = 0;
  static constexpr std::string_view spelling = "mfi";
  bool operator==(const Mfi&) const = default;
};
struct HxcMfm {
  std::uint8_t floppy = 0;
  static constexpr std::string_view spelling = "hxc-mfm";
  bool operator==(const HxcMfm&) const = default;
};
struct P64 {
  static constexpr std::string_view spelling = "p64";
  bool operator==(const P64&) const = default;
};
}  // namespace format

// The variants stand in registry order.
using Format = std::variant<format::Raw, format::Qcow2, format::Vdi, format::H8d, format::Imd, format::Zip,
                            format::SevenZip, format::Kryoflux, format::Mfi, format::HxcMfm, format::P64>;

struct FormatDeclaration {
  Format format;

  // The declared block size; raw only.
  std::optional<std::uint64_t> block_bytes() const;
  bool operator==(const FormatDeclaration&) const = default;
};

// What reads a format's artifact: the image adapter of a sector-image format, the loader of a
// flux container, or the archive reader the row's spelling names in the archive catalog; a row
// naming none is a format this build declares and does not read yet.
struct NoLoader {};
struct ImageLoader {
  const ImageAdapter& (*adapter)();
};
struct FluxContainerLoader {
  FluxContainerLoadOp load;
  // What the loader does with the declared device's profile, as the refusal of a device type
  // that claims no flux path words it: "a {} claims no flux path, so no profile can {} against it".
  std::string_view profile_use;
};
// The loader of a format that reads one disk spread over a declared collection of members.
struct FluxCollectionLoader {
  FluxCollectionLoadOp load;
  // As FluxContainerLoader's.
  std::string_view profile_use;
};
struct ArchiveLoader {};
using FormatLoader = std::variant<NoLoader, ImageLoader, FluxContainerLoader, ArchiveLoader, FluxCollectionLoader>;

struct FormatRegistryRow {
  std::string_view spelling;
  std::string_view name;
  // The device types the format records, in order; may be empty.
  std::span<const DeviceType> devices;
  // Set when the format records no addressable unit of its own.
  bool declares_block_size;
  // Set when the format reads one disk spread over many streams.
  bool takes_collection;
  // The row's place in the order recognition by content probes image adapters, from 1; 0 for
  // a format never probed (raw is the fallback; ImageDisk is opened only when declared). The
  // order decides the order of an ambiguity's evidence.
  std::uint8_t probe_order;
  FormatLoader loader;
  // The declaration's value from the device settled so far and the declared block size, in
  // the narrowest form the format allows.
  Result<Format> (*declare)(const FormatRegistryRow& row, std::optional<DeviceType> device,
                            std::optional<std::uint64_t> block_bytes);
};


// The eleven rows, in registry order.
std::span<const FormatRegistryRow> format_registry();
// The row with exactly this spelling, or nullptr.
const FormatRegistryRow* find_format(std::string_view spelling);
// The row of a format value.
const FormatRegistryRow& format_row(const Format& format);
std::string_view format_spelling(const Format& format);
// The device type a format value records; none for zip and 7z.
std::optional<DeviceType> format_recorded_device(const Format& format);

// The shape of source a format reads, in the words a refusal shows it by.
std::string_view format_source_shape(const FormatRegistryRow& row);

// The image adapter that reads a format value's artifact; null where its loader is no image
// adapter.
const ImageAdapter* format_image_adapter(const Format& format);
// The image adapters recognition by content probes, in probe order.
std::span<const ImageAdapter* const> content_probed_adapters();
// The device types the format a descriptor describes records, in the registry's order.
std::vector<DeviceType> format_device_types(const FormatDescriptor& descriptor);

// Checks a load's declaration against the registry; nothing is opened or read.
Result<FormatDeclaration> declare_format(std::string_view spelling, std::optional<DeviceType> device,
                                         std::optional<std::uint64_t> block_bytes);
// The device a format value records must be on its row's list (zip and 7z always pass).
Status check_device_for_format(const Format& format);

}  // namespace kolvatine
