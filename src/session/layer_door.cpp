/*
 * Composes the single direct partition over a recording's sector layer and opens storage spaces
 * through it. resolve_layer_partition picks by the layer variant. A 1541 layer yields a
 * non-addressable record with no extent, and its sectors are carried along. An IBM layer has its
 * geometry composed into an extent, and the record spans that extent's length. The door functions
 * branch on what resolution produced: a non-null sectors pointer means 1541, and is_addressable
 * gates the volume door. layer_resolve_door chooses between the declared-namespace door and the
 * volume door.
 */
#include "session/layer_door.hpp"

#include "common/format_text.hpp"
#include "filesystem/cbmdos.hpp"

namespace kolvatine {

namespace {

constexpr const char kIbmLayerProvenance[] =
    "the library's own composition of the whole recording: a                  recording records no partition scheme, "
    "so the direct                  partition is what its content is reached through —                  synthetic, "
    "and never evidence — and its extent is the                  order the recording's own records state";

constexpr const char kC1541LayerProvenance[] =
    "the library's own composition of the whole recording: a recording records no partition scheme, so the direct "
    "partition is what its content is reached through — synthetic, and never evidence";

// A 1541 recording's blocks are addressed by the recording, so its direct partition has no extent.
Partition c1541_layer_record() {
  // Start and length are left unset and is_addressable is false, so layer_volume_door declines
  // this record and only the 'cbmdos' declaration reaches it.
  Partition record;
  record.placement = PartitionPlacement::Direct;
  record.provenance = kC1541LayerProvenance;
  record.ordinal = 0;
  record.role = PartitionRole::Data;
  record.is_addressable = false;
  record.determination = Determination::None;
  return record;
}

// Only 'cbmdos' is accepted; any other id is refused with the rule "unclaimed-namespace" before
// the layer is touched. The catalog is opened over the shared sectors and stored as the general
// NamespaceCatalog. The space gets no extent, since 1541 blocks have no position.
Result<StorageSpace> c1541_filesystem_as(std::shared_ptr<const C1541Sectors> sectors, std::string_view id) {
  if (id != "cbmdos")
    return fail(Error::io(ErrorCategory::Unsupported,
                          format_text("this partition is composed over a recording's own record layer, whose blocks are "
                                      "addressed by the recording rather than by position: the one namespace declared "
                                      "over it is 'cbmdos', not '{}'",
                                      id),
                          "unclaimed-namespace"));
  StorageSpace space;
  std::unique_ptr<CbmDosCatalog> catalog = KV_TRY(cbmdos_open(std::move(sectors)));
  space.catalog = std::unique_ptr<NamespaceCatalog>(std::move(catalog));
  return space;
}

// The record spans the whole composed extent, from byte 0 to its length.
Partition ibm_layer_record(std::uint64_t length) {
  Partition record;
  record.start_bytes = 0;
  record.length_bytes = length;
  record.placement = PartitionPlacement::Direct;
  record.provenance = kIbmLayerProvenance;
  record.ordinal = 0;
  record.role = PartitionRole::Data;
  record.is_addressable = true;
  record.determination = Determination::None;
  return record;
}

// Carries both the record's extent and the layer's own device; the catalog is left for the caller
// to set.
StorageSpace layer_space(const LayerPartition& partition) {
  StorageSpace space;
  space.extent = partition_extent(partition.record);
  space.layer_extent = partition.extent;
  return space;
}

}  // namespace

// The 1541 branch returns a null extent and the IBM branch returns null sectors; later doors tell
// the two kinds apart by which pointer is set. A layer whose records give no uniform geometry is
// refused by ibm_geometry_result.
Result<LayerPartition> resolve_layer_partition(const LayerSource& source) {
  if (const auto* c1541 = std::get_if<std::shared_ptr<const C1541Sectors>>(&source))
    return LayerPartition{c1541_layer_record(), nullptr, *c1541};
  const std::shared_ptr<const IbmSectors>& sectors = std::get<std::shared_ptr<const IbmSectors>>(source);
  std::shared_ptr<IbmExtent> extent = KV_TRY(ibm_geometry_result(sectors));
  return LayerPartition{ibm_layer_record(extent->len()), std::move(extent), nullptr};
}

// Only an IBM record is addressable. Its space is still returned, with a catalog that is already a
// refusal, so a caller gets the extent by position and no namespace.
std::optional<StorageSpace> layer_volume_door(const LayerPartition& partition) {
  if (!partition.record.is_addressable) return std::nullopt;
  // The extent is served by position; nothing determines a namespace over it.
  StorageSpace space = layer_space(partition);
  // Nothing determines a namespace here, so the catalog is set to a failure rather than left
  // empty.
  space.catalog = fail(undeclared_namespace_refusal());
  return space;
}

std::optional<StorageSpace> layer_filesystem_door(const LayerPartition& partition) {
  // A recording's direct partition determines no namespace: it is always declared.
  (void)partition;
  return std::nullopt;
}

// The id is validated first, so an ill-formed id is refused the same way over either kind of
// layer.
Result<StorageSpace> layer_filesystem_as(const LayerPartition& partition, std::string_view id) {
  KV_CHECK(check_namespace_id(id));
  // A non-null sectors pointer means a 1541 layer, which has its own namespace rule.
  if (partition.sectors) return c1541_filesystem_as(partition.sectors, id);
  if (id == "cbmdos") {
    // The wording's runs of spaces are part of the text callers match, byte for byte.
    return fail(Error::io(ErrorCategory::Unsupported,
                          format_text("this partition composes an addressed extent{0}ordered by the geometry its "
                                      "records state, and{0}'{1}' addresses its blocks by the recording{0}instead; a "
                                      "CBM DOS recording is read through its{0}own sector layer",
                                      std::string(30, ' '), id),
                          "unclaimed-namespace"));
  }
  StorageSpace space = layer_space(partition);
  // Guards the open below, which needs the layer's device as well as the record's extent.
  if (!space.extent || !space.layer_extent) return fail(no_extent_refusal(id));
  // On an IBM layer, any valid id other than 'cbmdos' is handed to the declared-namespace reader
  // over the layer's device.
  space.catalog = KV_TRY(open_declared_namespace(space.layer_extent, id));
  return space;
}

// A declared id always wins. Without one an IBM layer opens its volume door, and a 1541 layer,
// which has no volume door, reaches the final refusal.
Result<StorageSpace> layer_resolve_door(const LayerPartition& partition, const std::optional<std::string>& declared_id) {
  if (declared_id) return layer_filesystem_as(partition, *declared_id);
  if (std::optional<StorageSpace> space = layer_volume_door(partition)) return std::move(*space);
  return fail_io(ErrorCategory::Unsupported,
                 "this partition composes no addressed extent and nothing declares a namespace over it, so there is "
                 "no vantage left to reach it by");
}

// The refusal does not depend on the partition: recording a layout is refused over every layer,
// with the rule "partition-no-extent".
Status layer_record_as(const LayerPartition&) {
  return fail(Error::io(ErrorCategory::Unsupported,
                        "this partition is composed over a recording's own layer, which is a disk somebody already "
                        "recorded; a layout is recorded onto a blank article its author made",
                        "partition-no-extent"));
}

}  // namespace kolvatine
