// The direct partition of a recording's own sector layer, and the doors a space over it opens
// through. A recording records no partition scheme, so its content is reached through this one
// fixed record, composed afresh from the layer whenever it is resolved; the layer outlives the
// medium it was recognized from for as long as a partition or space over it is held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "flux/c1541/sectors.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux/ibm/sectors.hpp"
#include "partition/partition.hpp"
#include "session/space.hpp"

namespace kolvatine {

// The sector layer a direct partition is composed over; whoever holds it keeps the layer alive.
using LayerSource = std::variant<std::shared_ptr<const IbmSectors>, std::shared_ptr<const C1541Sectors>>;

// The direct partition's record as resolved from its layer now, with what it is composed over:
// for an IBM layer, the extent its records compose; for a 1541 layer, the layer itself, read
// by track and sector.
struct LayerPartition {
  Partition record;
  std::shared_ptr<Device> extent;
  std::shared_ptr<const C1541Sectors> sectors;
};

// Refused where the layer's records compose no uniform geometry.
Result<LayerPartition> resolve_layer_partition(const LayerSource& source);

std::optional<StorageSpace> layer_volume_door(const LayerPartition& partition);
std::optional<StorageSpace> layer_filesystem_door(const LayerPartition& partition);
// The caller's declaration of the namespace, read over the layer's extent by the named reader.
Result<StorageSpace> layer_filesystem_as(const LayerPartition& partition, std::string_view id);
// Reopens a space for a verb, as `resolve_door` does over a pooled medium.
Result<StorageSpace> layer_resolve_door(const LayerPartition& partition, const std::optional<std::string>& declared_id);
// A layout is recorded onto a blank; a layer is a disk somebody already recorded.
Status layer_record_as(const LayerPartition& partition);

}  // namespace kolvatine
