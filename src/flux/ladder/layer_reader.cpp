/*
 * Keeps one section reader behind a mutex so a sealed layer can copy out single sections or runs
 * of consecutive chunks, and lets LayerAccess refuse every read in the layer's own sentence until
 * open installs a reader. Each copy is taken while the lock is held, so a caller's decoding
 * afterwards runs unlocked.
 */
#include "flux/ladder/layer_reader.hpp"

namespace kolvatine {

// reader_ is built from known_, which is ready only because known_ is declared before reader_;
// reordering the members would hand it an unset array.
LayerReader::LayerReader(const char* family, std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
                         std::uint64_t cache_bytes)
    : known_{family}, backing_length_(backing_length),
      reader_(std::move(source), backing_length, known_, cache_bytes) {}

Result<std::vector<std::uint8_t>> LayerReader::copy_section(const LocationSectionKey& key) const {
  const std::lock_guard lock(mutex_);
  const std::span<const std::uint8_t> bytes = KV_TRY(reader_.read_section(key));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

SectionRun LayerReader::copy_run(const Location& location, std::uint8_t kind, std::uint64_t count) const {
  SectionRun run;
  const std::lock_guard lock(mutex_);
  // Each section is appended as it arrives and its end recorded, so a refusal part way leaves the
  // earlier sections decodable before the caller meets it.
  Status read = reader_.read_run(
      count, [&](std::uint64_t chunk) { return LocationSectionKey{location, kind, chunk}; },
      [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
        run.bytes.insert(run.bytes.end(), bytes.begin(), bytes.end());
        run.ends.push_back(run.bytes.size());
      });
  if (!read) run.refused = std::move(read.error());
  return run;
}

std::uint64_t LayerReader::resident_bytes() const {
  const std::lock_guard lock(mutex_);
  return reader_.resident_bytes();
}

void LayerAccess::open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
                       std::uint64_t cache_bytes) {
  reader_ = std::make_unique<LayerReader>(family_, std::move(source), backing_length, cache_bytes);
}

Result<std::vector<std::uint8_t>> LayerAccess::read(const LocationSectionKey& key) const {
  if (!reader_) return fail(layer_refusal(family_, unopened_));
  return reader_->copy_section(key);
}

SectionRun LayerAccess::read_run(const Location& location, std::uint8_t kind, std::uint64_t count) const {
  // A location with no chunks reads nothing, so an unopened backing has nothing to refuse.
  if (count == 0) return SectionRun{};
  // A location with chunks on an unopened layer reads no section and carries only the refusal.
  if (!reader_) return SectionRun{{}, {}, layer_refusal(family_, unopened_)};
  return reader_->copy_run(location, kind, count);
}

}  // namespace kolvatine
