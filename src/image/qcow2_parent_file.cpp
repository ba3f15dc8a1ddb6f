/*
 * Opens a qcow2 backing file as a read-only host device and keeps it locked for as long as the
 * device exists. open_qcow2_parent_file makes four checks in order: it opens the file, stats it,
 * requires a regular file and takes a shared lock. On each refusal it closes the descriptor
 * itself. On success the descriptor passes to a ParentFile, which closes it in its destructor and
 * serves reads with pread at the length measured at open. Every system call goes through retry, so
 * a call interrupted by a signal is repeated instead of being reported.
 */
#include "image/qcow2_parent_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

namespace {

// Turns an errno value into text; an empty or null answer becomes "error N".
std::string errno_text(int code) {
  char buffer[256];
  // The GNU strerror_r may answer a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return fmt::format("error {}", code);
  return text;
}

// Calls `call` again as long as it fails with EINTR, and returns the first other result.
template <class F>
long retry(F&& call) {
  for (;;) {
    const long r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

class ParentFile final : public HostDevice {
 public:
  ParentFile(int fd, std::uint64_t len, std::string path) : fd_(fd), len_(len), path_(std::move(path)) {}
  // Copying is deleted so that only one object ever closes this descriptor.
  ~ParentFile() override { ::close(fd_); }
  ParentFile(const ParentFile&) = delete;
  ParentFile& operator=(const ParentFile&) = delete;

  std::uint64_t len() const override { return len_; }

  // The length checked here is st_size from open time and is never measured again.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (!span_within(offset, buffer.size(), len_))
      return fail_io(ErrorCategory::Io,
                     fmt::format("read past end of '{}' (offset {}, length {})", path_, offset, buffer.size()));
    // pread may return fewer bytes than asked, so the loop keeps reading from offset + done until
    // the span is full.
    std::size_t done = 0;
    while (done < buffer.size()) {
      const long got = retry([&] {
        return ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
      });
      if (got < 0) return fail_io(ErrorCategory::Io, fmt::format("read from '{}' failed: {}", path_, errno_text(errno)));
      // A zero return means the file ended before len_, for example because it shrank after open;
      // failing here keeps the loop from spinning.
      if (got == 0)
        return fail_io(ErrorCategory::Io, fmt::format("read from '{}' failed: unexpected end of file", path_));
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  // Every write is refused with the ReadOnly category, and nothing reaches the file.
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, fmt::format("'{}' is open read-only; write denied", path_));
  }

  // Nothing is ever written, so there is nothing to flush.
  Status flush() override { return {}; }

  std::string debug_form() const override {
    return fmt::format("ParentFile {{ fd: {}, len: {}, path: \"{}\" }}", fd_, len_, path_);
  }

 private:
  int fd_;
  std::uint64_t len_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<HostDevice>> open_qcow2_parent_file(const std::string& path) {
  const int fd = static_cast<int>(retry([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (fd < 0)
    return fail_io(ErrorCategory::Io, fmt::format("cannot open '{}' for reading: {}", path, errno_text(errno)));
  struct stat st {};
  if (retry([&] { return ::fstat(fd, &st); }) != 0) {
    // errno is saved before close, which could overwrite it.
    const int code = errno;
    ::close(fd);
    return fail_io(ErrorCategory::Io, fmt::format("failed to stat '{}': {}", path, errno_text(code)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail_io(ErrorCategory::Io, fmt::format("'{}' is not a regular file, and a backing file must be one", path));
  }
  // A reader's claim: an open-file-description lock over the whole file keeps writers out
  // for as long as the descriptor lives.
  struct flock lock {};
  // l_start and l_len stay zero from value-initialisation, which covers the whole file however it
  // grows.
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (retry([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) != 0) {
    const int code = errno;
    ::close(fd);
    // With F_OFD_SETLK, a conflicting lock fails with EAGAIN or EACCES; either one is reported as
    // Locked.
    if (code == EAGAIN || code == EACCES)
      return fail_io(ErrorCategory::Locked,
                     fmt::format("cannot claim '{}' for reading: another process holds write access", path));
    return fail_io(ErrorCategory::Io, fmt::format("cannot open '{}' for reading: {}", path, errno_text(code)));
  }
  return std::unique_ptr<HostDevice>(
      std::make_unique<ParentFile>(fd, static_cast<std::uint64_t>(st.st_size), path));
}

}  // namespace kolvatine
