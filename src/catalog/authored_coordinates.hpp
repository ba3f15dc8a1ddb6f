// A recording's coordinates as an author states them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kolvatine {

struct AuthoredCoordinates {
  std::uint64_t sector_bytes = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;

  bool operator==(const AuthoredCoordinates&) const = default;
};

// "{cylinders} cylinders of {heads} heads at {sectors} sectors of {bytes} bytes".
std::string display_coordinates(const AuthoredCoordinates& coordinates);

// Cylinders x heads x sectors per track x sector bytes; none when it overflows 64 bits.
std::optional<std::uint64_t> coordinates_size(const AuthoredCoordinates& coordinates);

}  // namespace kolvatine
