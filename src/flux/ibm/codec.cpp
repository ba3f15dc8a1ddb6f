// The IBM family's two codec operations, as the drive profiles' codec slot calls them: framing a
// bitstream into the bytestream layer, and recognizing the records of that layer. The pure
// cores (presentation, sectors) do the work; this file moves their values in and out of the
// layers' own records.

#include "flux/ibm/presentation.hpp"
#include "flux/ibm/sectors.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "flux/ladder/packed_cell_bits.hpp"
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

namespace {

// Every cell bit of one location, oldest first, read back out of the bitstream's backing.
Status read_location_cells(const Bitstream& bitstream, const CellLocationSummary& location,
                           std::vector<std::uint8_t>& cells, PackedCellBits& bits) {
  cells.clear();
  cells.reserve(static_cast<std::size_t>(location.cells));
  std::uint64_t resolved = 0;
  KV_CHECK(bitstream.layer.append_location_bits(location, cells, resolved));
  pack_cell_bits(cells, bits);
  return {};
}

FramingKind layer_kind(IbmFramingKind kind) {
  return kind == IbmFramingKind::Landmark ? FramingKind::Landmark : FramingKind::Unframed;
}

IbmFramingKind ibm_kind(FramingKind kind) {
  return kind == FramingKind::Landmark ? IbmFramingKind::Landmark : IbmFramingKind::Unframed;
}

// Frames from `fresh` where it holds the location's bits, otherwise from the backing.
Result<std::shared_ptr<const Bytestream>> materialize(const Bitstream& bitstream, std::uint64_t cache_bytes,
                                                      const ClockedCellBits* fresh) {
  const DriveProfile& profile = *bitstream.profile;
  const IbmEncoding& encoding = *KV_TRY(ibm_presentation_encoding(profile.id));
  // Profile ids and encoding ids are static text, so the layer may keep them as views.
  const char* profile_id = profile.id.data();
  std::vector<std::string> evidence = ibm_bytestream_evidence(encoding, bitstream.provenance);
  LayerBacking backing = KV_TRY(create_layer_backing());
  BytestreamBuilder builder = KV_TRY(
      BytestreamBuilder::begin(profile_id, encoding.id.data(), Provenance{profile_id, evidence}, std::move(backing)));

  LossAccount loss;
  std::vector<BytestreamLocationRow> report;
  const std::span<const CellLocationSummary> locations = bitstream.layer.locations();
  // Bits just clocked stand for the backing's only where they are the same locations' own.
  if (fresh && fresh->locations.size() != locations.size()) fresh = nullptr;
  std::vector<std::uint8_t> cells;
  PackedCellBits read_back;
  std::vector<ByteRecord> records;
  std::vector<FramingFact> facts;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const CellLocationSummary& location = locations[i];
    const PackedCellBits* bits = fresh ? &fresh->locations[i] : nullptr;
    if (!bits || bits->cells != location.cells) {
      KV_CHECK(read_location_cells(bitstream, location, cells, read_back));
      bits = &read_back;
    }
    const IbmFramedLocation framed = frame_ibm_location(encoding, *bits, location.resolved_cells);
    records.resize(framed.bytes.size());
    for (std::size_t b = 0; b < framed.bytes.size(); ++b)
      records[b] = ByteRecord{ByteOutcome::Byte, framed.bytes[b].value, 0, framed.bytes[b].position};
    facts.clear();
    for (const IbmFramingFact& fact : framed.facts)
      facts.push_back(FramingFact{layer_kind(fact.kind), fact.at, fact.length, Provenance{profile_id, {fact.sentence}}});
    declare_ibm_framing_loss(loss, framed);
    report.push_back(BytestreamLocationRow{location.location.position.numerator,
                                           location.location.position.denominator, location.location.side,
                                           framed.bytes.size(), framed.bytes.size(), 0, framed.marks,
                                           framed.longest_landmark_bits(), framed.unframed_cells});
    KV_CHECK(builder.add_location(location.location, records, facts, Provenance{profile_id, {framed.statement()}}));
  }

  SealedBytestreamLayer sealed = KV_TRY(BytestreamLayer::seal(std::move(builder)));
  sealed.layer.open(backing_source(sealed.backing.backing), sealed.backing.length, cache_bytes);
  auto bytestream = std::make_shared<Bytestream>(
      Bytestream{std::move(sealed.layer), std::string(profile.id), std::string(encoding.id),
                 std::string(encoding.name), std::move(report), sort_declared_loss(std::move(loss)),
                 std::move(evidence), kIbmSymbolBits, kIbmDataBits, kIbmSymbolsPerByte, &profile});
  return std::shared_ptr<const Bytestream>(std::move(bytestream));
}

}  // namespace

Result<std::shared_ptr<const Bytestream>> ibm_materialize_bytestream(const Bitstream& bitstream,
                                                                     std::uint64_t cache_bytes) {
  return materialize(bitstream, cache_bytes, nullptr);
}

Result<std::shared_ptr<const Bytestream>> ibm_materialize_fresh_bytestream(const Bitstream& bitstream,
                                                                           std::uint64_t cache_bytes,
                                                                           const ClockedCellBits& fresh) {
  return materialize(bitstream, cache_bytes, &fresh);
}

Result<SectorRecognition> recognize_ibm_sectors(const Bytestream& bytestream, std::uint64_t) {
  IbmSectorRecognizer recognizer = KV_TRY(begin_ibm_recognition(bytestream.profile->id));
  std::vector<IbmFramedByte> bytes;
  std::vector<IbmFramingFact> facts;
  for (const ByteLocationSummary& location : bytestream.layer.locations()) {
    const std::vector<ByteRecord> records = KV_TRY(bytestream.layer.byte_records(location));
    const std::vector<FramingFact> stated = KV_TRY(bytestream.layer.read_fact_chunks(location));
    bytes.resize(records.size());
    for (std::size_t b = 0; b < records.size(); ++b)
      bytes[b] = IbmFramedByte{records[b].position, records[b].value, records[b].outcome == ByteOutcome::Byte};
    facts.clear();
    // The recognizer re-finds the marks by kind and position; the sentences stay in the layer.
    for (const FramingFact& fact : stated) facts.push_back(IbmFramingFact{ibm_kind(fact.kind), fact.at, fact.length});
    recognizer.add_location(
        IbmLocationKey{location.location.side, location.location.position.numerator,
                       location.location.position.denominator},
        bytes, facts);
  }
  return SectorRecognition{std::make_shared<const IbmSectors>(std::move(recognizer).finish())};
}

}  // namespace kolvatine
