// How a sealed flux layer (the medium, its bitstream, its bytestream) reads its own backing:
// through one section reader kept behind the layer's mutex, which is held for one section
// lookup and copy and never while the copy is decoded.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "flux/store/section_keys.hpp"
#include "flux/store/section_reader.hpp"

namespace kolvatine {

// Every refusal of a flux layer: invalid image, named with the layer's profile id.
inline Error layer_refusal(std::string_view family, std::string reason) {
  return invalid_image_error_owned(ErrorCategory::InvalidImage, family, std::move(reason));
}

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

// A sealed layer's way into its backing: absent until the layer is opened, when every read is
// refused with the layer's own sentence.
class LayerAccess {
 public:
  // `family` (static text) names the refusals; `unopened` is the sentence a read before opening
  // meets.
  LayerAccess(const char* family, const char* unopened) : family_(family), unopened_(unopened) {}

  // Installs (or replaces) the reader, its resident sections bounded by `cache_bytes`.
  void open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, std::uint64_t cache_bytes);

  Result<std::vector<std::uint8_t>> read(const LocationSectionKey& key) const;
  KnownNamespaces known() const { return reader_ ? reader_->known() : KnownNamespaces{}; }
  const char* family() const { return family_; }
  // 0 while the layer has no reader.
  std::uint64_t backing_bytes() const { return reader_ ? reader_->backing_bytes() : 0; }
  std::uint64_t resident_bytes() const { return reader_ ? reader_->resident_bytes() : 0; }

 private:
  const char* family_;
  const char* unopened_;
  std::unique_ptr<LayerReader> reader_;
};

}  // namespace kolvatine
