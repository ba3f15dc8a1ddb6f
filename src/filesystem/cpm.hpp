// A CP/M 2.2 volume read under a declared layout: put into logical record order, its directory
// decoded and its files assembled from their extents, answered as a flat, read-only namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/cpm_layout.hpp"
#include "filesystem/namespace_catalog.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint64_t CPM_EXTENT_LIMIT = 8388608;
inline constexpr std::uint32_t CPM_RECORD_BYTES = 128;
inline constexpr std::uint32_t CPM_RECORDS_PER_EXTENT = 128;
inline constexpr std::uint32_t CPM_ENTRY_BYTES = 32;

struct CpmFile {
  std::uint8_t user = 0;
  std::string name;  // "NAME.TYP", or "NAME" when the type is blank
  std::vector<std::uint32_t> blocks;
  std::uint32_t last_extent_records = 0;
  std::uint32_t extents = 0;  // directory entries
  bool read_only = false;
  bool system = false;
  bool archived = false;
  // The first extent number the directory leaves out below the file's last one. A file with a
  // missing extent cannot be read: every later byte would land at a wrong position.
  std::optional<std::uint32_t> missing_extent;
  // Extent numbers are taken in ascending order; the next one a gapless file has.
  std::uint32_t next_extent = 0;

  std::uint64_t records() const;
  std::uint64_t size_bytes() const { return records() * CPM_RECORD_BYTES; }
};

// Refuses a layout no CP/M 2.2 volume can have.
Status cpm_check_layout(const Dpb& dpb);

// Rebuilds `image` so that each track's sectors stand in logical order under the sector map.
std::vector<std::uint8_t> cpm_deskew(std::span<const std::uint8_t> image, const Dpb& dpb);

Entry cpm_entry_of(const CpmFile& file);

class CpmCatalog final : public NamespaceCatalog {
 public:
  CpmCatalog(std::vector<std::uint8_t> image, Dpb dpb, std::string declared_as, std::vector<CpmFile> files,
             std::vector<std::string> evidence)
      : image_(std::move(image)), dpb_(std::move(dpb)), declared_as_(std::move(declared_as)), files_(std::move(files)),
        evidence_(std::move(evidence)) {}

  std::string debug_form() const override;
  std::string kind() const override { return declared_as_; }
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override { return std::optional<VolumeLabel>(); }
  Result<std::vector<std::string>> evidence() override { return evidence_; }

  const std::vector<CpmFile>& files() const { return files_; }
  // The volume in logical record order.
  const std::vector<std::uint8_t>& image() const { return image_; }

 private:
  const CpmFile* find(std::string_view path) const;

  std::vector<std::uint8_t> image_;
  Dpb dpb_;
  std::string declared_as_;
  std::vector<CpmFile> files_;
  std::vector<std::string> evidence_;
};

Result<std::unique_ptr<CpmCatalog>> cpm_open_declared(const CpmLayout& layout, Device& device);

}  // namespace kolvatine
