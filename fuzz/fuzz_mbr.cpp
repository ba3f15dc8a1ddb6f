// Sector 0 readers, the extended chain, the pool builders, check_type and the end-tuple geometry.
#include <cstdlib>

#include "fuzz_device.hpp"
#include "partition/check_type.hpp"
#include "partition/end_tuple_geometry.hpp"
#include "partition/mbr.hpp"
#include "partition/partition_pool.hpp"

using namespace kolvatine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputDevice device(data, size);
  if (Result<SectorZeroReading> reading = parse_mbr(device)) {
    const PartitionPool pool = pool_from_sector_zero(*reading, device.len());
    // Four primaries and at most one chain of bounded length.
    if (pool.partitions.size() > 4 + kMaxExtendedBootRecords) std::abort();
    for (const Partition& p : pool.partitions) {
      (void)check_type(p, PartitionTypeReading::DosPrimary);
      (void)check_type(p, PartitionTypeReading::DosExtended);
      if (p.start_bytes.has_value() != p.length_bytes.has_value()) std::abort();
    }
  }
  if (Result<SectorZeroReading> reading = classify_sector_zero(device))
    (void)direct_partition_unschemed(*reading, device.len());
  (void)mbr_end_tuple_geometry(device);
  return 0;
}
