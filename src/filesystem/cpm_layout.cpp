/*
 * Holds the two declared CP/M layouts in one function-local static table and hands them out by
 * position or by id. Both entries carry the same volume parameters and differ only in their skew
 * lists. Nothing here reads a device.
 */
#include "filesystem/cpm_layout.hpp"

#include <array>

namespace kolvatine {

namespace {

// The table is built on the first call and lives for the rest of the program, so the references
// and pointers handed out below stay valid for holders such as CpmDeclaredAdapter, which keeps a
// const reference.
const std::array<CpmLayout, 2>& layouts() {
  static const std::array<CpmLayout, 2> table = {
      CpmLayout{"cpm-heath-h17",
                "Heath CP/M 2.2 (H-17 hard-sectored 5.25-inch)",
                Dpb{20, 1024, 92, 64, 3, 2560, {0, 4, 8, 2, 6, 1, 5, 9, 3, 7}},
                "solved against the CP/M 2.2.02 distribution disk, confirmed by reading its files back, and then "
                "confirmed field by field against the disk parameter block those disks carry in their own reserved "
                "tracks; the 2.2.03 distribution's three disks read under it unchanged and state the same block"},
      CpmLayout{"cpm-heath-soft",
                "Heath CP/M 2.2 (soft-sectored 5.25-inch)",
                Dpb{20, 1024, 92, 64, 3, 2560, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                "derived from the soft-sectored CP/M 2.2.03 distribution and confirmed by reading its files back; its "
                "volume parameters are the hard-sectored block's unchanged \u2014 which that block's own on-disk BIOS "
                "states \u2014 and only the sector translation differs, that recording carrying its interleave in the "
                "sector numbering rather than in the drive"},
  };
  return table;
}

}  // namespace

std::span<const CpmLayout> cpm_layouts() { return layouts(); }
// Positions 0 and 1 follow the table's order, which the header documents as catalog order.
const CpmLayout& cpm_heath_h17_layout() { return layouts()[0]; }
const CpmLayout& cpm_heath_soft_layout() { return layouts()[1]; }

// A linear search over the two entries. The first id that compares equal byte for byte wins, and
// an id matching no entry gives nullptr.
const CpmLayout* cpm_layout_by_id(std::string_view id) {
  for (const CpmLayout& layout : layouts())
    if (layout.id == id) return &layout;
  return nullptr;
}

}  // namespace kolvatine
