// A file opened for reading only, and only when it is a regular file, under a reader's claim.
// Opening never blocks on what a name turns out to be: a FIFO or a device node met where a
// regular file was expected is refused after the open, not waited on.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kolvatine::os {

struct RegularFileFailure {
  int code = 0;             // errno of the failing call; 0 when the file is simply not regular
  bool locked = false;      // another descriptor holds a writer's claim
  bool not_regular = false; // the name opened, but not onto a regular file
};

class ReadOnlyRegularFile {
 public:
  // Opens O_RDONLY | O_NONBLOCK | O_CLOEXEC, checks S_ISREG with fstat, then takes a shared
  // open-file-description lock over the whole file (a reader's claim: it keeps writers out).
  static std::expected<ReadOnlyRegularFile, RegularFileFailure> open(const std::string& path);

  ReadOnlyRegularFile(ReadOnlyRegularFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadOnlyRegularFile& operator=(ReadOnlyRegularFile&& other) noexcept;
  ReadOnlyRegularFile(const ReadOnlyRegularFile&) = delete;
  ReadOnlyRegularFile& operator=(const ReadOnlyRegularFile&) = delete;
  ~ReadOnlyRegularFile();

  int fd() const { return fd_; }
  // The file's length in bytes, or the errno of fstat.
  std::expected<std::uint64_t, int> size() const;
  // Fills the whole buffer from `offset`, retrying interruptions and short reads; answers the
  // errno of a failed read, or 0 when the file ends before the buffer is full.
  std::expected<void, int> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  explicit ReadOnlyRegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The platform's words for an errno, "unexpected end of file" for 0.
std::string errno_text(int code);

}  // namespace kolvatine::os
