/*
 * Hints the kernel to begin writeback of a range, retrying interruptions and ignoring the answer.
 */
#include "os/writeback.hpp"

#include <fcntl.h>

#include "os/eintr.hpp"

namespace kolvatine::os {

void start_writeback(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  // An empty range makes no call.
  if (length == 0) return;
  (void)os_detail::retry_interrupted([&] {
    return ::sync_file_range(file.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                             SYNC_FILE_RANGE_WRITE);
  });
}

}  // namespace kolvatine::os
