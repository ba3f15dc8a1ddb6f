/*
 * Records a FAT12 layout onto a blank authored article. record_layout refuses a medium already
 * recorded, a coordinate-taking kind, or a layout meant for another article. Otherwise it builds
 * fresh storage and a cache, writes the boot record through them and commits. Only then does it
 * install them in the medium, together with new provenance, assurance and geometry.
 * write_fat12_boot_record composes the sectors and passes each one, with its byte offset, to the
 * writer the caller supplies.
 */
#include "authored/recording.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "common/byte_order.hpp"
#include "authored/author.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kBootSectorBytes = 512;

// Copies text with no terminator and no bounds check, so each field's text must fit its space in
// the sector.
void put_text(std::array<std::uint8_t, kBootSectorBytes>& s, std::size_t at, std::string_view text) {
  std::memcpy(s.data() + at, text.data(), text.size());
}

Geometry recorded_geometry(const RecordingLayoutRecord& layout) {
  const AuthoredCoordinates& c = layout.parameters.coordinates;
  return geometry_stated_by(GeometrySource::Recording, "the layout the author recorded at record_as",
                            format_text("the author recorded {} onto a blank article, and the layout states {}",
                                        layout.spelling, display_coordinates(c)),
                            c);
}

}  // namespace

Status write_fat12_boot_record(const RecordingParameters& p, const SectorWriter& write) {
  const AuthoredCoordinates& c = p.coordinates;
  // The array is zero-initialised, so every field not set below stays zero.
  std::array<std::uint8_t, kBootSectorBytes> boot{};
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  put_text(boot, 3, "MSDOS5.0");
  // The parameter block is stored little-endian at fixed offsets: sector size at 11, reserved
  // sectors at 14, root entries at 17 and sectors per FAT at 22.
  store_le16(&boot[11], static_cast<std::uint16_t>(c.sector_bytes));
  boot[13] = p.sectors_per_cluster;
  store_le16(&boot[14], p.reserved_sectors);
  boot[16] = p.fat_copies;
  store_le16(&boot[17], p.root_entries);
  // The total goes in the 16-bit field, and the 32-bit total at offset 32 is left zero.
  store_le16(&boot[19], static_cast<std::uint16_t>(p.total_sectors()));
  boot[21] = p.media_descriptor;
  store_le16(&boot[22], p.sectors_per_fat);
  store_le16(&boot[24], static_cast<std::uint16_t>(c.sectors_per_track));
  store_le16(&boot[26], static_cast<std::uint16_t>(c.heads));
  store_le32(&boot[28], 0);  // hidden sectors
  store_le32(&boot[32], 0);  // 32-bit total sectors
  boot[36] = 0;        // drive number
  boot[38] = 0x29;     // extended boot signature
  store_le32(&boot[39], 0);  // no clock was consulted, so the serial is zero
  put_text(boot, 43, "NO NAME    ");
  put_text(boot, 54, "FAT12   ");
  // The 0x55, 0xAA pair closes the sector as the boot signature.
  boot[510] = 0x55;
  boot[511] = 0xAA;
  KV_CHECK(write(0, boot));

  // Only the first sector of the FAT is composed. Its opening bytes fill the two reserved cluster
  // entries, and the zeros after them leave every cluster free.
  std::array<std::uint8_t, kBootSectorBytes> fat{};
  fat[0] = p.media_descriptor;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  for (std::uint64_t i = 0; i < p.fat_copies; ++i) {
    // Each copy starts right after the previous one. For example, with 1 reserved sector and 9
    // sectors per FAT, the copies land at sectors 1 and 10, byte offsets 512 and 5120. Their
    // remaining sectors read as zeros from fresh storage.
    const std::uint64_t sector = p.reserved_sectors + i * p.sectors_per_fat;
    KV_CHECK(write(sector * kBootSectorBytes, fat));
  }
  return {};
}

Status record_layout(AuthoredMedium& medium, RecordingLayout code) {
  const RecordingLayoutRecord& layout = recording_layout_record(code);
  // The refusals run in order: already recorded, then a coordinate-taking kind, then an article
  // mismatch.
  if (medium.recorded)
    return fail(unsupported_error(format_text(
        "{} already carries the {} layout, recorded onto it by its author; the arc records onto a blank article once, "
        "and a medium that has been recorded onto is read through the namespace it now bears rather than recorded "
        "over",
        describe_authored(medium), recording_layout_record(*medium.recorded).spelling)));
  if (medium.kind->takes_coordinates)
    return fail(unsupported_error(format_text(
        "{} states the author's own coordinates, and a layout is recorded onto a manufactured article rather than "
        "onto coordinates somebody already stated: the arc takes a blank article kind, which is the article and "
        "nothing else",
        describe_authored(medium))));
  if (!medium.article->same_as(*layout.article))
    return fail(unsupported_error(format_text(
        "the {} is recorded onto the article '{}' and this medium is a {} ('{}'): a layout declares the article it "
        "fits, and this release does not lay it onto another",
        layout.name, layout.article->id, medium.article->name, medium.article->id)));

  // The new content is built whole beside the medium and takes its place only once committed,
  // so a failure leaves the medium as it was (its storage file, if made, goes with it).
  const std::uint64_t size = layout.parameters.content_bytes();
  auto storage = std::make_unique<AuthoredStorageDevice>(size);
  std::unique_ptr<SessionCache> cache = authored_cache(medium.cache_bytes);
  AuthoredContentDevice content(*cache, *storage);
  // Each sector passes through the content device, so it is span-checked against the new size and
  // held in the new cache until the commit below.
  KV_CHECK(write_fat12_boot_record(layout.parameters, [&](std::uint64_t offset, std::span<const std::uint8_t> sector) {
    return content.write_at(offset, sector);
  }));
  // Nothing after this point can fail, so the statements and field updates below only happen for a
  // recording that succeeded.
  KV_CHECK(cache->commit(*storage));

  const DeviceType device = layout.device;
  std::vector<std::string>& statements = medium.assurance.evidence;
  statements.push_back(format_text("the author recorded a layout onto the blank at record_as: {}",
                                   describe_recording_layout(code)));
  statements.push_back(format_text(
      "the medium is a recording from here on: its coordinates are the layout's, the device that records it is {} "
      "({}), and the boot record just laid down is what the filesystem seam reads for itself",
      device_type_name(device), device_type_spelling(device)));
  // The assurance follows the content: what reads is now the recording, not the empty blank.
  medium.assurance.readable = {ReadableExtent{0, size}};
  medium.assurance.observed_bytes = size;

  // The medium only takes the new storage, cache, size and layout at the end. A refusal earlier
  // leaves the medium as it was.
  medium.geometry = recorded_geometry(layout);
  medium.storage = std::move(storage);
  medium.cache = std::move(cache);
  medium.content_size = size;
  medium.recorded = code;
  return {};
}

}  // namespace kolvatine
