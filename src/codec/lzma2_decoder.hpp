// LZMA2 streams: a sequence of uncompressed and LZMA chunks sharing one dictionary,
// closed by a zero control byte.
#pragma once

#include <cstdint>

#include "codec/byte_source.hpp"
#include "codec/lzma_sink.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint8_t kLzma2MaxDictionaryCode = 40;

// The dictionary size a dictionary code names: 0xFFFFFFFF for 40, else
// (2 + code mod 2) << (code / 2 + 11). `code` must be at most 40.
std::uint32_t lzma2_dictionary_size(std::uint8_t code);

// Decodes chunks until the terminator or until the sink wants no more.
Status lzma2_decode(ByteSource& source, std::uint8_t dictionary_code, std::uint64_t declared_size,
                    DecodeSink& sink);

}  // namespace kolvatine
