/*
 * Gives NamespaceCatalog its default verbs. The span checks and partial reads are built on stat
 * and read_file, and the write verbs refuse with the namespace-not-writable rule. A namespace that
 * can do better overrides them; the defaults keep no state and read a file whole each time a span
 * is asked.
 */
#include "filesystem/namespace_catalog.hpp"

#include <cstring>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"

namespace kolvatine {

namespace {

Error span_past_file(std::string_view path, std::uint64_t size, std::uint64_t offset) {
  return Error::io(ErrorCategory::NotFound,
                   format_text("'{}' holds {} bytes; the requested span at {} runs past it", path, size, offset));
}

}  // namespace

// An absent path passes here, leaving the not-found refusal to the read that follows.
Status NamespaceCatalog::check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  const std::optional<Entry> entry = KV_TRY(stat(path));
  if (entry && !span_within(offset, length, entry->size_bytes)) return fail(span_past_file(path, entry->size_bytes, offset));
  return {};
}

Status NamespaceCatalog::read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The whole file is read even for a one-byte span, and then the slice is copied out.
  const std::vector<std::uint8_t> whole = KV_TRY(read_file(path));
  if (!span_within(offset, buffer.size(), whole.size())) return fail(span_past_file(path, whole.size(), offset));
  // The copy is skipped for an empty buffer: an empty vector's data() may be null, and memcpy on a
  // null pointer is undefined even for zero bytes.
  if (!buffer.empty()) std::memcpy(buffer.data(), whole.data() + offset, buffer.size());
  return {};
}

Result<std::optional<std::uint64_t>> NamespaceCatalog::whole_file_size(std::string_view) {
  return std::optional<std::uint64_t>();
}

Result<bool> NamespaceCatalog::read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer) {
  const std::vector<std::uint8_t> whole = KV_TRY(read_file(path));
  // A size mismatch leaves the buffer untouched and answers false rather than an error.
  if (whole.size() != buffer.size()) return false;
  if (!buffer.empty()) std::memcpy(buffer.data(), whole.data(), buffer.size());
  return true;
}

Status check_flat_root(std::string_view path, std::string_view format, std::string_view flat) {
  // Separators, "." and empty components all name the root.
  if (split_path_components(path).empty()) return {};
  return fail(invalid_image_error_owned(ErrorCategory::NotDirectory, format,
                                        format_text("'{}' holds no names; {} is flat", path, flat)));
}

Error NamespaceCatalog::not_writable() const {
  return Error::io(ErrorCategory::ReadOnly,
                   format_text("this release reads the {} namespace and does not write it", kind()),
                   "namespace-not-writable");
}

Status NamespaceCatalog::write_file(std::string_view, std::span<const std::uint8_t>) { return fail(not_writable()); }

Status NamespaceCatalog::resize_file(std::string_view, std::uint64_t) { return fail(not_writable()); }

Status NamespaceCatalog::write_file_at(std::string_view, std::uint64_t, std::span<const std::uint8_t>) {
  return fail(not_writable());
}

Status NamespaceCatalog::make_directory(std::string_view) { return fail(not_writable()); }

}  // namespace kolvatine
