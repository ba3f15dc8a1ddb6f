// The wall clock as a UTC calendar reading.
#pragma once

#include <cstdint>

namespace kolvatine::os {

struct UtcDateTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  bool operator==(const UtcDateTime&) const = default;
};

// Seconds since 1970-01-01 00:00:00 UTC as a calendar reading (proleptic Gregorian, no leap
// seconds); a negative count reads as the epoch itself.
UtcDateTime utc_from_unix_seconds(std::int64_t seconds);

// The wall clock now; a clock that cannot be read or reads before 1970 answers the epoch.
UtcDateTime utc_now();

}  // namespace kolvatine::os
