#include "os/sparse.hpp"

#include <cerrno>
#include <limits>

#include <unistd.h>

#include "os/eintr.hpp"

namespace kolvatine::os {

bool range_is_hole(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return false;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  const off_t data = os_detail::retry_interrupted(
      [&] { return ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_DATA); });
  // ENXIO: no data at or after the offset, which lies below the end.
  if (data < 0) return errno == ENXIO;
  return static_cast<std::uint64_t>(data) - offset >= length;
}

}  // namespace kolvatine::os
