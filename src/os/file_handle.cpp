#include "os/file_handle.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "os/eintr.hpp"
#include "os/thread.hpp"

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

OsResult<FileOwnership> FileHandle::ownership() const {
  struct stat st;
  if (retry_interrupted([&] { return ::fstat(fd_, &st); }) != 0) return os_fail(errno);
  return FileOwnership{static_cast<std::uint64_t>(st.st_uid), static_cast<std::uint64_t>(st.st_nlink)};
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

namespace {

OsStatus read_exact_serially(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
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

// `buffer` lies at `at` in the whole read; each stretch goes to `landed` once it is in.
OsStatus read_exact_serially(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                             const LandedStretch* landed, std::size_t at) {
  if (!landed) return read_exact_serially(file, offset, buffer);
  for (std::size_t from = 0; from < buffer.size(); from += kLandedStretchBytes) {
    const std::span<std::uint8_t> stretch = buffer.subspan(from, std::min(kLandedStretchBytes, buffer.size() - from));
    const auto stretch_offset = checked_add<std::uint64_t>(offset, from);
    if (!stretch_offset) return os_fail(EINVAL);
    if (auto read = read_exact_serially(file, *stretch_offset, stretch); !read) return read;
    (*landed)(at + from, stretch);
  }
  return {};
}

// A large read is mostly the kernel copying from the page cache and clearing the fresh pages
// of the buffer it lands in, and both run at the speed of one core. Split into a few pieces read
// side by side, it runs at the speed of several. Pieces start on 2 MiB boundaries of the
// buffer, so no two workers fault in the same huge page.
constexpr std::size_t kSplitReadBytes = std::size_t{16} << 20;
constexpr std::size_t kSplitPieceAlign = std::size_t{2} << 20;
constexpr unsigned kSplitReadWorkers = 4;

}  // namespace

std::size_t split_read_pieces(std::size_t length, unsigned processors) {
  if (length < kSplitReadBytes || processors < 2) return 1;
  const std::size_t by_size = length / (kSplitReadBytes / 2);
  return std::min<std::size_t>({by_size, processors, kSplitReadWorkers});
}

namespace {

OsStatus read_exact_split(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                          const LandedStretch* landed) {
  if (buffer.size() < kSplitReadBytes) return read_exact_serially(file, offset, buffer, landed, 0);
  // The processors this process may run on, not all the machine has; asked once, since the
  // platform reads it from a file.
  static const unsigned processors = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
  }();
  const std::size_t pieces = split_read_pieces(buffer.size(), processors);
  if (pieces < 2 || !transfer_fits(offset, buffer.size())) return read_exact_serially(file, offset, buffer, landed, 0);

  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto piece_start = [&](std::size_t k) -> std::size_t {
    if (k == 0) return 0;
    if (k >= pieces) return buffer.size();
    // A piece is at least 8 MiB long, so aligning its start down keeps it past the one before.
    const std::uintptr_t at = base + buffer.size() / pieces * k;
    return (at & ~(std::uintptr_t{kSplitPieceAlign} - 1)) - base;
  };

  // Every piece ends in its own status; the answer is the failure nearest the start, the one a
  // read in a single pass would have met first.
  std::array<OsStatus, kSplitReadWorkers> outcome{};
  std::array<std::optional<std::thread>, kSplitReadWorkers> workers{};
  const auto read_piece = [&](std::size_t k) {
    const std::size_t from = piece_start(k);
    const std::size_t to = piece_start(k + 1);
    outcome[k] = read_exact_serially(file, offset + from, buffer.subspan(from, to - from), landed, from);
  };
  for (std::size_t k = 1; k < pieces; ++k) {
    workers[k] = try_start_thread([&read_piece, k] { read_piece(k); });
    if (!workers[k]) read_piece(k);
  }
  read_piece(0);
  for (std::size_t k = 1; k < pieces; ++k) {
    if (workers[k]) join_quietly(*workers[k]);
  }
  for (std::size_t k = 0; k < pieces; ++k) {
    if (!outcome[k]) return outcome[k];
  }
  return {};
}

}  // namespace

OsStatus read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return read_exact_split(file, offset, buffer, nullptr);
}

OsStatus read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                       const LandedStretch& landed) {
  return read_exact_split(file, offset, buffer, &landed);
}

}  // namespace kolvatine
