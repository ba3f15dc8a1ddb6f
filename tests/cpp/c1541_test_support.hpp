// Fixtures for the 1541 tests, written from the published 1541 formats: d64 images made by
// cc1541, a GCR track encoder (sync, header block, gap, sync, data block, gap, as the drive
// writes a track), and a P64 writer with its range encoder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filesystem/sector_source.hpp"
#include "io/probe_source.hpp"

namespace kvtest {

inline constexpr std::size_t kD64Bytes = 174848;
inline constexpr std::uint32_t kD64Blocks = 683;

// Sectors on a track of a d64 (tracks 1 to 35).
std::uint32_t d64_sectors(std::uint32_t track);
std::size_t d64_offset(std::uint32_t track, std::uint32_t sector);
// The cell of a track's density zone in 16 MHz cycles, and the whole cells one 300 RPM rotation holds.
std::uint32_t d64_cell_cycles(std::uint32_t track);
std::uint32_t d64_track_cells(std::uint32_t track);

struct D64File {
  std::string name;                // as given to cc1541
  std::string type = "PRG";        // -T
  bool locked = false;             // -P
  std::vector<std::uint8_t> contents;
  bool link_only = false;          // -L: a directory entry naming no block
};

// A d64 made by cc1541 holding the files; `id` is given as cc1541's -i.
std::vector<std::uint8_t> make_d64(const std::filesystem::path& dir, const std::string& disk_name,
                                   const std::string& id, const std::vector<D64File>& files);

// A few files, one of them spanning many tracks.
std::vector<D64File> sample_files();

// Sector reads straight from a d64 image.
class D64SectorSource final : public kolvatine::SectorSource {
 public:
  explicit D64SectorSource(std::vector<std::uint8_t> image) : image_(std::move(image)) {}
  kolvatine::Result<std::vector<std::uint8_t>> read_sector(std::uint8_t track, std::uint8_t sector) const override;

 private:
  std::vector<std::uint8_t> image_;
};

// Sector reads from a map, for hand-made disks; an absent address is refused.
class MapSectorSource final : public kolvatine::SectorSource {
 public:
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::vector<std::uint8_t>> blocks;
  kolvatine::Result<std::vector<std::uint8_t>> read_sector(std::uint8_t track, std::uint8_t sector) const override;
};

// Bits of one value under the group code: each byte as two five-bit symbols, high nibble first.
void gcr_append_bytes(std::vector<std::uint8_t>& bits, const std::vector<std::uint8_t>& bytes);
void append_ones(std::vector<std::uint8_t>& bits, std::size_t count);
// Raw gap bytes (0x55, 01010101) appended as recorded, not group-coded.
void append_gap(std::vector<std::uint8_t>& bits, std::size_t bytes);

struct TrackLayout {
  std::size_t sync_bits = 40;
  std::size_t header_gap_bytes = 9;
};

// One track of a d64 as the drive records it: for each sector a sync, the header block (0x08,
// checksum, sector, track, second and first id byte, 0x0F, 0x0F), a gap, a sync, the data block
// (0x07, 256 bytes, checksum, 0x00, 0x00) and a gap, filling exactly the rotation's cells.
// `id` is the two disk id bytes as the BAM holds them.
std::vector<std::uint8_t> gcr_track_bits(const std::vector<std::uint8_t>& d64, std::uint32_t track,
                                         std::array<std::uint8_t, 2> id, const TrackLayout& layout = {});
// Where sector `sector`'s data block starts in gcr_track_bits (the first bit of its 0x07).
std::size_t gcr_data_block_bit(std::uint32_t track, std::uint32_t sector, const TrackLayout& layout = {});
std::size_t gcr_header_block_bit(std::uint32_t track, std::uint32_t sector, const TrackLayout& layout = {});
// The track as a capture beginning `seam` bits in would hold it.
std::vector<std::uint8_t> rotate_bits(const std::vector<std::uint8_t>& bits, std::size_t seam);

// ---- P64 ----

// A probe source over bytes in memory.
class BytesProbe final : public kolvatine::ProbeSource {
 public:
  explicit BytesProbe(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  kolvatine::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A pulse as the stream codes it: the distance from the previous pulse and the stored strength.
struct P64CodedPulse {
  std::uint32_t delta = 0;
  std::uint32_t strength = 0;
};

// Pulses at cycles (strictly increasing) into coded pulses.
std::vector<P64CodedPulse> p64_deltas(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cycles_strengths);

// The range-coded stream of the pulses followed by the end marker.
std::vector<std::uint8_t> p64_encode_pulses(const std::vector<P64CodedPulse>& pulses);

struct P64TestChunk {
  std::array<std::uint8_t, 4> id = {'H', 'T', 'P', 0};
  std::vector<std::uint8_t> data;
  bool corrupt_crc = false;
  // A data size stated in place of the data's own.
  std::optional<std::uint32_t> stated_size;
};

// Chunk data of a half-track: pulse count, coded size, coded stream.
std::vector<std::uint8_t> p64_track_data(std::uint32_t pulse_count, const std::vector<std::uint8_t>& coded);
P64TestChunk p64_track_chunk(std::uint8_t index, const std::vector<P64CodedPulse>& pulses);

struct P64FileOptions {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  bool end_chunk = true;
  std::vector<std::uint8_t> after_end;  // bytes past the end chunk, counted in the stream
  std::int64_t stream_size_adjust = 0;
  bool corrupt_stream_crc = false;
};

std::vector<std::uint8_t> p64_file(const std::vector<P64TestChunk>& chunks, const P64FileOptions& options = {});

// A P64 of a d64's 35 tracks, each encoded by gcr_track_bits and turned by `transform` (the
// capture's seam, for one), at half-tracks 2, 4, ... 70.
std::vector<std::uint8_t> p64_of_d64(const std::vector<std::uint8_t>& d64,
                                     std::vector<std::uint8_t> (*transform)(std::uint32_t track,
                                                                            std::vector<std::uint8_t> bits) = nullptr);

// The strong pulses of one rotation of bits spread evenly round the 1541's circle: one pulse in
// the middle of each one cell.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pulses_of_bits(const std::vector<std::uint8_t>& bits);

}  // namespace kvtest
