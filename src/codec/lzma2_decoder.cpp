/*
 * Decodes an LZMA2 stream chunk by chunk into a window over the sink until a zero control byte
 * ends it. Uncompressed chunks are copied byte by byte. An LZMA chunk is read whole into a reused
 * buffer and handed, with a fresh range decoder, to lzma_decode_run. The optional LzmaState
 * carries the model and rep distances from chunk to chunk. dictionary_started turns true once any
 * chunk completes, and chunks that continue a dictionary are refused before then.
 */
#include "codec/lzma2_decoder.hpp"

#include <array>
#include <optional>
#include <span>

#include "codec/lzma_decode_run.hpp"
#include "codec/lzma_decoder.hpp"
#include "codec/lzma_error.hpp"
#include "codec/lzma_range_decoder.hpp"
#include "codec/lzma_state.hpp"
#include "codec/lzma_window.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// A packed size is a 16-bit field plus one, so 65,536 bytes holds the largest LZMA chunk.
constexpr std::size_t kMaxPackedChunk = 65'536;
constexpr unsigned kLzma2MaxLiteralBits = 4;  // lc + lp

// Reads `out.size()` bytes; false when the source runs dry first.
bool read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  for (std::uint8_t& b : out) {
    const std::optional<std::uint8_t> next = source.next_byte();
    if (!next) return false;
    b = *next;
  }
  return true;
}

Result<LzmaState> chunk_properties(ByteSource& source) {
  const std::optional<std::uint8_t> byte = source.next_byte();
  if (!byte) return lzma_refusal("LZMA2 chunk is truncated before its properties");
  LzmaState state = KV_TRY(lzma_properties(*byte));
  // A literal context index stays below 2^(lc + lp), so this limit keeps it below 16.
  if (state.lc + state.lp > kLzma2MaxLiteralBits)
    return lzma_refusal(format_text("LZMA2 properties byte {} gives lc + lp = {}, past the limit of {}", *byte,
                                    state.lc + state.lp, kLzma2MaxLiteralBits));
  return state;
}

std::unexpected<Error> never_started() { return lzma_refusal("LZMA2 continues a dictionary that never started"); }
std::unexpected<Error> runs_past() { return lzma_refusal("LZMA2 chunk runs past the declared output size"); }

}  // namespace

// For example, code 0 gives 2 << 11 = 4096, code 1 gives 3 << 11 = 6144 and code 39 gives 3 << 30.
std::uint32_t lzma2_dictionary_size(std::uint8_t code) {
  if (code >= kLzma2MaxDictionaryCode) return 0xFFFFFFFFu;
  return (2u + (code % 2u)) << (code / 2u + 11u);
}

