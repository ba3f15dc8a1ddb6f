// The read-only view identification reads an artifact through; it never writes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/error.hpp"

namespace kolvatine {

class ProbeSource {
 public:
  virtual ~ProbeSource() = default;
  virtual std::uint64_t len() const = 0;
  // Refuses a range past len() with "read past end of image (offset {}, length {})".
  virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // The first min(n, len()) bytes.
  virtual Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) = 0;
};

}  // namespace kolvatine
