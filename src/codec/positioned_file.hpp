// The least the spooling decoder needs of a file: positioned reads and writes, either of which
// may move fewer bytes than asked. Session storage and claimed files provide it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kolvatine {

class PositionedFile {
 public:
  virtual ~PositionedFile() = default;
  // Bytes read into the front of `buffer`; 0 at the end of the file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Bytes of `data` written at `offset`; may be fewer than all of them.
  virtual Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

// A PositionedFile over an open descriptor the caller keeps and closes.
class DescriptorFile final : public PositionedFile {
 public:
  explicit DescriptorFile(int fd) : fd_(fd) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  int fd_;
};

// Writes the whole of `data` at `offset`, continuing partial writes; a write that moves nothing
// is a failure.
Status write_all_at(PositionedFile& file, std::uint64_t offset, std::span<const std::uint8_t> data);

}  // namespace kolvatine
