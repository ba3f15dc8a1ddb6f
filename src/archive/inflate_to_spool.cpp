/*
 * Runs the shared DEFLATE decoder over a byte range of a file, once into a bounded spool window
 * and once into a caller's span. Each entry point builds a FileRangeSource and an output, decodes,
 * then ranks what went wrong: a failed read of the compressed file outranks a spool failure, which
 * outranks a stream that is not valid.
 */
#include "archive/inflate_to_spool.hpp"

#include <limits>

#include "archive/file_range_source.hpp"
#include "codec/inflate_decoder.hpp"
#include "archive/spool_window.hpp"
#include "codec/span_output.hpp"
#include <utility>  // std::in_range, which checked.hpp uses

#include "common/checked.hpp"

namespace kolvatine {

namespace {

// A range past the largest offset cannot be read whole; its reads fail at the end of the file.
std::uint64_t range_end(std::uint64_t start, std::uint64_t length) {
  // An end that would overflow, such as a start near the top plus any length, is clamped to the
  // largest offset rather than wrapping below start.
  return checked_add(start, length).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

Result<std::optional<SpooledStream>> inflate_to_spool(PositionedFile& file, std::uint64_t start, std::uint64_t length,
                                                      std::uint64_t limit, PositionedFile& spool) {
  FileRangeSource reader(file, start, range_end(start, length));
  SpoolWindow window(spool, limit);
  const bool decoded = inflate_detail::inflate_into(reader, window);
  if (reader.failed()) return fail_io(ErrorCategory::Io, "reading the compressed stream failed");
  if (window.failed()) return fail_io(ErrorCategory::Io, "spooling the decompressed stream failed");
  if (!decoded) return std::optional<SpooledStream>();
  // Only a valid stream flushes the window's held tail; the size and CRC answered are those of
  // every byte flushed.
  if (!window.flush_rest()) return fail_io(ErrorCategory::Io, "spooling the decompressed stream failed");
  return std::optional<SpooledStream>(SpooledStream{window.flushed(), window.flushed_crc()});
}

Result<std::optional<std::uint64_t>> inflate_to_memory(PositionedFile& file, std::uint64_t start, std::uint64_t length,
                                                       std::span<std::uint8_t> out) {
  FileRangeSource reader(file, start, range_end(start, length));
  SpanOutput output(out);
  const bool decoded = inflate_detail::inflate_into(reader, output);
  if (reader.failed()) return fail_io(ErrorCategory::Io, "reading the compressed stream failed");
  if (!decoded) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(output.size());
}

}  // namespace kolvatine
