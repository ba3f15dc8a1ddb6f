// The Commodore 1541 filesystem (CBM DOS), read through a recording's sector layer: the
// block-availability map at track 18 sector 0, the directory chained from it, and each file's
// chain of 254-byte blocks. A flat, read-only namespace that reads every block it needs afresh.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/namespace_catalog.hpp"
#include "filesystem/sector_source.hpp"
#include "common/error.hpp"

namespace kolvatine {

// A chain, or the directory, longer than this is refused: it is every block of the largest disk.
inline constexpr std::uint32_t CBMDOS_CHAIN_LIMIT = 735;
inline constexpr std::uint32_t CBMDOS_BLOCK_DATA_BYTES = 254;
inline constexpr std::uint32_t CBMDOS_SECTOR_BYTES = 256;
inline constexpr std::uint8_t CBMDOS_BAM_TRACK = 18;
inline constexpr std::uint8_t CBMDOS_BAM_SECTOR = 0;
inline constexpr std::uint8_t CBMDOS_VERSION_BYTE = 0x41;

struct CbmBlock {
  std::uint8_t track = 0;
  std::uint8_t sector = 0;
  bool operator==(const CbmBlock&) const = default;
};

struct Bam {
  std::string disk_name;
  CbmBlock directory_start;
  std::string debug_form() const;
};

// One occupied directory slot, in directory order.
struct CbmDosDirectoryEntry {
  std::string name;
  CbmBlock directory_block;
  std::uint8_t slot = 0;  // 0 to 7 within the block
  std::array<std::uint8_t, 16> name_bytes{};
  std::uint8_t file_type = 0;  // the type nibble, every value above 4 folded to 5
  std::uint8_t type_nibble = 0;
  CbmBlock first_block;
  CbmBlock side_sector;
  std::uint16_t size_blocks = 0;
  bool locked = false;
  bool closed = false;
  std::uint8_t type_byte = 0;
  std::uint8_t record_length = 0;
};

struct CbmFileChain {
  std::vector<std::uint8_t> bytes;
  std::uint32_t blocks = 0;
};

// PETSCII to text up to the first 0xA0: 0x20-0x5F as themselves, 0xC1-0xDA as a-z, others U+FFFD.
std::string petscii_name(std::span<const std::uint8_t> bytes);
// Two lowercase hexadecimal digits per byte, joined by single spaces.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

Result<std::vector<CbmDosDirectoryEntry>> cbmdos_directory_chain(const SectorSource& source, CbmBlock start);
Result<CbmFileChain> cbmdos_file_chain(const SectorSource& source, CbmBlock first);
// Walks the entry's own chain to size it; a chain that does not walk sizes it by its recorded blocks.
Entry cbmdos_entry_facts(const SectorSource& source, const CbmDosDirectoryEntry& entry);

class CbmDosCatalog final : public NamespaceCatalog {
 public:
  CbmDosCatalog(std::shared_ptr<const SectorSource> source, Bam bam, std::array<std::uint8_t, 16> disk_name_bytes,
                std::array<std::uint8_t, 2> disk_id, std::array<std::uint8_t, 2> dos_type, std::uint8_t version)
      : source_(std::move(source)),
        bam_(std::move(bam)),
        disk_name_bytes_(disk_name_bytes),
        disk_id_(disk_id),
        dos_type_(dos_type),
        version_(version) {}

  std::string debug_form() const override;
  std::string kind() const override { return "cbmdos"; }
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override;
  Result<std::vector<std::string>> evidence() override;

  const Bam& bam() const { return bam_; }
  // The first entry whose decoded name equals the path, ignoring ASCII case.
  Result<std::optional<CbmDosDirectoryEntry>> find(std::string_view path);

 private:
  std::shared_ptr<const SectorSource> source_;
  Bam bam_;
  std::array<std::uint8_t, 16> disk_name_bytes_;
  std::array<std::uint8_t, 2> disk_id_;
  std::array<std::uint8_t, 2> dos_type_;
  std::uint8_t version_;
};

// The declared open: reads and checks the block-availability map.
Result<std::unique_ptr<CbmDosCatalog>> cbmdos_open(std::shared_ptr<const SectorSource> source);

}  // namespace kolvatine
