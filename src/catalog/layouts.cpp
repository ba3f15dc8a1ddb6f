/*
 * Holds the two DOS floppy layouts as a constant table and answers lookups by code and by exact
 * spelling. It also renders a layout's full parameter set as one sentence. A record carries its
 * spelling, display name, article, the FAT12 parameter block and the device type, so callers read
 * everything from one entry.
 */
#include "catalog/layouts.hpp"

#include <array>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Entries sit in the order of the enum values, because recording_layout_record indexes this table
// by the code itself. The 1.2 MB block has one reserved sector, 224 root entries, 7 sectors per
// FAT, descriptor F9, one sector per cluster and two FAT copies.
constexpr std::array<RecordingLayoutRecord, 2> kLayouts = {{
    {RecordingLayout::Dos12, "dos-1.2", "DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors)",
     &kArticleFlexible525Hd, RecordingParameters{{512, 80, 2, 15}, 1, 224, 7, 0xF9, 1, 2}, device_types::pc_525_hd},
    {RecordingLayout::Dos144, "dos-1.44", "DOS 1.44 MB floppy layout (FAT12, 80 cylinders, 2 heads, 18 sectors)",
     &kArticleFlexible35Hd, RecordingParameters{{512, 80, 2, 18}, 1, 224, 9, 0xF0, 1, 2}, device_types::pc_35_hd},
}};

// 80 cylinders × 2 heads × 15 sectors = 2400 sectors, and 2400 × 512 = 1228800 bytes. For 1.44 MB
// it is 80 × 2 × 18 = 2880 sectors and 1474560 bytes.
static_assert(kLayouts[0].parameters.total_sectors() == 2400 && kLayouts[0].parameters.content_bytes() == 1228800);
static_assert(kLayouts[1].parameters.total_sectors() == 2880 && kLayouts[1].parameters.content_bytes() == 1474560);

}  // namespace

std::span<const RecordingLayoutRecord> recording_layouts() { return kLayouts; }

const RecordingLayoutRecord& recording_layout_record(RecordingLayout code) {
  // A code outside the enum wraps instead of reading past the table; a code of 2 yields the Dos12
  // record.
  return kLayouts[static_cast<std::size_t>(code) % kLayouts.size()];
}

Result<RecordingLayout> recording_layout(std::string_view spelling) {
  for (const RecordingLayoutRecord& layout : kLayouts) {
    // Comparison is exact and case-sensitive, so "DOS-1.44" fails.
    if (layout.spelling == spelling) return layout.code;
  }
  // The list of choices follows catalog order, giving "dos-1.2, dos-1.44".
  std::string list;
  for (std::size_t i = 0; i < kLayouts.size(); ++i) {
    if (i != 0) list += ", ";
    list += kLayouts[i].spelling;
  }
  return fail_io(ErrorCategory::Unsupported,
                 format_text("'{}' names no layout this release records; the layouts it records are {}", spelling,
                             list));
}

std::string describe_recording_layout(RecordingLayout code) {
  const RecordingLayoutRecord& layout = recording_layout_record(code);
  const RecordingParameters& p = layout.parameters;
  return format_text(
      "{} ({}): {} \u2014 media descriptor 0x{:02x}, {} reserved sector(s), {} FAT copies of {} sectors, a root "
      "directory of {} entries, {} sector(s) to a cluster; the boot record carries the parameter block and the "
      "signature with zero code bytes, and the volume serial is zero because no clock was consulted",
      layout.spelling, layout.name, display_coordinates(p.coordinates), p.media_descriptor, p.reserved_sectors,
      p.fat_copies, p.sectors_per_fat, p.root_entries, p.sectors_per_cluster);
}

}  // namespace kolvatine
