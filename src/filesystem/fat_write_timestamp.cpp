/*
 * Packs a UTC date and time into the two 16-bit words a FAT entry records; seconds are halved, so
 * 14:37:59 gives time 14*2048 + 37*32 + 29 = 29885.
 */
#include "filesystem/fat_write_timestamp.hpp"

#include <algorithm>

namespace kolvatine {

DosTimestamp dos_timestamp(const os::UtcDateTime& when) {
  const std::int64_t year_field = std::clamp<std::int64_t>(when.year - 1980, 0, 127);
  DosTimestamp ts;
  ts.time = static_cast<std::uint16_t>(when.hour * 2048 + when.minute * 32 + when.second / 2);
  ts.date = static_cast<std::uint16_t>(year_field * 512 + when.month * 32 + when.day);
  return ts;
}

DosTimestamp dos_timestamp_now() { return dos_timestamp(os::utc_now()); }

}  // namespace kolvatine
