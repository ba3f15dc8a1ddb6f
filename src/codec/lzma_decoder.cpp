/*
 * Sets up a whole LZMA stream from its separately given properties, dictionary size and output
 * size, and runs one lzma_decode_run over it, reading the range coder directly from the source.
 * lzma_window_size is shared with the LZMA2 decoder.
 */
#include "codec/lzma_decoder.hpp"

#include <algorithm>

#include "codec/lzma_decode_run.hpp"
#include "codec/lzma_error.hpp"
#include "codec/lzma_range_decoder.hpp"
#include "codec/lzma_state.hpp"
#include "codec/lzma_window.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

Result<std::uint64_t> lzma_window_size(std::uint32_t dictionary_size, std::uint64_t declared_size) {
  // For example, a 1 MiB dictionary with a 10,000-byte output gives a 10,000-byte window. The
  // bound is checked on the result, so a large dictionary passes when the output is small.
  const std::uint64_t dictionary = std::max<std::uint64_t>(dictionary_size, kLzmaMinDictionary);
  const std::uint64_t window = std::min(dictionary, declared_size);
  if (window > kLzmaWindowBound)
    return lzma_unsupported(
        format_text("a {}-byte dictionary is past the {}-byte window bound", dictionary_size, kLzmaWindowBound));
  return window;
}

Status lzma_decode(ByteSource& source, std::uint8_t properties, std::uint32_t dictionary_size,
                   std::uint64_t declared_size, DecodeSink& sink) {
  LzmaState state = KV_TRY(lzma_properties(properties));
  const std::uint64_t window_size = KV_TRY(lzma_window_size(dictionary_size, declared_size));
  LzmaWindow window = KV_TRY(LzmaWindow::create(sink, window_size, declared_size));
  RangeDecoder decoder = KV_TRY(range_decoder_init(source));

  const RunEnd end = KV_TRY(lzma_decode_run(state, decoder, window, declared_size));
  // An end marker must fall exactly at the declared size, with code zero, as a cleanly closed
  // coder leaves it.
  if (end == RunEnd::EndMarker) {
    if (window.position() != declared_size)
      return lzma_refusal(
          format_text("stream ended after {} bytes, expected {}", window.position(), declared_size));
    if (decoder.code != 0) return lzma_refusal("stream ended on an unclean range coder state");
  }
  // At the declared size no end marker is looked for and the coder's final state is not
  // examined; a stopped decode hands over what it holds, wherever it stopped.
  return lzma_flush(window);
}

}  // namespace kolvatine
