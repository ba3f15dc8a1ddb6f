// The modification time and date a FAT directory entry records.
#pragma once

#include <cstdint>

#include "os/clock.hpp"

namespace kolvatine {

struct DosTimestamp {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool operator==(const DosTimestamp&) const = default;
};

// time = hour * 2048 + minute * 32 + second / 2; date = year field * 512 + month * 32 + day,
// the year field counting from 1980 and held to 0 before it and to 127 after 2107.
DosTimestamp dos_timestamp(const os::UtcDateTime& when);
DosTimestamp dos_timestamp_now();

}  // namespace kolvatine
