// The Heath Disk Operating System volume: its label, directory chain and group chains, read
// whole into memory once and answered as a flat, read-only namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint64_t HDOS_EXTENT_LIMIT = 8388608;
inline constexpr std::uint32_t HDOS_DIRECTORY_BLOCK_LIMIT = 64;
inline constexpr std::uint32_t HDOS_SECTOR_BYTES = 256;
inline constexpr std::uint32_t HDOS_LABEL_SECTOR = 9;
inline constexpr std::uint32_t HDOS_DIRECTORY_BLOCK_BYTES = 512;
inline constexpr std::uint32_t HDOS_ENTRIES_PER_BLOCK = 22;
inline constexpr std::uint32_t HDOS_ENTRY_BYTES = 23;

struct HdosLabel {
  std::uint16_t directory_sector = 0;  // 0: the directory is empty
  std::uint16_t grt_sector = 0;
  std::uint16_t volume_sectors = 0;  // after the early-release substitution
  std::uint8_t sectors_per_group = 0;
  std::uint8_t version = 0;

  std::uint32_t groups() const { return volume_sectors / sectors_per_group; }
};

struct HdosFile {
  std::string name;
  std::string extension;
  std::uint32_t size_sectors = 0;
  std::uint16_t modified_date = 0;  // as stored
  std::uint8_t flags = 0;           // as stored

  std::string display_name() const;
  std::string debug_form() const;
};

// The version bytes of early releases, whose labels may leave the volume and sector sizes unwritten.
bool hdos_early_release_version(std::uint8_t version);

// Validates the label sector of `image` (of which `length` bytes are the volume).
Result<HdosLabel> hdos_label(std::span<const std::uint8_t> image, std::uint64_t length);

// A NUL-padded field up to its first NUL, each byte the character of the same code.
std::string cstr_name(std::span<const std::uint8_t> bytes);

// "05-Jan-79", or "No-Date" for a date that is absent or names no day of a month.
std::string hdos_date_text(std::uint16_t stored);
// The letters S, L, W, C of the set flag bits, in that order.
std::string hdos_flag_letters(std::uint8_t flags);

Entry hdos_entry_facts(const HdosFile& file);

class HdosCatalog final : public NamespaceCatalog {
 public:
  HdosCatalog(std::vector<std::uint8_t> image, std::vector<HdosFile> files)
      : image_(std::move(image)), files_(std::move(files)) {}

  std::string debug_form() const override;
  std::string kind() const override { return "hdos"; }
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override { return std::optional<VolumeLabel>(); }
  Result<std::vector<std::string>> evidence() override;

  const std::vector<HdosFile>& files() const { return files_; }

 private:
  std::vector<std::uint8_t> image_;
  std::vector<HdosFile> files_;
};

// Reads the whole device, validates the label, walks the directory and every file's group chain.
Result<std::unique_ptr<HdosCatalog>> hdos_open(Device& device);

}  // namespace kolvatine
