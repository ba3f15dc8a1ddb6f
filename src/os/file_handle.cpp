#include "os/file_handle.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <cerrno>
#include <limits>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "os/eintr.hpp"

namespace kolvatine {

namespace {

using os_detail::retry_interrupted;

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// A transfer whose end would pass what off_t can address is refused as the kernel would
// refuse it, instead of letting the offset turn negative.
bool transfer_fits(std::uint64_t offset, std::size_t length) {
  return span_within(offset, length, kMaxOffset);
}

}  // namespace

FileHandle::~FileHandle() {
  // close() is never retried: on Linux the descriptor is gone even when it reports EINTR,
  // and a retry could close a descriptor another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
}

OsResult<std::size_t> FileHandle::read_some_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (!transfer_fits(offset, buffer.size())) return os_fail(EINVAL);
  const ssize_t n = retry_interrupted([&] { return ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (n < 0) return os_fail(errno);
  return static_cast<std::size_t>(n);
}

OsResult<std::size_t> FileHandle::write_some_at(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  if (!transfer_fits(offset, data.size())) return os_fail(EFBIG);
  const ssize_t n = retry_interrupted([&] { return ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)); });
  if (n < 0) return os_fail(errno);
  return static_cast<std::size_t>(n);
}

OsResult<std::uint64_t> FileHandle::size() const {
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd_, &st); }) != 0) return os_fail(errno);
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t bytes = 0;
    if (retry_interrupted([&] { return ::ioctl(fd_, BLKGETSIZE64, &bytes); }) != 0) return os_fail(errno);
    return bytes;
  }
  if (st.st_size < 0) return os_fail(EOVERFLOW);
  return static_cast<std::uint64_t>(st.st_size);
}

OsStatus FileHandle::set_len(std::uint64_t length) const {
  if (length > kMaxOffset) return os_fail(EFBIG);
  if (retry_interrupted([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) return os_fail(errno);
  return {};
}

OsStatus FileHandle::sync() const {
  if (retry_interrupted([&] { return ::fsync(fd_); }) != 0) return os_fail(errno);
  return {};
}

OsResult<FileIdentity> FileHandle::identity() const {
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd_, &st); }) != 0) return os_fail(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

OsResult<unsigned> FileHandle::permission_bits() const {
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd_, &st); }) != 0) return os_fail(errno);
  return static_cast<unsigned>(st.st_mode & 07777);
}

OsStatus FileHandle::probe_write() const {
  if (retry_interrupted([&] { return ::pwrite(fd_, "", 0, 0); }) < 0) return os_fail(errno);
  return {};
}

OsStatus write_all_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto at = checked_add<std::uint64_t>(offset, done);
    if (!at) return os_fail(EFBIG);
    auto n = file.write_some_at(*at, data.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(OsError::write_zero());
    done += *n;
  }
  return {};
}

OsStatus read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto at = checked_add<std::uint64_t>(offset, done);
    if (!at) return os_fail(EINVAL);
    auto n = file.read_some_at(*at, buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(OsError::unexpected_eof());
    done += *n;
  }
  return {};
}

}  // namespace kolvatine
