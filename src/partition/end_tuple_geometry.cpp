/*
 * Reads sector 0 and, for each primary MBR entry, solves for the heads and sectors per track that
 * put the entry's CHS end tuple on the last block of its LBA extent. Only entries with exactly one
 * answer are kept.
 */
#include "partition/end_tuple_geometry.hpp"

#include <array>
#include <optional>

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "partition/mbr.hpp"

namespace kolvatine {

namespace {

struct Solution {
  std::uint64_t heads;
  std::uint64_t sectors;
};

// Sectors per track t from S to 63 with u = t * q, q - H = C * heads, H < heads <= 256.
std::optional<Solution> unique_geometry(std::uint64_t u, std::uint64_t c, std::uint64_t h, std::uint64_t s) {
  std::optional<Solution> first;
  // Example: end tuple cylinder 2, head 15, sector 63 with last block 3023 gives u = 2961. Only t
  // = 63 is tried, so q = 47 and heads = (47 - 15) / 2 = 16.
  for (std::uint64_t t = s; t <= 63; ++t) {
    if (u % t != 0) continue;
    const std::uint64_t q = u / t;
    if (q < h || (q - h) % c != 0) continue;
    const std::uint64_t heads = (q - h) / c;
    // Heads must exceed the tuple's head index, since heads count from 0.
    if (heads <= h || heads > 256) continue;
    if (first) return std::nullopt;  // two geometries fit: the tuple settles nothing
    first = Solution{heads, t};
  }
  return first;
}

}  // namespace

std::vector<EndTupleReading> mbr_end_tuple_geometry(Device& device) {
  std::vector<EndTupleReading> out;
  if (device.len() < 512) return out;
  std::array<std::uint8_t, 512> sector{};
  if (!device.read_at(0, sector)) return out;
  if (!has_boot_signature(sector) || plausible_fat_boot_record(sector)) return out;
  std::uint32_t ordinal = 0;
  for (std::size_t slot : {446u, 462u, 478u, 494u}) {
    const std::uint8_t* e = sector.data() + slot;
    if (e[4] == 0) continue;
    // Counted before the checks below, so a skipped entry still uses up its ordinal.
    ++ordinal;
    const std::uint64_t h = e[5];
    const std::uint64_t s = e[6] & 0x3F;
    // The top two bits of the sector byte are cylinder bits 8 and 9.
    const std::uint64_t c = e[7] + static_cast<std::uint64_t>(e[6] & 0xC0) * 4;
    const std::uint64_t start = load_le32(e + 8);
    const std::uint64_t count = load_le32(e + 12);
    // A zero cylinder would divide by zero, and a zero sector or count would underflow the
    // arithmetic below.
    if (s == 0 || c == 0 || count == 0) continue;
    const std::uint64_t last = start + count - 1;
    // Keeps u from wrapping below zero.
    if (last < s - 1) continue;
    const std::uint64_t u = last - (s - 1);
    const std::optional<Solution> found = unique_geometry(u, c, h, s);
    if (!found) continue;
    out.push_back(EndTupleReading{
        ordinal, static_cast<std::uint32_t>(found->heads), static_cast<std::uint32_t>(found->sectors),
        format_text("the entry's end tuple names cylinder {}, head {}, sector {}, and the extent the same entry "
                    "declares ends at block {}: {} heads of {} sectors is the one geometry within the field widths "
                    "that puts the first where the second is",
                    c, h, s, last, found->heads, found->sectors)});
  }
  return out;
}

}  // namespace kolvatine
