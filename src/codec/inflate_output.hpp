// Where a DEFLATE decode puts its bytes; either operation may refuse and so stop the decode.
#pragma once

#include <cstdint>

namespace kolvatine {

class InflateOutput {
 public:
  virtual ~InflateOutput() = default;
  // Appends one byte.
  virtual bool put_byte(std::uint8_t byte) = 0;
  // Appends `length` bytes, each a copy of the byte `distance` before the current end, copied
  // first to last so that a length beyond the distance repeats what it has just copied.
  virtual bool copy_match(std::uint32_t distance, std::uint32_t length) = 0;
};

}  // namespace kolvatine
