// The read-only interface identification reads an artifact through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

class ProbeSource {
 public:
  virtual ~ProbeSource() = default;
  virtual std::uint64_t len() const = 0;
  // Fills the buffer; a range past len() is refused with "read past end of image (offset {},
  // length {})" (io).
  virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // The first min(n, len()) bytes.
  virtual Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(n, len())));
    KV_CHECK(read_at(0, head));
    return head;
  }
};

}  // namespace kolvatine
