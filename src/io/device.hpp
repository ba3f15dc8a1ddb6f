// The byte-addressed interface every layer reads and writes through.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kolvatine {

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
};

}  // namespace kolvatine
