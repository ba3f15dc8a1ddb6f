// The bytestream: per location, the bytes a family's group code frames out of the location's
// cells, each a value or an explicitly unresolved group, with the facts that say where framing
// began and which cells no byte covers. No byte here is a header, a field or a sector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/layer_chunks.hpp"
#include "flux/ladder/layer_reader.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/location.hpp"

namespace kolvatine {

enum class ByteOutcome : std::uint8_t {
  Byte = 0,
  // A group whose pattern the family's table does not assign.
  Unresolved = 1,
};

struct ByteRecord {
  ByteOutcome outcome = ByteOutcome::Byte;
  std::uint8_t value = 0;     // outcome Byte only
  std::uint64_t pattern = 0;  // outcome Unresolved only: the group's own bits
  // Index within the location's cells of the byte's first cell, as the codec states it.
  std::uint64_t position = 0;
  bool operator==(const ByteRecord&) const = default;
};

enum class FramingKind : std::uint8_t {
  // An IBM address mark or a 1541 sync run: where framing was established.
  Landmark = 0,
  // A span of cells no framed byte covers.
  Unframed = 1,
};

struct FramingFact {
  FramingKind kind = FramingKind::Landmark;
  std::uint64_t at = 0;      // the span's first cell
  std::uint64_t length = 0;  // in cells
  // Who stated it, with its sentence; its adapter id is the profile id.
  Provenance provenance;
};

struct ByteLocationSummary {
  Location location;
  Provenance provenance;
  std::uint64_t bytes = 0;
  std::uint64_t resolved_bytes = 0;
  std::uint64_t unresolved_bytes = 0;
  std::uint64_t alignments = 0;
  std::uint64_t unframed_bits = 0;
  std::uint64_t byte_chunks = 0;
  std::uint64_t fact_chunks = 0;
};

class BytestreamLayer;

class BytestreamBuilder {
 public:
  // Refuses a provenance without a statement; `profile_id` and `codec_id` are static text.
  static Result<BytestreamBuilder> begin(const char* profile_id, const char* codec_id, Provenance provenance,
                                         LayerBacking backing);

  Status add_location(const Location& location, std::span<const ByteRecord> records,
                      std::span<const FramingFact> facts, Provenance provenance);

 private:
  friend class BytestreamLayer;
  BytestreamBuilder(const char* profile_id, const char* codec_id, Provenance provenance, LayerBacking backing)
      : profile_id_(profile_id), codec_id_(codec_id), provenance_(std::move(provenance)), writer_(std::move(backing)) {}

  const char* profile_id_;
  const char* codec_id_;
  Provenance provenance_;
  LocationLayerWriter writer_;
  std::vector<ByteLocationSummary> locations_;
  std::vector<std::uint8_t> header_;
};

struct SealedBytestreamLayer;

class BytestreamLayer {
 public:
  static Result<SealedBytestreamLayer> seal(BytestreamBuilder&& builder);
  void open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, std::uint64_t cache_bytes);

  const Provenance& provenance() const { return provenance_; }
  std::string_view profile_id() const { return profile_id_; }
  std::string_view codec_id() const { return codec_id_; }
  // Every location, in ascending Location order.
  std::span<const ByteLocationSummary> locations() const { return locations_; }
  std::uint64_t location_count() const { return locations_.size(); }

  Result<std::vector<std::uint8_t>> read_backing(const LocationSectionKey& key) const;
  // The records of one byte chunk of a location, or every record of it, in order.
  Result<std::vector<ByteRecord>> read_byte_chunk(const ByteLocationSummary& location, std::uint64_t chunk) const;
  Result<std::vector<ByteRecord>> byte_records(const ByteLocationSummary& location) const;
  // Every framing fact of a location, in order.
  Result<std::vector<FramingFact>> read_fact_chunks(const ByteLocationSummary& location) const;

  std::uint64_t backing_bytes() const { return access_.backing_bytes(); }
  std::uint64_t resident_bytes() const { return access_.resident_bytes(); }

 private:
  explicit BytestreamLayer(BytestreamBuilder&& builder);

  const char* profile_id_;
  const char* codec_id_;
  Provenance provenance_;
  std::vector<ByteLocationSummary> locations_;
  LayerAccess access_;
};

struct SealedBytestreamLayer {
  BytestreamLayer layer;
  FinishedBacking backing;
};

// One row of the bytestream's report: what framing found at one location.
struct BytestreamLocationRow {
  std::uint64_t position_numerator = 0;
  std::uint64_t position_denominator = 1;
  std::optional<std::uint64_t> side;
  std::uint64_t bytes = 0;
  std::uint64_t resolved_bytes = 0;
  std::uint64_t unassigned_groups = 0;
  std::uint64_t alignments = 0;
  std::uint64_t longest_landmark_bits = 0;
  std::uint64_t unframed_bits = 0;
};

// What the ladder keeps and the sector recognizers read: the opened layer and the report its
// family codec filled.
struct Bytestream {
  BytestreamLayer layer;
  std::string profile_id;
  std::string codec_id;
  std::string codec_name;
  std::vector<BytestreamLocationRow> report;
  LossAccount loss;
  // The bitstream's provenance with the codec added to it.
  std::vector<std::string> provenance;
  std::uint32_t symbol_bits = 0;
  std::uint32_t data_bits = 0;
  std::uint32_t symbols_per_byte = 0;
  // Whose recognizer reads this bytestream.
  const DriveProfile* profile = nullptr;
};

// The framed bytes of one whole track: a view that names the location and reads its records
// again through the layer's cache on every read. Valid while the bytestream is.
struct LocationBytes {
  const Bytestream* bytestream = nullptr;
  ByteLocationSummary location;
  std::uint64_t track_numerator = 0;
  std::uint64_t track_denominator = 1;

  std::uint64_t size() const { return location.bytes; }
};

// The first location, in Location order, at exactly this position (sides are not compared).
// Refused (io, not-found) where the bytestream holds none.
Result<LocationBytes> bytestream_location(const Bytestream& bytestream, std::uint64_t numerator,
                                          std::uint64_t denominator);

// Whether bytes [offset, offset + length) lie within the location's framed bytes: judged before
// any buffer for them exists.
Status check_location_bytes_span(const LocationBytes& bytes, std::uint64_t offset, std::uint64_t length);

// Fills the buffer with the framed bytes from `offset`; refuses a span past the location's
// bytes or holding an unresolved group.
Status location_bytes_read_at(const LocationBytes& bytes, std::uint64_t offset, std::span<std::uint8_t> buffer);

}  // namespace kolvatine
