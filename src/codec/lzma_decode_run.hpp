// The LZMA symbol loop, shared by LZMA streams and the LZMA chunks of LZMA2.
#pragma once

#include <cstdint>

#include "codec/lzma_range_decoder.hpp"
#include "codec/lzma_state.hpp"
#include "codec/lzma_window.hpp"
#include "common/error.hpp"

namespace kolvatine {

enum class RunEnd : std::uint8_t {
  LimitReached,  // the position reached `limit`
  EndMarker,     // a distance of 0xFFFFFFFF was decoded, with the range coder sound
  Stopped,       // the sink wants no more
};

// Decodes symbols into `window` until its position reaches `limit`, an end marker, or the
// sink wants no more. Truncated input and a corrupt range coder are refused at the next
// symbol boundary, so a stream whose output reaches `limit` first is accepted.
Result<RunEnd> lzma_decode_run(LzmaState& state, RangeDecoder& decoder, LzmaWindow& window, std::uint64_t limit);

}  // namespace kolvatine
