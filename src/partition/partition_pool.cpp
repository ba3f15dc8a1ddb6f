/*
 * Builds the PartitionPool that says how a medium's content is reached. pool_from_sector_zero
 * turns an MBR table reading into one Partition per row through describe_mbr_entry, and hands
 * every other sector-zero reading to direct_partition_unschemed. Every other builder yields a
 * single direct partition with ordinal 0. It comes either from direct_partition, with an extent
 * from 0 to the content length and addressable, or from extentless, with no start, no length and
 * not addressable. Each builder pairs one fixed provenance text with one content outcome. The
 * presence of that text is what Partition::is_direct tests.
 */
#include "partition/partition_pool.hpp"

#include "common/format_text.hpp"
#include "partition/partition_types.hpp"

namespace kolvatine {

namespace {

// These texts differ only in the medium they describe. Each is stored as Partition::provenance,
// and its presence alone marks the partition as direct.
const char* kUnschemedProvenance =
    "the library's own composition of the whole content: this medium records no partition scheme, so the direct "
    "partition is what the content is reached through — synthetic, and never evidence";
const char* kFloppyProvenance =
    "the library's own composition of the whole recording: a floppy records no partition scheme, so the direct "
    "partition is what its content is reached through — synthetic, and never evidence";
const char* kFluxProvenance =
    "the library's own composition of the whole recording: a flux medium records no partition scheme, so the "
    "direct partition is what its content is reached through — synthetic, and never evidence";
const char* kNamespaceProvenance =
    "the library's own composition of the whole content: this medium's native vantage is a namespace, so it "
    "records no partition scheme and has no addressed extent to be a position within — synthetic, and never "
    "evidence";
const char* kAuthoredCoordinatesProvenance =
    "the library's own composition of the whole content: this medium was authored and nothing has been recorded "
    "onto it, so it records no partition scheme and the direct partition is what its content is reached through — "
    "synthetic, and never evidence";
const char* kAuthoredArticleProvenance =
    "the library's own composition of the whole medium: this blank was authored as an article and nothing is "
    "recorded on it, so the direct partition has no addressed extent and no namespace — synthetic, and never "
    "evidence";

// Sets only the fields every direct partition shares: ordinal 0, Direct placement and Data role.
// The caller decides the extent, addressability, volume id and determination.
Partition direct_member(std::string provenance) {
  Partition p;
  p.ordinal = 0;
  p.placement = PartitionPlacement::Direct;
  p.role = PartitionRole::Data;
  p.provenance = std::move(provenance);
  return p;
}

// A direct partition with no addressed extent.
PartitionPool extentless(ContentOutcome outcome, Determination determination, std::string provenance) {
  PartitionPool pool;
  pool.content = outcome;
  // start_bytes and length_bytes both stay empty and is_addressable stays false, so the
  // both-or-neither rule on the extent holds. No volume_id is set.
  Partition p = direct_member(std::move(provenance));
  p.determination = determination;
  pool.partitions.push_back(std::move(p));
  return pool;
}

}  // namespace

// Direct falls out of the switch to the final return, so any value not listed as Primary or
// Logical also spells "direct".
const char* placement_spelling(PartitionPlacement placement) {
  switch (placement) {
    case PartitionPlacement::Primary: return "primary";
    case PartitionPlacement::Logical: return "logical";
    case PartitionPlacement::Direct: break;
  }
  return "direct";
}

// Every value other than Data, not only Structure, spells "structure".
const char* role_spelling(PartitionRole role) { return role == PartitionRole::Data ? "data" : "structure"; }

// UnknownNonblank leaves the switch to the final return, so an out-of-range value also spells
// "unknown-nonblank".
const char* content_outcome_spelling(ContentOutcome outcome) {
  switch (outcome) {
    case ContentOutcome::Blank: return "blank";
    case ContentOutcome::Schema: return "schema";
    case ContentOutcome::DirectVolume: return "direct-volume";
    case ContentOutcome::UnknownNonblank: break;
  }
  return "unknown-nonblank";
}

// A row is readable only when three things hold: its type is not extended, the MBR reader named
// it, and it carries no issue. Only then is it addressable, given volume id (2 << 56) + ordinal,
// and determined as Fat. For example, row 3 of named type 0x06 with no issue gets id (2 << 56) +
// 3. An extended 0x0F row stays unaddressed, has no volume and takes the Structure role.
Partition describe_mbr_entry(const MbrEntry& entry) {
  Partition p;
  p.start_bytes = entry.start_bytes;
  p.length_bytes = entry.length_bytes;
  p.ordinal = entry.ordinal;
  p.active = entry.active;
  p.type_byte = entry.type_byte;
  p.type_reading = std::string(type_reading(entry.type_byte));
  // Primary maps to Primary; Logical and any other value map to Logical.
  p.placement = entry.placement == MbrPlacement::Primary ? PartitionPlacement::Primary : PartitionPlacement::Logical;
  // This produces, for example, "declared by the MBR partition table at primary entry 2", or "at
  // extended-chain entry 5" for a row of the chain.
  p.evidence.push_back(format_text("declared by the MBR partition table at {} entry {}",
                                   entry.placement == MbrPlacement::Primary ? "primary" : "extended-chain",
                                   entry.ordinal));
  p.role = is_extended_type(entry.type_byte) ? PartitionRole::Structure : PartitionRole::Data;
  p.is_claimed = entry.type_name.has_value();
  const bool readable = !is_extended_type(entry.type_byte) && entry.type_name && !entry.issue;
  p.is_addressable = readable;
  if (readable) p.volume_id = volume_id_for(entry.ordinal);
  p.determination = readable ? Determination::Fat : Determination::None;
  // The issue is copied even when the row is not readable, so the caller can see why it was
  // reported but not read.
  p.issue = entry.issue;
  return p;
}

// Only an MbrTable sets scheme "mbr" and Schema content, and content_length is unused on that
// path. Rows keep the table's reading order. A table with no rows gives a schemed pool with no
// partitions.
PartitionPool pool_from_sector_zero(const SectorZeroReading& reading, std::uint64_t content_length) {
  const MbrTable* table = std::get_if<MbrTable>(&reading);
  if (!table) return direct_partition_unschemed(reading, content_length);
  PartitionPool pool;
  pool.scheme = "mbr";
  pool.scheme_evidence.push_back("sector 0 carries the boot signature and parses as an MBR partition table");
  pool.content = ContentOutcome::Schema;
  for (const MbrEntry& row : table->rows) pool.partitions.push_back(describe_mbr_entry(row));
  return pool;
}

// The direct partition always covers 0 to content_length, is addressable and determines no
// namespace. It gets volume id (2 << 56) + 0 only when composes_volume is true.
PartitionPool direct_partition(ContentOutcome outcome, std::string content_reason, std::uint64_t content_length,
                               bool composes_volume, std::string provenance) {
  PartitionPool pool;
  pool.content = outcome;
  pool.content_reason = std::move(content_reason);
  Partition p = direct_member(std::move(provenance));
  p.start_bytes = 0;
  p.length_bytes = content_length;
  p.is_addressable = true;
  p.determination = Determination::None;
  if (composes_volume) p.volume_id = volume_id_for(0);
  pool.partitions.push_back(std::move(p));
  return pool;
}

// A filesystem boot record gives DirectVolume content with a volume composed over the whole
// content. A sector note gives UnknownNonblank with the note's text as content_reason and no
// volume.
PartitionPool direct_partition_unschemed(const SectorZeroReading& reading, std::uint64_t content_length) {
  if (std::holds_alternative<FilesystemBootRecord>(reading))
    return direct_partition(ContentOutcome::DirectVolume, {}, content_length, true, kUnschemedProvenance);
  if (const SectorNote* note = std::get_if<SectorNote>(&reading))
    return direct_partition(ContentOutcome::UnknownNonblank, note->text, content_length, false, kUnschemedProvenance);
  // A blank sector 0 (an MBR table never reaches here, but reads as blank content if it did).
  return direct_partition(ContentOutcome::Blank, {}, content_length, false, kUnschemedProvenance);
}

// This is the one direct_partition caller that overrides the determination, to Fat, after
// construction. It also records evidence even though scheme stays empty.
PartitionPool direct_partition_floppy(std::uint64_t content_length, std::string_view layout) {
  PartitionPool pool = direct_partition(ContentOutcome::DirectVolume, {}, content_length, true, kFloppyProvenance);
  pool.partitions.front().determination = Determination::Fat;
  pool.scheme_evidence.push_back(format_text("the author recorded the '{}' layout onto this blank article, which lays "
                                             "a FAT12 volume over the whole of it and no partition table at all",
                                             layout));
  return pool;
}

// DirectVolume content with no extent, no determination and no volume id.
PartitionPool direct_partition_flux() {
  return extentless(ContentOutcome::DirectVolume, Determination::None, kFluxProvenance);
}

// The only builder that determines a Native namespace. Like flux, it has no extent.
PartitionPool direct_partition_namespace() {
  return extentless(ContentOutcome::DirectVolume, Determination::Native, kNamespaceProvenance);
}

// It has an extent over the stated length, but the content is Blank and no volume is composed.
PartitionPool direct_partition_authored_coordinates(std::uint64_t content_length) {
  return direct_partition(ContentOutcome::Blank, {}, content_length, false, kAuthoredCoordinatesProvenance);
}

// Blank content with no extent and no namespace.
PartitionPool direct_partition_authored_article() {
  return extentless(ContentOutcome::Blank, Determination::None, kAuthoredArticleProvenance);
}

}  // namespace kolvatine
