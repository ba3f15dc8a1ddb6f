// The system's one compressor: whole byte sequences to zlib streams (RFC 1950 around 1951).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kolvatine {

// The complete zlib stream of `data`: header 78 01, one final block of fixed Huffman codes found
// by a greedy hash-chain search, and the Adler-32 of `data`. The same input always gives the
// same bytes.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data);

}  // namespace kolvatine
