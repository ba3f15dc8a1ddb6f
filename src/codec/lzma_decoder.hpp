// LZMA streams as an archive coder carries them: a properties byte, a dictionary size
// and an output size known in advance.
#pragma once

#include <cstdint>

#include "codec/byte_source.hpp"
#include "codec/lzma_sink.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Decodes one LZMA stream until its output reaches `declared_size`, an end marker, or the
// sink wants no more.
Status lzma_decode(ByteSource& source, std::uint8_t properties, std::uint32_t dictionary_size,
                   std::uint64_t declared_size, DecodeSink& sink);

// The history an LZMA or LZMA2 stream needs, min(dictionary, declared output size), with
// dictionaries below 4 KiB read as 4 KiB; refused past the 64 MiB window bound.
Result<std::uint64_t> lzma_window_size(std::uint32_t dictionary_size, std::uint64_t declared_size);

}  // namespace kolvatine
