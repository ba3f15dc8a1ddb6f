// How a sealed flux layer (the medium, its bitstream, its bytestream) reads its own backing:
// through one section reader kept behind the layer's mutex, which is held for one section
// lookup and copy and never while the copy is decoded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "flux/store/section_keys.hpp"
#include "flux/store/section_reader.hpp"

namespace kolvatine {

class LayerReader {
 public:
  // `family` is the profile id (static text): the only namespace a Location or provenance
  // record read back from this backing may name.
  LayerReader(const char* family, std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
              std::uint64_t cache_bytes);

  // An owned copy of the section, or the store's refusal.
  Result<std::vector<std::uint8_t>> copy_section(const LocationSectionKey& key) const;

  KnownNamespaces known() const { return known_; }
  std::uint64_t backing_bytes() const { return backing_length_; }
  std::uint64_t resident_bytes() const;

 private:
  std::array<const char*, 1> known_;
  std::uint64_t backing_length_;
  mutable std::mutex mutex_;
  mutable LocationSectionReader reader_;
};

// A sealed layer's two figures: 0 while it has no reader.
std::uint64_t layer_backing_bytes(const std::unique_ptr<LayerReader>& reader);
std::uint64_t layer_resident_bytes(const std::unique_ptr<LayerReader>& reader);

}  // namespace kolvatine
