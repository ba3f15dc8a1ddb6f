// Whole zlib streams (RFC 1950) decoded in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kolvatine {

// The decompressed bytes of the zlib stream `data`, at most `expected` of them, or none for
// every fault alike: a bad header, a preset dictionary, bad DEFLATE data, output past
// `expected`, or a checksum mismatch. The checksum is the last four bytes of `data`, wherever
// the DEFLATE stream ends. `expected` is a ceiling, not a promise: the buffer grows only as
// bytes are produced.
std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> data, std::uint64_t expected);

}  // namespace kolvatine
