// The flux medium: the physical stratum of a flux recording. Per location, the pulses of one
// rotation at whole cycles of a declared circle, and the facts the source states about the
// location, kept in a private backing and read back per location on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/layer_chunks.hpp"
#include "flux/ladder/layer_reader.hpp"
#include "flux/ladder/pulse.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/location.hpp"

namespace kolvatine {

// The circle every position of a medium lies on.
struct RotationalFrame {
  // The rule that placed the circle's start and the evidence behind it.
  Provenance origin;
  // Ticks per second of the timing basis, as numerator / denominator.
  std::uint64_t timing_numerator = 0;
  std::uint64_t timing_denominator = 1;
  // Ticks of the timing basis in one rotation; never 0.
  std::uint64_t cycles_per_rotation = 0;
};

// Refuses a rotation of zero cycles (named with `format`); the timing basis is not examined.
Result<RotationalFrame> new_rotational_frame(std::string_view format, std::uint64_t timing_numerator,
                                             std::uint64_t timing_denominator, std::uint64_t cycles_per_rotation,
                                             Provenance origin);

enum class MediumFactKind : std::uint8_t {
  Statement = 0,
  CarriedStatement = 1,  // carried into the bitstream
  Seam = 2,              // `cycle`: where the location's seam sits; carried into the bitstream
  Neighbour = 3,         // `location`: another location of the medium the statement refers to
  NamedCode = 4,         // `text` and `code`
};

struct MediumFact {
  MediumFactKind kind = MediumFactKind::Statement;
  std::uint64_t cycle = 0;
  Location location;
  std::string text;
  std::uint32_t code = 0;
  // The source's own bytes for the statement.
  std::vector<std::uint8_t> payload;
  // Its adapter id is the family id: the only provenance namespace the medium can read back.
  Provenance provenance;
};

struct PulseLocationSummary {
  Location location;
  Provenance provenance;
  std::uint64_t pulses = 0;
  std::uint64_t facts = 0;
  std::uint64_t pulse_chunks = 0;
  std::uint64_t fact_chunks = 0;
};

// Declared once for the whole medium.
struct FluxMediumDeclaration {
  RotationalFrame frame;
  // The reduction policy that produced the medium: its statements are the policy's inputs.
  Provenance policy;
  // The drive profile id (static text): namespace of every location, format of every refusal.
  const char* family = "";
  // The media class the profile's drive reads.
  std::string_view article_id;
  // Where cycle zero comes from: 0 the index, 1 a datum the container states, 2 the
  // container's own datum.
  std::uint8_t origin_code = 0;
};

class FluxMediumBuilder {
 public:
  // Refuses a policy without a statement (the backing is released with the builder).
  static Result<FluxMediumBuilder> begin(FluxMediumDeclaration declaration, LayerBacking backing);

  // One location, in ascending Location order. Its position is kept in lowest terms (4/2 is
  // location 2/1), as is a neighbour fact's; a position over zero steps is refused. A refusal
  // leaves the builder usable; sections a refused call appended stay in the backing, unindexed
  // by the location map.
  Status add_location(const Location& location, std::span<const Pulse> pulses, std::span<const MediumFact> facts,
                      Provenance provenance);
  // The same for a location whose every pulse has one strength and no seed, given as its cycles
  // alone (what a container states), without a pulse record built for each.
  Status add_definite_location(const Location& location, std::span<const std::uint64_t> cycles,
                               std::uint32_t strength, Provenance provenance);

  const FluxMediumDeclaration& declaration() const { return declaration_; }

 private:
  friend class FluxMedium;
  FluxMediumBuilder(FluxMediumDeclaration declaration, LayerBacking backing)
      : declaration_(std::move(declaration)), writer_(std::move(backing)) {}

  // The location as it is keyed: in this medium's namespace, its position in lowest terms.
  Result<Location> place(const Location& location) const;
  void encode_header(const PulseLocationSummary& summary);

  FluxMediumDeclaration declaration_;
  LocationLayerWriter writer_;
  std::vector<PulseLocationSummary> locations_;
  std::vector<std::uint8_t> header_;
};

class FluxMedium;

struct SealedFluxMedium;

// The sealed medium: read-only once opened.
class FluxMedium {
 public:
  // Finishes the builder's backing; on failure the builder is gone with it.
  static Result<SealedFluxMedium> seal(FluxMediumBuilder&& builder);

  // Installs (or replaces) the reader over the sealed backing, its resident sections bounded by
  // `cache_bytes`.
  void open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length, std::uint64_t cache_bytes);

  const FluxMediumDeclaration& declaration() const { return declaration_; }
  const RotationalFrame& frame() const { return declaration_.frame; }
  const Provenance& policy() const { return declaration_.policy; }
  std::string_view family() const { return declaration_.family; }
  // Every location, in ascending Location order.
  std::span<const PulseLocationSummary> locations() const { return locations_; }

  Result<std::vector<std::uint8_t>> read_backing(const LocationSectionKey& key) const;
  // Every pulse, or every fact, of the location, in order (all its chunks).
  Result<std::vector<Pulse>> read_pulses(const PulseLocationSummary& location) const;
  // The same into `pulses` (cleared first), whose storage a caller reading location after
  // location keeps.
  Status read_pulses_into(const PulseLocationSummary& location, std::vector<Pulse>& pulses) const;
  // A location whose pulses all state one strength and no seed, read as their bare cycles into
  // `cycles` (cleared first) and that strength into `strength`. False for any other location,
  // and at anything read_pulses_into would refuse or look at twice: a caller then reads the
  // location through it, so every answer and refusal stays its.
  bool read_definite_cycles_into(const PulseLocationSummary& location, std::vector<std::uint64_t>& cycles,
                                 std::uint32_t& strength) const;
  Result<std::vector<MediumFact>> read_facts(const PulseLocationSummary& location) const;

  std::uint64_t backing_bytes() const { return access_.backing_bytes(); }
  std::uint64_t resident_bytes() const { return access_.resident_bytes(); }

 private:
  FluxMedium(FluxMediumDeclaration declaration, std::vector<PulseLocationSummary> locations);

  FluxMediumDeclaration declaration_;
  std::vector<PulseLocationSummary> locations_;
  LayerAccess access_;
};

struct SealedFluxMedium {
  FluxMedium medium;
  FinishedBacking backing;
};

}  // namespace kolvatine
