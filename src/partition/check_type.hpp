// Checking a partition's recorded type against a caller's declaration of what it is.
#pragma once

#include "partition/partition.hpp"
#include "partition/partition_types.hpp"

namespace kolvatine {

// Rules "no-declared-type" (the direct partition) and "partition-type-disagrees".
Status check_type(const Partition& partition, PartitionTypeReading reading);

}  // namespace kolvatine
