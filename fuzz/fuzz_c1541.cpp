// The 1541 road above the bitstream: framing, sector recognition, reads by address, and the CBM
// DOS catalog over the sector layer.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_c1541
// fuzz/corpus/fuzz_c1541 -max_len=16384 -max_total_time=600.
//
// The input is a list of segments, each recorded onto the current location's bits:
//   flags byte: bit 0 a sync (40 ones) goes first; bit 1 the block's checksum is set right here
//   (a header opening 0x08 or a data block opening 0x07); bit 2 the bytes are raw bits, not
//   group-coded; bit 3 the segment starts a new location (at most four); bits 4-7, when not 0,
//   give the location the zero cells the channel clocks across its seam (that value less one);
//   length: two bytes, little-endian, then that many bytes (fewer at the end of the input).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "filesystem/cbmdos.hpp"
#include "flux/c1541/density_map.hpp"
#include "flux/c1541/group_code.hpp"
#include "flux/c1541/presentation.hpp"
#include "flux/c1541/sectors.hpp"

using namespace kolvatine;

namespace {

void append_gcr(std::vector<std::uint8_t>& bits, std::uint8_t byte) {
  for (std::uint8_t nibble : {static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>(byte & 0x0F)})
    for (int b = 4; b >= 0; --b) bits.push_back((C1541_GCR_TABLE[nibble] >> b) & 1);
}

void set_checksum(std::vector<std::uint8_t>& block) {
  if (block.size() >= 6 && block[0] == 0x08) block[1] = block[2] ^ block[3] ^ block[4] ^ block[5];
  if (block.size() >= 258 && block[0] == 0x07) {
    std::uint8_t sum = 0;
    for (int i = 1; i <= 256; ++i) sum ^= block[i];
    block[257] = sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> locations(1);
  std::vector<std::optional<std::uint64_t>> seams(1);
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    std::vector<std::uint8_t> block(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if ((flags & 8) && locations.size() < 4) {
      locations.emplace_back();
      seams.emplace_back();
    }
    if (flags >> 4) seams.back() = (flags >> 4) - 1;
    std::vector<std::uint8_t>& bits = locations.back();
    if (flags & 1) bits.insert(bits.end(), 40, 1);
    if (flags & 2) set_checksum(block);
    for (std::uint8_t b : block) {
      if (flags & 4) {
        for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
      } else {
        append_gcr(bits, b);
      }
    }
  }

  C1541SectorsBuilder builder{std::span<const std::string>(), std::make_unique<C1541MemoryPayloadSink>()};
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const std::vector<std::uint8_t>& bits = locations[i];
    const C1541FramedLocation framed = c1541_frame_location(bits, 0, seams[i]);
    if (framed.bits != bits.size()) std::abort();
    // The circle framing reads: the clocked bits up to the last one, then the seam's zeros less
    // those that open the location, where the seam states them.
    std::uint64_t circle = bits.size();
    const auto first_one = std::find(bits.begin(), bits.end(), std::uint8_t{1});
    if (seams[i] && first_one != bits.end() && framed.alignments > 0) {
      const std::uint64_t leading = static_cast<std::uint64_t>(first_one - bits.begin());
      const std::uint64_t last_one =
          bits.size() - 1 - static_cast<std::uint64_t>(std::find(bits.rbegin(), bits.rend(), std::uint8_t{1}) - bits.rbegin());
      const std::uint64_t trailing = *seams[i] > leading ? *seams[i] - leading : 0;
      // A count past the location's own length is not taken.
      if (trailing <= bits.size()) circle = last_one + 1 + trailing;
    }
    std::uint64_t covered = 0;
    for (const FramingFact& fact : framed.facts) covered += fact.length;
    // Landmarks and unframed spans with the framed groups account for every bit of it once.
    if (covered + 10 * framed.records.size() != circle) std::abort();
    const std::uint64_t track = 17 + i;
    if (!builder.add_location(HalfTrackPlace{track, 1, 0}, c1541_track_sectors(track), framed.records, framed.facts))
      std::abort();
  }
  Result<std::shared_ptr<C1541Sectors>> built = std::move(builder).finish(0);
  if (!built) return 0;
  std::shared_ptr<C1541Sectors> sectors = *built;
  for (const SectorClaim& claim : sectors->inspect().claims) {
    Result<std::vector<std::uint8_t>> read = sectors->read_sector(claim.track, claim.sector);
    if (read) {
      if (read->size() != C1541_PAYLOAD_BYTES) std::abort();
      continue;
    }
    const std::string_view rule = read.error().rule ? read.error().rule : "";
    if (claim.readable && rule != "address-disagrees") std::abort();
    if (!claim.readable && rule != "address-disagrees" && rule != "address-not-readable") std::abort();
  }

  Result<std::unique_ptr<CbmDosCatalog>> opened = cbmdos_open(sectors);
  if (!opened) return 0;
  CbmDosCatalog& catalog = **opened;
  (void)catalog.debug_form();
  (void)catalog.label();
  (void)catalog.evidence();
  Result<std::vector<Entry>> entries = catalog.entries("");
  if (!entries) return 0;
  for (const Entry& entry : *entries) {
    Result<std::vector<std::uint8_t>> whole = catalog.read_file(entry.name);
    Result<std::optional<Entry>> stated = catalog.stat(entry.name);
    if (!stated || !*stated) std::abort();
    // Both answer the first entry of that name: a chain that walks sizes it exactly.
    if (whole && whole->size() != (*stated)->size_bytes) std::abort();
  }
  return 0;
}
