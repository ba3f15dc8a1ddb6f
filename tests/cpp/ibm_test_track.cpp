/*
 * Produces test tracks as a vector holding one bit cell per element. `TrackCells` appends each
 * byte as clock-then-data pairs and keeps the last data bit, because an MFM clock depends on it;
 * `mark` writes the clock-suppressed opener. `encode_test_sector` lays out an id field and an
 * optional data field, each as sync zeros, mark, body and a check from `test_field_crc`.
 * `encode_test_track` surrounds the sectors with gap bytes.
 */
#include "ibm_test_track.hpp"

namespace kvtest {

void TrackCells::raw(std::uint16_t pattern, int count) {
  // Writes the low `count` bits of `pattern`, highest first, and leaves `last_data_` for the
  // caller to set.
  for (int i = count - 1; i >= 0; --i) cells_.push_back((pattern >> i) & 1);
}

void TrackCells::byte(std::uint8_t value) {
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t bit = (value >> i) & 1;
    // FM clocks every bit; MFM clocks only between two zeroes.
    const std::uint8_t clock = mfm_ ? ((last_data_ == 0 && bit == 0) ? 1 : 0) : 1;
    cells_.push_back(clock);
    cells_.push_back(bit);
    last_data_ = bit;
  }
}

void TrackCells::mark(std::uint8_t value) {
  if (mfm_) {
    raw(0x4489);
    // 0x4489 ends in a data 1, so the next byte's first clock is 0.
    last_data_ = 1;
    return;
  }
  const std::uint8_t clock = 0xC7;
  for (int i = 7; i >= 0; --i) {
    cells_.push_back((clock >> i) & 1);
    cells_.push_back((value >> i) & 1);
  }
  last_data_ = value & 1;
}

std::uint16_t test_field_crc(bool mfm, std::uint8_t mark, const std::vector<std::uint8_t>& body) {
  std::uint16_t crc = 0xFFFF;
  auto feed = [&](std::uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      const bool top = ((crc >> 15) & 1) != ((b >> i) & 1);
      crc = static_cast<std::uint16_t>(crc << 1);
      if (top) crc ^= 0x1021;
    }
  };
  if (mfm) {
    // In MFM the check also covers the three A1 sync bytes before the mark.
    for (int i = 0; i < 3; ++i) feed(0xA1);
  }
  feed(mark);
  for (std::uint8_t b : body) feed(b);
  return crc;
}

void encode_test_sector(TrackCells& t, bool mfm, const TestSector& s) {
  const std::uint8_t gap = mfm ? 0x4E : 0xFF;
  const std::size_t sync = mfm ? 12 : 6;
  auto field = [&](std::uint8_t mark, const std::vector<std::uint8_t>& body, bool bad, bool lost) {
    t.bytes(sync, 0x00);
    if (mfm) {
      // A lost mark is written as a plain byte with ordinary clocks, so no field opens there.
      for (int i = 0; i < 3; ++i) lost ? t.byte(0xA1) : t.mark(0xA1);
      t.byte(mark);
    } else {
      lost ? t.byte(mark) : t.mark(mark);
    }
    for (std::uint8_t b : body) t.byte(b);
    std::uint16_t crc = test_field_crc(mfm, mark, body);
    if (bad) crc ^= 0x5A5A;
    t.byte(static_cast<std::uint8_t>(crc >> 8));
    t.byte(static_cast<std::uint8_t>(crc));
  };
  field(0xFE, {s.cylinder, s.head, s.sector, s.size_code}, s.bad_id_crc, s.lost_id_mark);
  t.bytes(s.id_gap, gap);
  if (!s.no_data) {
    field(s.deleted ? 0xF8 : 0xFB, s.data, s.bad_data_crc, s.lost_data_mark);
  }
  t.bytes(mfm ? 54 : 27, gap);
}

std::vector<std::uint8_t> encode_test_track(bool mfm, const std::vector<TestSector>& sectors, std::size_t total_cells) {
  TrackCells t(mfm);
  const std::uint8_t gap = mfm ? 0x4E : 0xFF;
  t.bytes(mfm ? 80 : 40, gap);
  // After the sectors, whole 16-cell gap bytes are added while one still fits under `total_cells`;
  // the default of 0 adds none.
  for (const TestSector& s : sectors) encode_test_sector(t, mfm, s);
  while (t.cells().size() + 16 <= total_cells) t.byte(gap);
  return std::move(t.cells());
}

}  // namespace kvtest
