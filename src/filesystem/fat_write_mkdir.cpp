// Making a directory and its missing parents.

#include "common/format_text.hpp"
#include "filesystem/dos_name.hpp"
#include "filesystem/fat_write.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "filesystem/fat_write_clusters.hpp"
#include "filesystem/fat_write_directory.hpp"

namespace kolvatine {

namespace {

FatNameField dot_name(std::size_t dots) {
  FatNameField field;
  field.fill(' ');
  for (std::size_t i = 0; i < dots; ++i) field[i] = '.';
  return field;
}

}  // namespace

// Makes every missing directory along the path. A path that already exists in full succeeds with
// no change, and a non-directory on the way fails. The walk starts at the root, cluster 0.
Status fat_make_directory(const FatVolume& v, Device& d, PathComponents components) {
  if (components.empty()) return {};
  std::uint64_t current = 0;
  std::size_t missing = 0;
  FatDirectoryPlace place;
  for (; missing < components.size(); ++missing) {
    place = KV_TRY(fat_place_in_directory(v, d, current, components[missing]));
    // On break, place describes the directory current, which lacks components[missing].
    if (!place.existing) break;
    if (!place.existing->is_directory)
      return fail(fat_error(ErrorCategory::NotDirectory,
                            format_text("'{}' exists and is not a directory", components[missing])));
    current = place.existing->first_cluster;
  }
  if (missing == components.size()) return {};

  // Every new name is checked before any directory is made, so a bad one leaves even its valid
  // parents unmade.
  std::vector<DosName> names;
  for (std::size_t i = missing; i < components.size(); ++i) names.push_back(KV_TRY(validate_dos_name(components[i])));
  const bool grow = KV_TRY(fat_needs_growth(place));
  // Each new directory takes one cluster, plus one more when the slot search found the parent
  // full.
  const std::uint64_t need = names.size() + (grow ? 1 : 0);
  const std::vector<std::uint32_t> taken = KV_TRY(fat_find_clusters(v, d, need, {}));
  if (taken.size() < need)
    return fail(fat_error(ErrorCategory::NoSpace,
                          format_text("volume full: {} clusters needed, {} free", need, taken.size())));
  KV_CHECK(fat_require_clusters_on_device(v, d, taken));

  const DosTimestamp now = dos_timestamp_now();
  FatEntryUpdates updates;
  const FatPlannedSlot slot =
      fat_plan_slot(v, place, grow ? std::optional<std::uint32_t>(taken[0]) : std::nullopt, updates);
  const std::span<const std::uint32_t> made = std::span(taken).subspan(grow ? 1 : 0);
  for (std::uint32_t c : made) updates.set(c, fat_end_of_chain(v));

  KV_CHECK(updates.apply(v, d));
  KV_CHECK(fat_prepare_slot(v, d, slot));
  KV_CHECK(fat_write_zero_clusters(v, d, made));
  std::uint64_t parent = current;
  std::uint64_t slot_offset = slot.offset;
  // Each new cluster gets '.' pointing at itself and '..' pointing at its parent, which is 0 for
  // the root. Its name goes in the parent: first at the planned slot, then at byte 64 of the
  // previous new cluster, the slot after its dot entries. Example: with a existing, a/b/c puts b
  // in a and puts c in b's third slot.
  for (std::size_t i = 0; i < made.size(); ++i) {
    const std::uint32_t c = made[i];
    const std::uint64_t at = fat_cluster_offset(v, c);
    KV_CHECK(fat_write_dir_entry_at(d, at, dot_name(1), kFatAttributeDirectory, static_cast<std::uint16_t>(c), 0, now));
    KV_CHECK(fat_write_dir_entry_at(d, at + 32, dot_name(2), kFatAttributeDirectory,
                                    static_cast<std::uint16_t>(parent), 0, now));
    KV_CHECK(fat_write_dir_entry_at(d, slot_offset, names[i].field, kFatAttributeDirectory,
                                    static_cast<std::uint16_t>(c), 0, now));
    parent = c;
    slot_offset = at + 64;
  }
  return {};
}

}  // namespace kolvatine
