// Inflating a compressed member held in a file into a private spool file, or into memory the
// caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "archive/positioned_file.hpp"
#include "common/error.hpp"

namespace kolvatine {

// What a stream decoded to: its length and the CRC-32 of its bytes, summed as they were spooled.
struct SpooledStream {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const SpooledStream&) const = default;
};

// Decodes the raw DEFLATE stream in bytes [start, start + length) of `file` into `spool` from
// offset 0. Answers how many bytes it decoded (at most `limit`, all of them in the spool) and
// their CRC, none when the stream is not valid DEFLATE, ends early within the range or would
// produce more than `limit` bytes, or an Io error when reading `file` or writing `spool` failed
// (in that order).
// After none or an error the spool holds whatever was flushed; the caller discards it.
Result<std::optional<SpooledStream>> inflate_to_spool(PositionedFile& file, std::uint64_t start, std::uint64_t length,
                                                      std::uint64_t limit, PositionedFile& spool);

// The same stream decoded into `out`, which bounds it as `limit` does: the number of bytes
// decoded, none when the stream is not valid DEFLATE, ends early within the range or would
// produce more than out.size() bytes, or an Io error when reading `file` failed.
Result<std::optional<std::uint64_t>> inflate_to_memory(PositionedFile& file, std::uint64_t start, std::uint64_t length,
                                                       std::span<std::uint8_t> out);

}  // namespace kolvatine
