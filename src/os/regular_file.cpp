/*
 * Opens a path read-only, refuses anything that is not a regular file, then takes a non-blocking
 * shared open-file-description lock. Each system call goes through a local retry that repeats it
 * on EINTR. Failures carry an errno, a locked flag or a not_regular flag, and the handle closes
 * its descriptor when destroyed or move-assigned over. read_exact_at reports end of file as code
 * 0, which errno_text turns into "unexpected end of file".
 */
#include "os/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kolvatine::os {

namespace {

template <class F>
auto retry(F&& call) {
  // Repeats the call while it fails with EINTR; any other result, success or failure, is returned
  // with errno as the call left it.
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace

std::expected<ReadOnlyRegularFile, RegularFileFailure> ReadOnlyRegularFile::open(const std::string& path) {
  const int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(RegularFileFailure{errno, false, false});
  // Wrapped at once, so every failure return below closes the descriptor.
  ReadOnlyRegularFile file(fd);
  struct stat st {};
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return std::unexpected(RegularFileFailure{errno, false, false});
  if (!S_ISREG(st.st_mode)) return std::unexpected(RegularFileFailure{0, false, true});
  // Reads of a regular file never block; clearing the flag keeps the descriptor ordinary.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;  // required for open-file-description locks
  // F_OFD_SETLK never waits: EAGAIN or EACCES means another descriptor holds a conflicting lock,
  // and any other errno is an ordinary failure.
  if (retry([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); }) != 0) {
    const int code = errno;
    return std::unexpected(RegularFileFailure{code, code == EAGAIN || code == EACCES, false});
  }
  return file;
}

ReadOnlyRegularFile& ReadOnlyRegularFile::operator=(ReadOnlyRegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReadOnlyRegularFile::~ReadOnlyRegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, int> ReadOnlyRegularFile::size() const {
  struct stat st {};
  if (retry([&] { return ::fstat(fd_, &st); }) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, int> ReadOnlyRegularFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t at = offset + done;
    // Refuses an offset sum that wrapped or exceeds off_t before it is cast for pread.
    if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(EINVAL);
    const ssize_t got = retry([&] { return ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at)); });
    if (got < 0) return std::unexpected(errno);
    // Zero bytes from pread means the file ended first, reported as code 0 to match errno_text.
    if (got == 0) return std::unexpected(0);
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::string errno_text(int code) {
  if (code == 0) return "unexpected end of file";
  char buffer[256];
  // The GNU strerror_r may answer a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

}  // namespace kolvatine::os
