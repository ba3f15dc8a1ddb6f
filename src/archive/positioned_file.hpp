// The least the spooling decoder needs of a file: positioned reads and writes, either of which
// may move fewer bytes than asked. Session storage and claimed files provide it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class PositionedFile {
 public:
  virtual ~PositionedFile() = default;
  // Bytes read into the front of `buffer`; 0 at the end of the file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Bytes of `data` written at `offset`; may be fewer than all of them.
  virtual Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

// A PositionedFile over a file the library holds open: a claimed archive, a session storage
// spool. The shared handle keeps the file (and its claim) open while this lives.
class HandleFile final : public PositionedFile {
 public:
  explicit HandleFile(SharedFile file) : file_(std::move(file)) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  SharedFile file_;
};

// Writes the whole of `data` at `offset`, continuing partial writes; a write that moves nothing
// is a failure.
Status write_all_at(PositionedFile& file, std::uint64_t offset, std::span<const std::uint8_t> data);

}  // namespace kolvatine
