// The raw DEFLATE (RFC 1951) decoder the whole system uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bounded_buffer.hpp"
#include "codec/byte_source.hpp"
#include "codec/inflate_output.hpp"

namespace kolvatine {

// Decodes one raw DEFLATE stream, from its first bit to the end of the block that has BFINAL
// set. True when every block decoded and the output accepted everything. Nothing is taken from
// the source after the byte holding the final end-of-block code. The decoder never says why it
// refused a stream; its callers word that.
bool inflate(ByteSource& source, InflateOutput& output);
bool inflate(ByteSource& source, BoundedBuffer& output);

// The decoded bytes of the raw DEFLATE stream at the start of `data`, or none when the stream is
// invalid, ends early, or would decode to more than `limit` bytes. A shorter answer is not an
// error; bytes after the stream's end are ignored.
std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> data, std::uint64_t limit);

}  // namespace kolvatine
