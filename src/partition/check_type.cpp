/*
 * Compares a partition's type byte with the bytes a declared reading accepts. It fails as
 * Unsupported when the partition has no byte, and as InvalidImage when the byte is not among them.
 */
#include "partition/check_type.hpp"

#include <algorithm>

#include "common/format_text.hpp"

namespace kolvatine {

Status check_type(const Partition& partition, PartitionTypeReading reading) {
  if (!partition.type_byte)
    return fail_io(ErrorCategory::Unsupported,
                   format_text("partition {} is the direct partition — the library's own composition of the whole "
                               "content — and records no type for '{}' to be checked against",
                               partition.ordinal, type_reading_text(reading)),
                   "no-declared-type");
  const std::span<const std::uint8_t> bearing = type_reading_bytes(reading);
  if (std::find(bearing.begin(), bearing.end(), *partition.type_byte) != bearing.end()) return {};
  std::string bytes;
  // Lists the accepted bytes separated by commas: 0x06 and 0x0e become "0x06, 0x0e".
  for (std::uint8_t b : bearing) bytes += format_text("{}0x{:02x}", bytes.empty() ? "" : ", ", b);
  // Prefers the partition's own recorded reading and falls back to the reading its type byte maps
  // to.
  const std::string declared =
      partition.type_reading ? *partition.type_reading : std::string(type_reading(*partition.type_byte));
  return fail_io(ErrorCategory::InvalidImage,
                 format_text("partition {} records type 0x{:02x}, which declares {}; '{}' names {} and is borne by {}",
                             partition.ordinal, *partition.type_byte, declared, type_reading_text(reading),
                             type_reading_name(reading), bytes),
                 "partition-type-disagrees");
}

}  // namespace kolvatine
