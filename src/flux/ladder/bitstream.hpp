// The bitstream: per location, the clocked cells of one rotation at the cell of the location's
// density zone, each one bit with how it came to be decided, kept in a private backing and read
// back one chunk at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/cell.hpp"
#include "flux/ladder/cell_chunk_encoder.hpp"
#include "flux/ladder/layer_chunks.hpp"
#include "flux/ladder/layer_reader.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/location.hpp"

namespace kolvatine {

struct CellLocationSummary {
  Location location;
  // How the location's cells were clocked.
  Provenance provenance;
  std::uint32_t zone = 0;
  std::uint64_t cell_numerator = 0;
  std::uint64_t cell_denominator = 1;
  std::uint64_t cells = 0;
  std::uint64_t one_bits = 0;
  // Cells whose kind is not recorded; recorded cells are cells less these.
  std::uint64_t resolved_cells = 0;
  std::uint64_t short_cells = 0;
  std::uint64_t wrap_slack = 0;
  std::uint64_t cell_chunks = 0;
  std::uint64_t fact_chunks = 0;
};

class BitstreamLayer;

class BitstreamBuilder {
 public:
  // Refuses a provenance without a statement, then a rotation of zero cycles; `profile_id` is
  // static text.
  static Result<BitstreamBuilder> begin(const char* profile_id, std::uint64_t reference_clock_hz,
                                        std::uint64_t cycles_per_rotation, Provenance provenance,
                                        LayerBacking backing);

  Status add_location(const Location& location, std::uint32_t zone, std::uint64_t cell_numerator,
                      std::uint64_t cell_denominator, std::uint64_t wrap_slack, std::span<const Cell> cells,
                      std::span<const BitstreamFact> facts, Provenance provenance);
  // The same for cells the clock encoded as it went: the encoder's chunks are written as they
  // are, and its counts stand for the cells.
  Status add_encoded_location(const Location& location, std::uint32_t zone, std::uint64_t cell_numerator,
                              std::uint64_t cell_denominator, std::uint64_t wrap_slack,
                              const CellChunkEncoder& cells, std::span<const BitstreamFact> facts,
                              Provenance provenance);

 private:
  friend class BitstreamLayer;
  // The checks that come before the cells are looked at.
  Status check_location(const Location& location, std::uint64_t cell_numerator, std::uint64_t cell_denominator) const;
  // The summary's figures besides the cells' own, and the header that states them all.
  void close_summary(CellLocationSummary& summary, std::uint64_t wrap_slack, std::span<const BitstreamFact> facts);
  BitstreamBuilder(const char* profile_id, std::uint64_t reference_clock_hz, std::uint64_t cycles_per_rotation,
                   Provenance provenance, LayerBacking backing)
      : profile_id_(profile_id), reference_clock_hz_(reference_clock_hz), cycles_per_rotation_(cycles_per_rotation),
        provenance_(std::move(provenance)), writer_(std::move(backing)) {}

  const char* profile_id_;
  std::uint64_t reference_clock_hz_;
  std::uint64_t cycles_per_rotation_;
  Provenance provenance_;
  LocationLayerWriter writer_;
  std::vector<CellLocationSummary> locations_;
  std::vector<std::uint8_t> header_;
};

struct SealedBitstreamLayer;

class BitstreamLayer {
 public:
  static Result<SealedBitstreamLayer> seal(BitstreamBuilder&& builder);
  void open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, std::uint64_t cache_bytes);

  const Provenance& provenance() const { return provenance_; }
  std::string_view profile_id() const { return profile_id_; }
  std::uint64_t reference_clock_hz() const { return reference_clock_hz_; }
  std::uint64_t cycles_per_rotation() const { return cycles_per_rotation_; }
  // Every location, in ascending Location order.
  std::span<const CellLocationSummary> locations() const { return locations_; }
  std::uint64_t location_count() const { return locations_.size(); }

  // An owned copy of one section of the backing.
  Result<std::vector<std::uint8_t>> read_backing(const LocationSectionKey& key) const;
  // The cells of one chunk of a location, in order.
  Result<std::vector<Cell>> read_cell_chunk(const Location& location, std::uint64_t chunk) const;
  // The bits of every cell of a location appended to `bits`, in order, and the cells a declared
  // rule resolved added to `resolved`: all a family codec frames.
  Status append_location_bits(const CellLocationSummary& location, std::vector<std::uint8_t>& bits,
                              std::uint64_t& resolved) const;

  std::uint64_t backing_bytes() const { return access_.backing_bytes(); }
  std::uint64_t resident_bytes() const { return access_.resident_bytes(); }

 private:
  explicit BitstreamLayer(BitstreamBuilder&& builder);

  const char* profile_id_;
  std::uint64_t reference_clock_hz_;
  std::uint64_t cycles_per_rotation_;
  Provenance provenance_;
  std::vector<CellLocationSummary> locations_;
  LayerAccess access_;
};

struct SealedBitstreamLayer {
  BitstreamLayer layer;
  FinishedBacking backing;
};

// One row of the bitstream's report: what clocking found at one location.
struct BitstreamLocationRow {
  std::uint64_t position_numerator = 0;
  std::uint64_t position_denominator = 1;
  std::optional<std::uint64_t> side;
  std::uint32_t zone = 0;
  std::uint64_t cell_numerator = 0;
  std::uint64_t cell_denominator = 1;
  std::uint64_t cells = 0;
  std::uint64_t one_bits = 0;
  std::uint64_t recorded_bits = 0;
  std::uint64_t resolved_bits = 0;
  std::uint64_t short_cells = 0;
  std::uint64_t longest_zero_run = 0;
  std::uint64_t wrap_slack = 0;
};

// What the ladder keeps and the family codecs read: the opened layer and its report.
struct Bitstream {
  BitstreamLayer layer;
  std::string profile_id;
  std::string profile_name;
  std::vector<BitstreamLocationRow> report;
  LossAccount loss;
  // The channel that produced the bitstream, then the policy that produced the medium.
  std::vector<std::string> provenance;
  std::uint64_t reference_clock_hz = 0;
  std::uint64_t cycles_per_rotation = 0;
  std::uint32_t profile_version = 0;
  // Whose family codec frames this bitstream.
  const DriveProfile* profile = nullptr;
};

}  // namespace kolvatine
