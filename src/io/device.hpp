// The byte-addressed interface every layer reads and writes through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// Where a range of a device is a run of one file, byte for byte: the file and where the run
// starts in it. The handle lives as long as the device does.
struct FileRun {
  const FileHandle* file = nullptr;
  std::uint64_t offset = 0;
};

enum class AccessMode : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };

inline const char* access_mode_name(AccessMode mode) { return mode == AccessMode::ReadWrite ? "ReadWrite" : "ReadOnly"; }

class Device {
 public:
  virtual ~Device() = default;
  virtual std::uint64_t len() const = 0;
  // Fills the whole buffer from `offset`; a read whose end passes len() is refused, never
  // shortened. A zero-length read at or before the end succeeds.
  virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual Status flush() = 0;
  // The file run that reads of [offset, offset + length) would answer from, when reading that
  // range is reading the run and nothing else (no cache, capture or translation in between);
  // none otherwise. Copies use it to move the bytes without reading them in.
  virtual std::optional<FileRun> file_run(std::uint64_t offset, std::uint64_t length) const {
    (void)offset;
    (void)length;
    return std::nullopt;
  }
};

}  // namespace kolvatine
