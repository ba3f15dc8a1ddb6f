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
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "flux/store/section_keys.hpp"
#include "flux/store/section_reader.hpp"

namespace kolvatine {

// Every refusal of a flux layer: invalid image, named with the layer's profile id.
inline Error layer_refusal(std::string_view family, std::string reason) {
  return invalid_image_error_owned(ErrorCategory::InvalidImage, family, std::move(reason));
}

// Consecutive sections copied out in one piece: section i is bytes[ends[i-1], ends[i]). A read
// that was refused part way keeps the sections before the refused one, and the refusal, which
// its caller meets after decoding them, as it would reading them one at a time.
struct SectionRun {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::optional<Error> refused;

  std::span<const std::uint8_t> section(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::span<const std::uint8_t>(bytes).subspan(begin, ends[i] - begin);
  }
};

class LayerReader {
 public:
  // `family` is the profile id (static text): the only namespace a Location or provenance
  // record read back from this backing may name.
  LayerReader(const char* family, std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
              std::uint64_t cache_bytes);

  // An owned copy of the section, or the store's refusal.
  Result<std::vector<std::uint8_t>> copy_section(const LocationSectionKey& key) const;
  // Owned copies of the sections (location, kind, 0 .. count - 1), as copy_section of each in
  // turn would answer them, read under one hold of the mutex.
  SectionRun copy_run(const Location& location, std::uint8_t kind, std::uint64_t count) const;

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
  SectionRun read_run(const Location& location, std::uint8_t kind, std::uint64_t count) const;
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
