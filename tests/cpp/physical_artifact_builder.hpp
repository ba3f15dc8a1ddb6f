// A test-side writer of physical-disk artifacts, written from the file's published layout alone:
// every field can be stated freely (claimed counts, raw state bytes, zigzag numerators), so a
// test can make each fault the reader must refuse. The zlib wrapping uses stored blocks and an
// Adler-32 of its own, so nothing here goes through the library's codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

inline void put_leb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// A point as the file spells it: the angle delta, the state byte (stated when present) and the
// widths (present when given).
struct ArtPoint {
  std::uint64_t delta = 0;
  std::optional<std::uint8_t> state;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> widths;
};

struct ArtOrbit {
  std::uint64_t radius = 0;
  std::vector<ArtPoint> points;
  std::optional<std::uint64_t> claimed_points;  // the stated count, when not the true one
};

struct ArtBlock {
  std::uint64_t surface = 0;
  std::vector<ArtOrbit> orbits;
  std::optional<std::uint64_t> claimed_orbits;
};

// A hole as four raw integers: zigzag centre numerator, centre denominator, zigzag extent
// numerator, extent denominator.
struct ArtHole {
  std::uint64_t centre_zigzag = 0, centre_denominator = 1, extent_zigzag = 2, extent_denominator = 1;
};

struct ArtDisk {
  std::uint8_t form_factor = 1;
  std::vector<ArtHole> holes;
  std::vector<ArtBlock> blocks;
  std::optional<std::uint64_t> claimed_surfaces;
  std::vector<std::uint8_t> trailing;
};

inline std::vector<std::uint8_t> artifact_payload(const ArtDisk& disk) {
  std::vector<std::uint8_t> out;
  out.push_back(disk.form_factor);
  put_leb(out, disk.holes.size());
  for (const ArtHole& hole : disk.holes) {
    put_leb(out, hole.centre_zigzag);
    put_leb(out, hole.centre_denominator);
    put_leb(out, hole.extent_zigzag);
    put_leb(out, hole.extent_denominator);
  }
  put_leb(out, disk.claimed_surfaces.value_or(disk.blocks.size()));
  for (const ArtBlock& block : disk.blocks) {
    put_leb(out, block.surface);
    put_leb(out, block.claimed_orbits.value_or(block.orbits.size()));
    for (const ArtOrbit& orbit : block.orbits) {
      put_leb(out, orbit.radius);
      put_leb(out, orbit.claimed_points.value_or(orbit.points.size()));
      for (const ArtPoint& point : orbit.points) {
        put_leb(out, point.delta << 2 | (point.widths ? 2 : 0) | (point.state ? 1 : 0));
        if (point.state) out.push_back(*point.state);
        if (point.widths) {
          put_leb(out, point.widths->first);
          put_leb(out, point.widths->second);
        }
      }
    }
  }
  out.insert(out.end(), disk.trailing.begin(), disk.trailing.end());
  return out;
}

inline std::uint32_t test_adler32(const std::vector<std::uint8_t>& data) {
  std::uint64_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return static_cast<std::uint32_t>(b << 16 | a);
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A zlib stream of stored blocks.
inline std::vector<std::uint8_t> stored_zlib(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    out.push_back(at + n == data.size() ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  } while (at < data.size());
  put_be32(out, test_adler32(data));
  return out;
}

inline std::vector<std::uint8_t> artifact_header(std::uint8_t sentinel = 0x1A, std::uint8_t version = 1) {
  const std::string magic = "KOLVATINE_PHYSICAL_DISK";
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  out.push_back(sentinel);
  out.push_back(version);
  return out;
}

inline std::vector<std::uint8_t> artifact_file(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out = artifact_header();
  const std::vector<std::uint8_t> stream = stored_zlib(payload);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

inline std::vector<std::uint8_t> artifact_file(const ArtDisk& disk) { return artifact_file(artifact_payload(disk)); }

// A coherent point of the given sense stated with widths: what an orbit must open with.
inline ArtPoint opening_point(std::uint64_t delta, std::uint8_t state = 0) {
  return {delta, state, std::pair<std::uint64_t, std::uint64_t>{60, 80}};
}

}  // namespace kvtest
