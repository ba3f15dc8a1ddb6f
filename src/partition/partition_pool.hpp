// The builders of every partition pool: the MBR rows of a schemed device, and the direct
// partition every other medium is reached through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "partition/mbr.hpp"
#include "partition/partition.hpp"

namespace kolvatine {

Partition describe_mbr_entry(const MbrEntry& entry);
PartitionPool pool_from_sector_zero(const SectorZeroReading& reading, std::uint64_t content_length);

// The direct partition over the extent 0 .. content length, addressable, determining no namespace.
PartitionPool direct_partition(ContentOutcome outcome, std::string content_reason, std::uint64_t content_length,
                               bool composes_volume, std::string provenance);
PartitionPool direct_partition_unschemed(const SectorZeroReading& reading, std::uint64_t content_length);
// After a DOS layout was recorded onto a blank article; `layout` is "dos-1.2" or "dos-1.44".
PartitionPool direct_partition_floppy(std::uint64_t content_length, std::string_view layout);
PartitionPool direct_partition_flux();
PartitionPool direct_partition_namespace();
// An authored medium with stated coordinates and nothing recorded yet.
PartitionPool direct_partition_authored_coordinates(std::uint64_t content_length);
// An authored blank article with nothing recorded on it.
PartitionPool direct_partition_authored_article();

}  // namespace kolvatine
