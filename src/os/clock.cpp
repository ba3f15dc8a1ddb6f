#include "os/clock.hpp"

#include <time.h>

namespace kolvatine::os {

UtcDateTime utc_from_unix_seconds(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Days since the epoch to a civil date, counting in 400-year eras from 0000-03-01 so that the
  // leap day falls at the end of each counted year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  UtcDateTime t;
  t.year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t.month = static_cast<unsigned>(month);
  t.day = static_cast<unsigned>(day);
  t.hour = static_cast<unsigned>(of_day / 3600);
  t.minute = static_cast<unsigned>(of_day % 3600 / 60);
  t.second = static_cast<unsigned>(of_day % 60);
  return t;
}

UtcDateTime utc_now() {
  struct timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return UtcDateTime{};
  return utc_from_unix_seconds(static_cast<std::int64_t>(ts.tv_sec));
}

}  // namespace kolvatine::os
