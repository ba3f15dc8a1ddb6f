#include "filesystem/namespace_catalog.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

Error span_past_file(std::string_view path, std::uint64_t file_bytes, std::uint64_t offset) {
  return Error::io(ErrorCategory::NotFound,
                   fmt::format("'{}' holds {} bytes; the requested span at {} runs past it", path, file_bytes, offset));
}

Status copy_file_span(std::string_view path, std::span<const std::uint8_t> whole, std::uint64_t offset,
                      std::span<std::uint8_t> buffer) {
  if (!span_within(offset, buffer.size(), whole.size())) return fail(span_past_file(path, whole.size(), offset));
  if (!buffer.empty()) std::memcpy(buffer.data(), whole.data() + offset, buffer.size());
  return {};
}

}  // namespace kolvatine
