#include "flux/ladder/layer_reader.hpp"

namespace kolvatine {

LayerReader::LayerReader(const char* family, std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
                         std::uint64_t cache_bytes)
    : known_{family}, backing_length_(backing_length),
      reader_(std::move(source), backing_length, known_, cache_bytes) {}

Result<std::vector<std::uint8_t>> LayerReader::copy_section(const LocationSectionKey& key) const {
  const std::lock_guard lock(mutex_);
  const std::span<const std::uint8_t> bytes = KV_TRY(reader_.read_section(key));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::uint64_t LayerReader::resident_bytes() const {
  const std::lock_guard lock(mutex_);
  return reader_.resident_bytes();
}

std::uint64_t layer_backing_bytes(const std::unique_ptr<LayerReader>& reader) {
  return reader ? reader->backing_bytes() : 0;
}

std::uint64_t layer_resident_bytes(const std::unique_ptr<LayerReader>& reader) {
  return reader ? reader->resident_bytes() : 0;
}

}  // namespace kolvatine
