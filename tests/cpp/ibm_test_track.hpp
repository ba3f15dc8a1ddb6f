// Test-side IBM track encoder, written from the published System 34 (MFM) and System 3740
// (FM) track formats: gaps, sync runs, address marks with their missing clocks, id and data
// fields with their CRCs. It produces the cells a drive would clock off such a track.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

struct TestSector {
  std::uint8_t cylinder = 0, head = 0, sector = 1, size_code = 2;
  std::vector<std::uint8_t> data;  // written as given (its length is not forced to the code)
  bool deleted = false;
  bool bad_id_crc = false;
  bool bad_data_crc = false;
  bool no_data = false;
  // Gap bytes between the id field's check and the data field's sync zeros (12 in MFM, 6 in FM).
  std::size_t id_gap = 22;
  // A mark written as a plain byte, with the clocks any byte has: no field opens there.
  bool lost_id_mark = false;
  bool lost_data_mark = false;
};

class TrackCells {
 public:
  explicit TrackCells(bool mfm) : mfm_(mfm) {}
  // One byte with its lawful clocks.
  void byte(std::uint8_t value);
  void bytes(std::size_t count, std::uint8_t value) {
    for (std::size_t i = 0; i < count; ++i) byte(value);
  }
  // MFM: one A1 with its clock suppressed (cells 0x4489). FM: the mark byte under clock C7.
  void mark(std::uint8_t value);
  // Raw cells, most significant first.
  void raw(std::uint16_t pattern, int count = 16);
  std::vector<std::uint8_t>& cells() { return cells_; }

 private:
  bool mfm_;
  std::uint8_t last_data_ = 0;
  std::vector<std::uint8_t> cells_;
};

// The check of a field: CRC-16 (0x1021, from 0xFFFF) over the sync bytes (MFM), mark and body,
// computed bit by bit so it stands apart from the library's table.
std::uint16_t test_field_crc(bool mfm, std::uint8_t mark, const std::vector<std::uint8_t>& body);

// A whole track: gap, then per sector an id field, a gap, a data field and a gap; padded with
// gap bytes to `total_cells` when that is larger.
std::vector<std::uint8_t> encode_test_track(bool mfm, const std::vector<TestSector>& sectors,
                                            std::size_t total_cells = 0);

// Writes one sector's id and data fields onto `track`.
void encode_test_sector(TrackCells& track, bool mfm, const TestSector& sector);

}  // namespace kvtest
