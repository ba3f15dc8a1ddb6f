/*
 * Creates a layer's session-storage file, appends bytes at a moving position, and reads ranges
 * back through the BackingSource interface. Every I/O failure is rewrapped as an io error that
 * names the layer backing.
 */
#include "flux/store/layer_backing.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/session_storage.hpp"

namespace kolvatine {

Result<LayerBacking> create_layer_backing() {
  SharedFile file = KV_TRY(create_session_storage());
  return LayerBacking{std::move(file), 0};
}

Status write_backing(LayerBacking& backing, std::span<const std::uint8_t> bytes) {
  // The position advances only after a full write succeeds, so a failed write leaves the next
  // write at the same offset.
  if (auto written = write_all_at(*backing.file, backing.position, bytes); !written) {
    return fail_io(ErrorCategory::Io, format_text("failed to write a layer backing: {}", written.error().text()));
  }
  backing.position += bytes.size();
  return {};
}

Status LayerBackingSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (auto read = read_exact_at(*file_, offset, buffer); !read) {
    return fail_io(ErrorCategory::Io, format_text("failed to read a layer backing: {}", read.error().text()));
  }
  return {};
}

std::unique_ptr<BackingSource> backing_source(const LayerBacking& backing) {
  // The source holds its own SharedFile copy, so reads can go on after the LayerBacking value
  // itself is gone.
  return std::make_unique<LayerBackingSource>(backing.file);
}

Result<std::vector<std::uint8_t>> read_backing_range(const BackingSource& source, std::uint64_t backing_length,
                                                     std::string_view format, std::uint64_t offset,
                                                     std::uint64_t length) {
  // For example, offset 100 and length 50 against a 120-byte backing are refused, since the range
  // would end at byte 150.
  if (!span_within(offset, length, backing_length)) {
    return fail(invalid_image_error_default(
        format, format_text("index points at bytes {}..+{}, which lie outside the backing's {} bytes", offset, length,
                            backing_length)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  KV_CHECK(source.read_at(offset, bytes));
  return bytes;
}

}  // namespace kolvatine