Status lzma2_decode(ByteSource& source, std::uint8_t dictionary_code, std::uint64_t declared_size,
                    DecodeSink& sink) {
  if (dictionary_code > kLzma2MaxDictionaryCode)
    return lzma_refusal(format_text("LZMA2 dictionary code {} is out of range", dictionary_code));
  const std::uint64_t window_size =
      KV_TRY(lzma_window_size(lzma2_dictionary_size(dictionary_code), declared_size));
  LzmaWindow window = KV_TRY(LzmaWindow::create(sink, window_size, declared_size));

  std::optional<LzmaState> state;  // none until a chunk declares properties
  bool dictionary_started = false;
  std::vector<std::uint8_t> packed(kMaxPackedChunk);

  for (;;) {
    // This is checked before each control byte, so a sink that wants no more stops the decode
    // between chunks without reading further input.
    if (window.query()) return lzma_flush(window);
    const std::uint64_t position = window.position();

    const std::optional<std::uint8_t> control_byte = source.next_byte();
    if (!control_byte) return lzma_refusal("LZMA2 stream ends without its terminator");
    const std::uint8_t control = *control_byte;

    if (control == 0x00) {
      if (position != declared_size)
        return lzma_refusal(
            format_text("LZMA2 stream decoded to {} bytes, expected {}", position, declared_size));
      return lzma_flush(window);
    }

    // 0x01 resets the dictionary first; 0x02 keeps it and so needs an earlier completed chunk.
    if (control == 0x01 || control == 0x02) {
      if (control == 0x01) {
        window.reset_dictionary();
      } else if (!dictionary_started) {
        return never_started();
      }
      std::array<std::uint8_t, 2> header;
      if (!read_exact(source, header)) return lzma_refusal("LZMA2 chunk header is truncated");
      // The size is a big-endian 16-bit field plus one, so header 0x01 0x00 gives 257 bytes.
      const std::uint64_t size = ((std::uint64_t{header[0]} << 8) | header[1]) + 1;
      if (!span_within(position, size, declared_size)) return runs_past();
      for (std::uint64_t i = 0; i < size; ++i) {
        const std::optional<std::uint8_t> b = source.next_byte();
        if (!b) return lzma_refusal("LZMA2 uncompressed chunk is truncated");
        KV_CHECK(window.put_byte(*b));
      }
      // The model is left as it is: a later LZMA chunk may continue it.
      dictionary_started = true;
      continue;
    }

    if (control < 0x80)
      return lzma_refusal(format_text("LZMA2 control byte {:#04x} names no chunk kind", control));

    std::array<std::uint8_t, 4> header;
    if (!read_exact(source, header)) return lzma_refusal("LZMA2 chunk header is truncated");
    // The low five control bits extend the unpacked size: control 0x81 with header 0x00 0x00 gives
    // 65,537 bytes, and the largest size is 2 MiB.
    const std::uint64_t unpacked =
        ((std::uint64_t{control} & 0x1F) << 16) + ((std::uint64_t{header[0]} << 8) | header[1]) + 1;
    const std::size_t packed_size = ((std::size_t{header[2]} << 8) | header[3]) + 1;

    // Kinds 3 and 2 carry a properties byte between the header and the packed bytes, so it is read
    // here, before the packed bytes.
    switch ((control >> 5) & 0x3) {
      case 3:  // new properties, fresh model, dictionary reset
        state = KV_TRY(chunk_properties(source));
        window.reset_dictionary();
        break;
      case 2:  // new properties and a fresh model over the running dictionary
        state = KV_TRY(chunk_properties(source));
        if (!dictionary_started) return never_started();
        break;
      case 1:  // the declared model reset
        if (!state) return lzma_refusal("LZMA2 resets a state that was never declared");
        lzma_reset_state(*state);
        if (!dictionary_started) return never_started();
        break;
      default:  // the model continues, across an uncompressed chunk too, as valid archives do
        if (!state) return lzma_refusal("LZMA2 continues a state that was never declared");
        if (!dictionary_started) return never_started();
        break;
    }
    if (!state) return lzma_refusal("LZMA2 chunk carries no properties");
    if (!span_within(position, unpacked, declared_size)) return runs_past();

    // The decoder reads only these bytes and has no source beyond them, so a chunk that needs more
    // input turns truncated and is refused at its next symbol.
    const std::span<std::uint8_t> coded(packed.data(), packed_size);
    if (!read_exact(source, coded)) return lzma_refusal("LZMA2 chunk is truncated");
    RangeDecoder decoder = KV_TRY(range_decoder_init(std::span<const std::uint8_t>(coded)));
    // The limit is this chunk's end, so the run stops once its unpacked bytes are out and the
    // model carries into the next chunk.
    const RunEnd end = KV_TRY(lzma_decode_run(*state, decoder, window, position + unpacked));
    if (end == RunEnd::EndMarker) return lzma_refusal("an LZMA2 chunk carries an end marker");
    if (end == RunEnd::Stopped) return lzma_flush(window);
    // Coded bytes left over after the chunk's output is complete are ignored.
    dictionary_started = true;
  }
}

}  // namespace kolvatine
