// Whole zlib streams (RFC 1950) decoded in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bounded_buffer.hpp"

namespace kolvatine {

// The decompressed bytes of the zlib stream `data`, at most `expected` of them, or none for
// every fault alike: a bad header, a preset dictionary, bad DEFLATE data, output past
// `expected`, or a checksum mismatch. The checksum is the last four bytes of `data`, wherever
// the DEFLATE stream ends. `expected` is a ceiling, not a promise: the buffer grows only as
// bytes are produced.
std::optional<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> data, std::uint64_t expected);

// The same decode into a buffer the caller chose (and bounded), for answers read where they lie.
// False for every fault zlib_decompress answers none for; the buffer then holds what was
// produced before the fault.
bool zlib_decompress_into(std::span<const std::uint8_t> data, BoundedBuffer& output);

}  // namespace kolvatine
