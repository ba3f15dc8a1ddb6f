// Unsigned LEB128 integers, the wire integers of the flux layers and the physical-disk artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kolvatine {

// Appends the shortest form (1 to 10 bytes).
void write_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

struct Leb128Read {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class Leb128Fault : std::uint8_t { Truncated, Overflow };

struct Leb128Outcome {
  std::optional<Leb128Read> read;
  Leb128Fault fault = Leb128Fault::Truncated;  // meaningful only when read is empty
};

// Reads at data[offset]. Accepts 1 to 10 bytes, non-minimal forms included; a tenth byte may
// hold only 0 or 1 and may not announce an eleventh. Never reads outside `data`.
Leb128Outcome read_leb128(std::span<const std::uint8_t> data, std::size_t offset);

}  // namespace kolvatine
