#include "archive/inflate_to_spool.hpp"

#include <limits>

#include "archive/file_range_source.hpp"
#include "codec/inflate_decoder.hpp"
#include "archive/spool_window.hpp"
#include <utility>  // std::in_range, which checked.hpp uses

#include "common/checked.hpp"

namespace kolvatine {

Result<std::optional<std::uint64_t>> inflate_to_spool(PositionedFile& file, std::uint64_t start, std::uint64_t length,
                                                      std::uint64_t limit, PositionedFile& spool) {
  // A range past the largest offset cannot be read whole; its reads fail at the end of the file.
  const std::uint64_t end = checked_add(start, length).value_or(std::numeric_limits<std::uint64_t>::max());
  FileRangeSource reader(file, start, end);
  SpoolWindow window(spool, limit);
  const bool decoded = inflate_detail::inflate_into(reader, window);
  if (reader.failed()) return fail_io(ErrorCategory::Io, "reading the compressed stream failed");
  if (window.failed()) return fail_io(ErrorCategory::Io, "spooling the decompressed stream failed");
  if (!decoded) return std::optional<std::uint64_t>();
  if (!window.flush_rest()) return fail_io(ErrorCategory::Io, "spooling the decompressed stream failed");
  return std::optional<std::uint64_t>(window.flushed());
}

}  // namespace kolvatine
