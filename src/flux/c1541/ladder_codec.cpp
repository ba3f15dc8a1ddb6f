// The 1541 family's two codec operations over the layers of the flux ladder: framing a
// bitstream into the bytestream, and recognizing the sector layer in that bytestream. The
// per-location work is the presentation's and the recognition's; this is how their input is
// read from one layer and their output written into the next.
#include <algorithm>

#include "common/checked.hpp"
#include "flux/c1541/group_code.hpp"
#include "flux/c1541/payload_sections.hpp"
#include "flux/c1541/presentation.hpp"
#include "flux/c1541/sectors.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "flux/ladder/clock.hpp"
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

namespace {

// How many zero cells the channel clocks between the location's last transition and its first
// when the interval round the seam is read whole; none where the location holds no transition.
// From the last transition to the rotation's end lie the zero cells after it and the wrap slack;
// from the rotation's start to the first transition, that transition's own position.
Result<std::optional<std::uint64_t>> seam_zero_cells(const Bitstream& bitstream, const CellLocationSummary& location,
                                                     std::span<const std::uint8_t> bits) {
  using None = std::optional<std::uint64_t>;
  if (!bitstream.profile || location.one_bits == 0) return None{};
  const auto last_one = std::find(bits.rbegin(), bits.rend(), std::uint8_t{1});
  if (last_one == bits.rend()) return None{};
  const std::uint64_t trailing = static_cast<std::uint64_t>(last_one - bits.rbegin());
  std::optional<std::uint64_t> first;
  for (std::uint64_t chunk = 0; chunk < location.cell_chunks && !first; ++chunk) {
    const std::vector<Cell> cells = KV_TRY(bitstream.layer.read_cell_chunk(location.location, chunk));
    const auto one = std::find_if(cells.begin(), cells.end(), [](const Cell& cell) { return cell.bit != 0; });
    if (one != cells.end()) first = one->position;
  }
  const auto zeros_span = checked_mul(trailing, location.cell_numerator);
  const auto to_end = zeros_span ? checked_add(*zeros_span, location.wrap_slack) : std::nullopt;
  const auto elapsed = to_end && first ? checked_add(*to_end, *first) : std::nullopt;
  if (!elapsed) return None{};
  return zero_cells_between(*elapsed, location.cell_numerator, bitstream.profile->window);
}

}  // namespace

Result<std::shared_ptr<const Bytestream>> c1541_materialize_bytestream(const Bitstream& bitstream,
                                                                       std::uint64_t cache_bytes) {
  KV_CHECK(c1541_check_bitstream_family(bitstream.profile_id));
  std::vector<std::string> evidence = c1541_bytestream_evidence(bitstream.provenance);
  LayerBacking backing = KV_TRY(create_layer_backing());
  BytestreamBuilder builder = KV_TRY(
      BytestreamBuilder::begin(C1541_PROFILE_ID, C1541_GCR_ID, Provenance{C1541_GCR_ID, evidence}, std::move(backing)));
  LossAccount loss;
  std::vector<BytestreamLocationRow> rows;
  std::vector<std::uint8_t> bits;
  for (const CellLocationSummary& location : bitstream.layer.locations()) {
    bits.clear();
    std::uint64_t resolved = 0;
    KV_CHECK(bitstream.layer.append_location_bits(location, bits, resolved));
    const std::optional<std::uint64_t> seam = KV_TRY(seam_zero_cells(bitstream, location, bits));
    C1541FramedLocation framed = c1541_frame_location(bits, resolved, seam);
    c1541_declare_framing_losses(loss, framed);
    const Location& at = location.location;
    rows.push_back(BytestreamLocationRow{at.position.numerator, at.position.denominator, at.side, framed.bytes(),
                                         framed.resolved_bytes(), framed.unassigned_groups, framed.alignments,
                                         framed.longest_landmark_bits, framed.unframed_bits});
    KV_CHECK(builder.add_location(at, framed.records, framed.facts, std::move(framed.provenance)));
  }
  SealedBytestreamLayer sealed = KV_TRY(BytestreamLayer::seal(std::move(builder)));
  sealed.layer.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes);
  auto bytestream = std::make_shared<Bytestream>(Bytestream{
      std::move(sealed.layer), C1541_PROFILE_ID, C1541_GCR_ID, C1541_GCR_NAME, std::move(rows),
      sort_declared_loss(std::move(loss)), std::move(evidence), C1541_GCR_SYMBOL_BITS, C1541_GCR_DATA_BITS,
      C1541_GCR_SYMBOLS_PER_BYTE, bitstream.profile});
  return std::shared_ptr<const Bytestream>(std::move(bytestream));
}

Result<SectorRecognition> recognize_c1541_sectors(const Bytestream& bytestream, std::uint64_t cache_bytes) {
  KV_CHECK(c1541_check_bytestream_family(bytestream.profile ? bytestream.profile->id : std::string_view(),
                                         bytestream.profile_id));
  C1541SectorsBuilder builder(bytestream.provenance, KV_TRY(c1541_section_payload_sink()));
  std::vector<ByteRecord> records;
  for (const ByteLocationSummary& location : bytestream.layer.locations()) {
    const std::vector<FramingFact> facts = KV_TRY(bytestream.layer.read_fact_chunks(location));
    records.clear();
    for (std::uint64_t chunk = 0; chunk < location.byte_chunks; ++chunk) {
      const std::vector<ByteRecord> part = KV_TRY(bytestream.layer.read_byte_chunk(location, chunk));
      records.insert(records.end(), part.begin(), part.end());
    }
    const SourcePosition& position = location.location.position;
    const std::optional<ZoneMatch> zone = zone_of(*bytestream.profile, position.numerator, position.denominator);
    const std::optional<std::uint32_t> declared =
        zone ? std::optional<std::uint32_t>(zone->zone->records) : std::nullopt;
    KV_CHECK(builder.add_location(HalfTrackPlace{position.numerator, position.denominator, location.location.side},
                                  declared, records, facts));
  }
  std::shared_ptr<C1541Sectors> sectors = KV_TRY(std::move(builder).finish(cache_bytes));
  return SectorRecognition(std::shared_ptr<const C1541Sectors>(std::move(sectors)));
}

}  // namespace kolvatine
