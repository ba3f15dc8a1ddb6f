// The one operation a namespace over a recording's own sector layer reads through: blocks are
// addressed by the track and sector the recording states, not by a position in an extent.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

class SectorSource {
 public:
  virtual ~SectorSource() = default;
  // The sector's payload bytes, or a refusal worded by the layer with its own rule
  // ("no-such-address", "address-not-readable", "address-disagrees").
  virtual Result<std::vector<std::uint8_t>> read_sector(std::uint8_t track, std::uint8_t sector) const = 0;
};

}  // namespace kolvatine
