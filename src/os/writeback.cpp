#include "os/writeback.hpp"

#include <fcntl.h>

#include "os/eintr.hpp"

namespace kolvatine::os {

namespace {

void sync_range(const FileHandle& file, std::uint64_t offset, std::uint64_t length, unsigned flags) {
  if (length == 0) return;
  (void)os_detail::retry_interrupted(
      [&] { return ::sync_file_range(file.fd(), static_cast<off64_t>(offset), static_cast<off64_t>(length), flags); });
}

}  // namespace

void start_writeback(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  sync_range(file, offset, length, SYNC_FILE_RANGE_WRITE);
}

void finish_writeback(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  sync_range(file, offset, length, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

}  // namespace kolvatine::os
