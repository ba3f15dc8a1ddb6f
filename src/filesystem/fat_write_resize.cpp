// Setting a file's size.
#include <algorithm>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/dos_name.hpp"
#include "filesystem/fat_write.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "filesystem/fat_write_clusters.hpp"
#include "filesystem/fat_write_directory.hpp"

namespace kolvatine {

// Sets the size of a file, creating the entry when the file is absent. Bytes beyond the old size
// read as zero.
Status fat_resize_file(const FatVolume& v, Device& d, PathComponents components, std::uint64_t size) {
  const FatParent parent = KV_TRY(fat_resolve_parent(v, d, components));
  const DosName name = KV_TRY(validate_dos_name(parent.last));
  KV_CHECK(fat_check_size_field(components, size));
  const FatDirectoryPlace place = KV_TRY(fat_place_in_directory(v, d, parent.directory_cluster, parent.last));

  std::uint64_t old_size = 0;
  std::vector<std::uint32_t> old_chain;
  bool grow = false;
  if (place.existing) {
    if (place.existing->is_directory)
      return fail(fat_error(ErrorCategory::IsDirectory, format_text("'{}' is a directory", parent.last)));
    old_size = place.existing->size;
    if (place.existing->first_cluster >= 2) old_chain = KV_TRY(fat_chain(v, d, place.existing->first_cluster));
  } else {
    grow = KV_TRY(fat_needs_growth(place));
  }

  // Leading clusters stay where they are; a shrink releases the rest, a grow appends.
  const std::uint64_t wanted = ceil_div(size, v.cluster_bytes);
  // Example with 512-byte clusters: a 1300-byte file holds 3 clusters. Resizing it to 600 keeps 2,
  // releases 1 and needs none; resizing it to 3000 keeps all 3 and needs 3 more.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, old_chain.size()));
  std::vector<std::uint32_t> released(old_chain.begin() + static_cast<std::ptrdiff_t>(kept), old_chain.end());
  const std::uint64_t need = (wanted - kept) + (grow ? 1 : 0);
  std::sort(released.begin(), released.end());
  const std::vector<std::uint32_t> taken = KV_TRY(fat_find_clusters(v, d, need, released));
  if (taken.size() < need)
    return fail(fat_error(ErrorCategory::NoSpace,
                          format_text("volume full: {} clusters needed, {} free", need, taken.size())));

  std::vector<std::uint32_t> chain(old_chain.begin(), old_chain.begin() + static_cast<std::ptrdiff_t>(kept));
  const std::span<const std::uint32_t> added = std::span(taken).subspan(grow ? 1 : 0);
  chain.insert(chain.end(), added.begin(), added.end());

  // Bytes past the old size may hold anything: the tail of the last cluster in use, and whole
  // clusters when the old chain ran longer than the old size needed. A grow zeroes them all.
  const std::uint64_t kept_bytes = kept * v.cluster_bytes;
  // Example: an old size of 1300 in 3 kept clusters (1536 bytes), grown to 3000, zeroes bytes 1300
  // to 1536. Those lie in chain index 1300 / 512 = 2, one cluster. A shrink, or an old size that
  // exactly fills its kept clusters, zeroes nothing here.
  const bool zero_kept_tail = size > old_size && old_size < kept_bytes;
  KV_CHECK(fat_require_clusters_on_device(v, d, taken));
  if (zero_kept_tail)
    KV_CHECK(fat_require_clusters_on_device(v, d, std::span(chain).subspan(old_size / v.cluster_bytes,
                                                                           kept - old_size / v.cluster_bytes)));

  const DosTimestamp now = dos_timestamp_now();
  FatEntryUpdates updates;
  // Only the released clusters are freed; the kept ones are relinked together with the added ones
  // below.
  for (auto it = old_chain.begin() + static_cast<std::ptrdiff_t>(kept); it != old_chain.end(); ++it) updates.set(*it, 0);
  FatPlannedSlot slot;
  if (place.existing)
    slot.offset = place.existing->slot_offset;
  else
    slot = fat_plan_slot(v, place, grow ? std::optional<std::uint32_t>(taken[0]) : std::nullopt, updates);
  updates.link(chain, fat_end_of_chain(v));

  KV_CHECK(updates.apply(v, d));
  KV_CHECK(fat_prepare_slot(v, d, slot));
  // Added clusters are zeroed whole, and the kept tail is zeroed separately.
  KV_CHECK(fat_write_zero_clusters(v, d, added));
  if (zero_kept_tail) KV_CHECK(fat_zero_chain_span(v, d, chain, old_size, kept_bytes));
  const std::uint16_t first = chain.empty() ? 0 : static_cast<std::uint16_t>(chain[0]);
  return fat_write_dir_entry_at(d, slot.offset, name.field, kFatAttributeArchive, first,
                                static_cast<std::uint32_t>(size), now);
}

}  // namespace kolvatine
