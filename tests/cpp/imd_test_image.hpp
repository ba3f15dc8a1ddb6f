// ImageDisk artifacts built from the published container layout, for the reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct ImdSectorSpec {
  std::uint8_t id = 1;
  std::uint8_t type = 1;               // 0 to 8 (and past, for refusals)
  std::vector<std::uint8_t> data;      // odd types: the sector's bytes
  std::uint8_t fill = 0;               // even non-zero types: the repeated byte
};

struct ImdTrackSpec {
  std::uint8_t mode = 5;
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t size_code = 2;
  std::vector<ImdSectorSpec> sectors;  // in storage order
  bool cylinder_map = false;
  bool head_map = false;
  // When set, written in place of the maps a consistent track would carry.
  std::vector<std::uint8_t> cylinder_map_bytes;
  std::vector<std::uint8_t> head_map_bytes;
};

inline std::vector<std::uint8_t> encode_imd_track(const ImdTrackSpec& t) {
  std::vector<std::uint8_t> out;
  const std::size_t n = t.sectors.size();
  out.push_back(t.mode);
  out.push_back(t.cylinder);
  out.push_back(static_cast<std::uint8_t>(t.head | (t.cylinder_map ? 0x80 : 0) | (t.head_map ? 0x40 : 0)));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(t.size_code);
  for (const ImdSectorSpec& s : t.sectors) out.push_back(s.id);
  if (t.cylinder_map) {
    if (!t.cylinder_map_bytes.empty()) out.insert(out.end(), t.cylinder_map_bytes.begin(), t.cylinder_map_bytes.end());
    else out.insert(out.end(), n, t.cylinder);
  }
  if (t.head_map) {
    if (!t.head_map_bytes.empty()) out.insert(out.end(), t.head_map_bytes.begin(), t.head_map_bytes.end());
    else out.insert(out.end(), n, t.head);
  }
  for (const ImdSectorSpec& s : t.sectors) {
    out.push_back(s.type);
    if (s.type == 0 || s.type > 8) continue;
    if (s.type % 2 == 1) out.insert(out.end(), s.data.begin(), s.data.end());
    else out.push_back(s.fill);
  }
  return out;
}

inline std::vector<std::uint8_t> build_imd(const std::string& header, const std::vector<ImdTrackSpec>& tracks) {
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.push_back(0x1A);
  for (const ImdTrackSpec& t : tracks) {
    const std::vector<std::uint8_t> bytes = encode_imd_track(t);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A sector as ImageDisk would store it: one repeated byte when it is uniform, else literally;
// `kind` 0 normal, 1 deleted, 2 data error, 3 both (the odd literal types 1, 3, 5, 7).
inline ImdSectorSpec stored_sector(std::uint8_t id, const std::vector<std::uint8_t>& bytes, int kind = 0) {
  const std::uint8_t literal = static_cast<std::uint8_t>(1 + 2 * kind);
  bool uniform = true;
  for (std::uint8_t b : bytes) uniform = uniform && b == bytes.front();
  if (uniform) return ImdSectorSpec{id, static_cast<std::uint8_t>(literal + 1), {}, bytes.front()};
  return ImdSectorSpec{id, literal, bytes, 0};
}

}  // namespace kvtest
