// What the CHS end tuples of the primary MBR entries say about a disk's geometry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/device.hpp"

namespace kolvatine {

struct EndTupleReading {
  std::uint32_t ordinal = 0;  // counted as the pool counts primary rows
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  std::string statement;
};

// Empty when sector 0 is unreadable, unsigned, or a FAT boot record; never fails.
std::vector<EndTupleReading> mbr_end_tuple_geometry(Device& device);

}  // namespace kolvatine
