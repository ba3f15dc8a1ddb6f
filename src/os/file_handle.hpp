// An open file descriptor owned by the library, and the shared handle every device, cache and
// worker holds onto it. A claim is the lock carried by the descriptor, so it lasts exactly as
// long as the last holder of the shared handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "os/os_error.hpp"

namespace kolvatine {

// Which file a descriptor reaches: device and inode numbers.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Who owns a file and how many names it has.
struct FileOwnership {
  std::uint64_t owner = 0;  // user id
  std::uint64_t links = 0;
};

class FileHandle {
 public:
  // Takes ownership of `fd`; it is closed with the handle.
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }

  // One positional transfer, retried while interrupted; may move fewer bytes than asked.
  OsResult<std::size_t> read_some_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  OsResult<std::size_t> write_some_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;
  // Size in bytes; block devices answer their capacity.
  OsResult<std::uint64_t> size() const;
  OsStatus set_len(std::uint64_t length) const;
  // Flushes the file's data and metadata to storage.
  OsStatus sync() const;
  OsResult<FileIdentity> identity() const;
  OsResult<FileOwnership> ownership() const;
  // The file's permission bits (st_mode & 07777).
  OsResult<unsigned> permission_bits() const;
  // A write of zero bytes at offset 0: answers whether the descriptor admits writing.
  OsStatus probe_write() const;

 private:
  int fd_;
};

using SharedFile = std::shared_ptr<FileHandle>;

inline SharedFile share_fd(int fd) { return std::make_shared<FileHandle>(fd); }

// Positional loops. A platform error ends either at once (interruptions are retried inside the
// single calls); a write that writes nothing is OsError::write_zero(), a read that reads nothing
// before the buffer is full OsError::unexpected_eof(). The caller words the refusal.
OsStatus write_all_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> data);
OsStatus read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

// One stretch of a buffer being read, handed over as soon as it is in: its place in the buffer
// and its bytes. Called on the thread that read it, so on several at once for a large read.
using LandedStretch = std::function<void(std::size_t at, std::span<const std::uint8_t> bytes)>;
// As read_exact_at, handing every stretch of at most kLandedStretchBytes to `landed` right after
// it is read, while it is still in the processor's cache: for work on every byte of a read that
// would otherwise take a second pass over memory. Stretches come in no set order; after a
// failure some may not have come at all.
inline constexpr std::size_t kLandedStretchBytes = std::size_t{256} << 10;
OsStatus read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                       const LandedStretch& landed);

// How many pieces read_exact_at reads a buffer of `length` bytes in, side by side, on a machine
// with `processors` of them: 1 below 16 MiB or on one processor, at most 4.
std::size_t split_read_pieces(std::size_t length, unsigned processors);

}  // namespace kolvatine
