// Creating or replacing a file's contents, and writing inside a file.
#include <algorithm>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "filesystem/dos_name.hpp"
#include "filesystem/fat_write.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "filesystem/fat_write_clusters.hpp"
#include "filesystem/fat_write_directory.hpp"

namespace kolvatine {

// Creates the file, or replaces an existing file's contents in full. Every check runs and every
// cluster is found before the first write. The directory entry is written last, after the FAT
// links, the prepared slot and the data.
Status fat_write_file(const FatVolume& v, Device& d, PathComponents components, std::span<const std::uint8_t> contents) {
  const FatParent parent = KV_TRY(fat_resolve_parent(v, d, components));
  const DosName name = KV_TRY(validate_dos_name(parent.last));
  KV_CHECK(fat_check_size_field(components, contents.size()));
  const FatDirectoryPlace place = KV_TRY(fat_place_in_directory(v, d, parent.directory_cluster, parent.last));

  std::vector<std::uint32_t> old_chain;
  bool grow = false;
  // An existing entry keeps its slot; a first_cluster below 2 means it holds no clusters, so there
  // is no chain to free.
  if (place.existing) {
    if (place.existing->is_directory)
      return fail(fat_error(ErrorCategory::IsDirectory, format_text("'{}' is a directory", parent.last)));
    if (place.existing->first_cluster >= 2) old_chain = KV_TRY(fat_chain(v, d, place.existing->first_cluster));
  } else {
    grow = KV_TRY(fat_needs_growth(place));
  }

  // The old chain is freed before allocating, so its clusters count as available and first-fit
  // takes them back in ascending order with the free ones.
  const std::uint64_t clusters = ceil_div(contents.size(), v.cluster_bytes);
  // Example: 5000 bytes with 2048-byte clusters need 3 clusters. A full subdirectory adds one
  // more, taken[0], which grows the directory while taken[1] onward hold the file.
  const std::uint64_t need = clusters + (grow ? 1 : 0);
  std::vector<std::uint32_t> reclaimed = old_chain;
  std::sort(reclaimed.begin(), reclaimed.end());
  const std::vector<std::uint32_t> taken = KV_TRY(fat_find_clusters(v, d, need, reclaimed));
  if (taken.size() < need)
    return fail(fat_error(ErrorCategory::NoSpace,
                          format_text("volume full: {} clusters needed, {} available", need, taken.size())));
  KV_CHECK(fat_require_clusters_on_device(v, d, taken));

  const DosTimestamp now = dos_timestamp_now();
  FatEntryUpdates updates;
  // The freed entries are recorded first and the new chain's links after them.
  for (std::uint32_t c : old_chain) updates.set(c, 0);
  FatPlannedSlot slot;
  if (place.existing)
    slot.offset = place.existing->slot_offset;
  else
    slot = fat_plan_slot(v, place, grow ? std::optional<std::uint32_t>(taken[0]) : std::nullopt, updates);
  const std::span<const std::uint32_t> file_clusters = std::span(taken).subspan(grow ? 1 : 0);
  updates.link(file_clusters, fat_end_of_chain(v));

  KV_CHECK(updates.apply(v, d));
  KV_CHECK(fat_prepare_slot(v, d, slot));
  KV_CHECK(fat_write_cluster_contents(v, d, file_clusters, contents));
  // An empty file records first cluster 0, and the size cast is exact because fat_check_size_field
  // has passed.
  const std::uint16_t first = file_clusters.empty() ? 0 : static_cast<std::uint16_t>(file_clusters[0]);
  return fat_write_dir_entry_at(d, slot.offset, name.field, kFatAttributeArchive, first,
                                static_cast<std::uint32_t>(contents.size()), now);
}

// Overwrites bytes inside the file without changing its size or its chain; only the entry's
// modification time and date change.
Status fat_write_file_at(const FatVolume& v, Device& d, PathComponents components, std::uint64_t offset,
                         std::span<const std::uint8_t> data) {
  const FatLookup found = KV_TRY(fat_lookup(v, d, components));
  if (found.attribute & kFatAttributeDirectory)
    return fail(fat_error(ErrorCategory::IsDirectory, format_text("'{}' is a directory", join_path_components(components))));
  if (!span_within(offset, data.size(), found.size))
    return fail(fat_error(ErrorCategory::Io,
                          format_text("write past end of '{}' (offset {}, length {}, size {}); resize the file first",
                                      join_path_components(components), offset, data.size(), found.size)));
  // An empty write that is in bounds changes nothing, not even the timestamp.
  if (data.empty()) return {};
  const std::vector<std::uint32_t> chain = KV_TRY(fat_chain(v, d, found.first_cluster));
  // Example: with 512-byte clusters, offset 1000 and length 100 touch bytes 1000 to 1099, which
  // are chain indices 1 through 2.
  const std::uint64_t first_index = offset / v.cluster_bytes;
  const std::uint64_t last_index = (offset + data.size() - 1) / v.cluster_bytes;
  if (last_index >= chain.size())
    return fail(fat_error(ErrorCategory::InvalidImage, format_text("FAT chain shorter than the recorded size of '{}'",
                                                                   join_path_components(components))));
  KV_CHECK(fat_require_clusters_on_device(
      v, d, std::span(chain).subspan(first_index, last_index - first_index + 1)));
  const DosTimestamp now = dos_timestamp_now();
  KV_CHECK(fat_write_chain_span(v, d, chain, offset, data));
  std::uint8_t time[2];
  std::uint8_t date[2];
  store_le16(time, now.time);
  store_le16(date, now.date);
  // The time sits at byte 22 and the date at byte 24 of the entry, as fat_encode_dir_entry lays
  // them out.
  KV_CHECK(d.write_at(found.slot_offset + 22, time));
  return d.write_at(found.slot_offset + 24, date);
}

}  // namespace kolvatine
