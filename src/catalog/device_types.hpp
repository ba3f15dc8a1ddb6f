// The two-level catalog of the devices a medium's content may be recorded by:
// first the class, then the device type within it; beside it the archive receiver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/articles.hpp"
#include "common/error.hpp"

namespace kolvatine {

enum class DeviceClass : std::uint8_t { Floppy = 0, HardDrive = 1, Optical = 2 };

// Class then index; the receiver, where stored in the same two bytes, is class 255.
struct DeviceType {
  std::uint8_t device_class = 0;
  std::uint8_t index = 0;

  constexpr DeviceClass klass() const { return static_cast<DeviceClass>(device_class); }
  constexpr bool operator==(const DeviceType&) const = default;
};

inline constexpr std::uint8_t kReceiverClass = 255;

// A device type, or std::nullopt for the archive receiver.
using AttachableDevice = std::optional<DeviceType>;

// The partition scheme a hard drive lays its content out under.
enum class DeviceScheme : std::uint8_t { Mbr = 0, Gpt = 1 };

struct DeviceTypeRecord {
  DeviceType type;
  std::string_view id;
  std::string_view name;
  std::string_view provenance;
  const Article* article;
  std::string_view slot_prefix;
  // The drive profile claimed as the recording path; floppy rows only.
  std::optional<std::string_view> flux_path;
  // Hard-drive rows only.
  std::optional<DeviceScheme> scheme;
  bool block_addressed;
};

namespace device_types {
inline constexpr DeviceType c1541{0, 0};
inline constexpr DeviceType h17{0, 1};
inline constexpr DeviceType h37{0, 2};
inline constexpr DeviceType h37_dd48{0, 3};
inline constexpr DeviceType h37_dd{0, 4};
inline constexpr DeviceType pc_35_hd{0, 5};
inline constexpr DeviceType pc_525_hd{0, 6};
inline constexpr DeviceType sector_floppy{0, 7};
inline constexpr DeviceType mbr_sector_hd{1, 0};
inline constexpr DeviceType mbr_block_hd{1, 1};
inline constexpr DeviceType gpt_hd{1, 2};
inline constexpr DeviceType cdrom{2, 0};
}  // namespace device_types

inline constexpr std::string_view kReceiverSpelling = "archive";
inline constexpr std::string_view kReceiverName = "archive receiver";
inline constexpr std::string_view kReceiverSlotPrefix = "arc";

// Every device type, in catalog order (floppies, hard drives, the CD-ROM drive).
std::span<const DeviceTypeRecord> device_type_records();

// The row of a device type, or nullptr for a class and index the catalog does not hold.
// The optical class has one row, which every optical index finds.
const DeviceTypeRecord* find_device_type_record(DeviceType type);

// "floppy", "hard-drive" or "optical".
std::string_view device_class_spelling(DeviceClass klass);
// "mbr" or "gpt".
std::string_view device_scheme_spelling(DeviceScheme scheme);

// Exact, case-sensitive match of the whole text against the twelve spellings.
Result<DeviceType> parse_device_type(std::string_view text);
// "archive" is the receiver; any other text is a device type or that parse's refusal.
Result<AttachableDevice> parse_attachable_device(std::string_view text);

std::string_view device_type_spelling(AttachableDevice device);
std::string_view device_type_name(AttachableDevice device);
std::string_view device_bay_prefix(AttachableDevice device);
// The spelling of the article the device type is served.
std::string_view device_article(DeviceType device);
// "sector" or "block".
std::string_view device_addressing(DeviceType device);

// The twelve device types in catalog order, then the receiver.
std::vector<AttachableDevice> device_slot_rows();

// "{name} ({id}) recordings, on {article name}", or the receiver's own words.
std::string describe_device_type(AttachableDevice device);

// Every device type, in catalog order, served the article with this spelling.
std::vector<DeviceType> accepting_devices(const Article& article);

std::vector<std::string_view> device_type_spellings(std::span<const DeviceType> types);
// The spellings joined by a separator (", " or " and ").
std::string join_device_type_spellings(std::span<const DeviceType> types, std::string_view separator);

}  // namespace kolvatine
