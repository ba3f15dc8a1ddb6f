// Free clusters and FAT entries of a FAT12 or FAT16 volume being written.
//
// Nothing is held between calls: every probe reads the first FAT from the device (in windows,
// for the length of one call) and every update is written to each FAT copy at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "filesystem/fat.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// The value a chain's last entry holds: 0xFFFF on FAT16, 0xFFF on FAT12.
std::uint32_t fat_end_of_chain(const FatVolume& volume);

// The number of free clusters, counted in ascending order from cluster 2 and no further than
// `limit` (0 reads nothing).
Result<std::uint64_t> fat_count_free(const FatVolume& volume, Device& device, std::uint64_t limit);

// The first `n` free clusters, ascending; fewer is refused as "volume full". Marks nothing.
Result<std::vector<std::uint32_t>> fat_allocate(const FatVolume& volume, Device& device, std::uint64_t n);

// Up to `limit` clusters, ascending from 2, each free or named in `reclaimed` (ascending): the
// clusters first-fit allocation takes once the caller has freed `reclaimed`. Everything an
// operation will allocate is chosen by one such scan, before anything is written.
Result<std::vector<std::uint32_t>> fat_find_clusters(const FatVolume& volume, Device& device, std::uint64_t limit,
                                                     std::span<const std::uint32_t> reclaimed);

// Writes one entry into every FAT copy, in copy order. FAT12 entries share bytes with their
// neighbours, so each copy's own bytes are read and merged rather than copied from the first.
Status fat_set_entry(const FatVolume& volume, Device& device, std::uint64_t cluster, std::uint32_t value);

// The entry updates of one operation, written together: the result is the same as setting each
// in the order given (a later value for a cluster replaces an earlier one), but neighbouring
// entries reach each FAT copy in one read and one write.
class FatEntryUpdates {
 public:
  void set(std::uint32_t cluster, std::uint32_t value) { values_[cluster] = value; }
  // Each cluster's entry names the next one; the last holds the end-of-chain value.
  void link(std::span<const std::uint32_t> chain, std::uint32_t end_of_chain);
  Status apply(const FatVolume& volume, Device& device) const;
  bool empty() const { return values_.empty(); }

 private:
  std::map<std::uint32_t, std::uint32_t> values_;
};

}  // namespace kolvatine
