// The private scratch file a flux layer keeps its sections in, and the read interface its
// section reader reads through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// A session storage file (created exclusively, owner-only, its name removed at once, so it
// disappears with its last holder even when the process dies) and where the next write lands.
// Copies share the file; the writer and every reader of a layer hold it.
struct LayerBacking {
  SharedFile file;
  std::uint64_t position = 0;
};

// A fresh, empty backing at position 0, or the session-storage refusal unchanged.
Result<LayerBacking> create_layer_backing();

// Writes every byte at the position and advances it by their count; on failure the position
// does not move. Refusal: "failed to write a layer backing: {}" (io).
Status write_backing(LayerBacking& backing, std::span<const std::uint8_t> bytes);

// Where a section reader's bytes come from.
class BackingSource {
 public:
  virtual ~BackingSource() = default;
  // Fills the whole buffer from `offset`; a short file is a failure.
  virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// Reads a backing's file. Refusal: "failed to read a layer backing: {}" (io).
class LayerBackingSource final : public BackingSource {
 public:
  explicit LayerBackingSource(SharedFile file) : file_(std::move(file)) {}
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

 private:
  SharedFile file_;
};

std::unique_ptr<BackingSource> backing_source(const LayerBacking& backing);

// A new buffer with bytes [offset, offset + length) of a backing `backing_length` long. The
// range is checked against that length before anything is allocated. Refusal (named with
// `format`): "index points at bytes {}..+{}, which lie outside the backing's {} bytes".
Result<std::vector<std::uint8_t>> read_backing_range(const BackingSource& source, std::uint64_t backing_length,
                                                     std::string_view format, std::uint64_t offset,
                                                     std::uint64_t length);

}  // namespace kolvatine
