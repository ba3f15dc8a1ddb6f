/*
 * Reads a MAME floppy image. It checks the 32-byte header against the declared family profile,
 * then walks the table of per-track entries in cylinder-major order, decompressing each formatted
 * track and turning its cell records into transition cycles on the family's circle. Output goes to
 * the sink as one begin call, then one add_location per formatted track in table order.
 * Unformatted tracks and transitions that fall between cycles are counted and returned as declared
 * losses alongside summary statements. Rate, encoding and drive come from the profile, never from
 * the image.
 */
#include "flux/containers/mfi_reader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/zlib.hpp"
#include "common/checked.hpp"
#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kFormat = "mfi";
constexpr std::uint8_t kSignature[16] = {'M', 'A', 'M', 'E', 'F', 'L', 'O', 'P', 'P', 'Y', 'I', 'M', 'A', 'G', 'E', 0};
// The signature occupies bytes 0..15, followed by the cylinder count at 16, the head count at 20
// and an 8-byte form-factor text at 24.
constexpr std::uint64_t kHeaderBytes = 32;
// Each table entry holds the offset, compressed size and decompressed size as 32-bit little-endian
// fields at 0, 4 and 8; its last four bytes are not read.
constexpr std::uint64_t kEntryBytes = 16;
// A cell record keeps its distance in the low 28 bits and its type in the top four.
constexpr std::uint32_t kDistanceMask = 0x0FFFFFFF;

Error refuse(std::string reason, ErrorCategory category = ErrorCategory::InvalidImage) {
  return invalid_image_error_owned(category, kFormat, std::move(reason));
}

// Trailing NULs pad the field, so a field of all NULs becomes empty.
std::string form_factor(std::span<const std::uint8_t> field) {
  std::string text = decode_utf8_lossy(field);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_whitespace(text));
}

}  // namespace

// Refused with the Unsupported category, unlike every other refusal in this reader.
Status mfi_check_size(std::string_view name, std::uint64_t size) {
  if (size > kFluxContainerBound) {
    return fail(refuse(format_text("{} is {} bytes and the MFI reader is bounded to {}", name, size, kFluxContainerBound),
                       ErrorCategory::Unsupported));
  }
  return {};
}

Result<FluxContainerRead> read_mfi(std::span<const std::uint8_t> image, std::string_view name,
                                   const FluxContainerProfile& profile, FluxContainerSink& sink) {
  KV_CHECK(mfi_check_size(name, image.size()));
  // The signature is checked before the header length, so a short file without the signature is
  // reported as not being an MFI image.
  if (image.size() < sizeof kSignature || std::memcmp(image.data(), kSignature, sizeof kSignature) != 0) {
    return fail(refuse(format_text("{} does not open with the MAME floppy image signature", name)));
  }
  if (image.size() < kHeaderBytes) return fail(refuse(format_text("{} is shorter than its own header", name)));
  const std::uint32_t cylinders = load_le32(image, 16);
  const std::uint32_t heads = load_le32(image, 20);
  const std::string form = form_factor(image.subspan(24, 8));
  if (cylinders == 0 || heads == 0) {
    return fail(refuse(format_text("{} states {} cylinder(s) of {} head(s), which is no recording at all", name,
                                   cylinders, heads)));
  }
  // The image's head count must equal the profile's exactly; cylinders are not compared.
  if (heads != profile.heads) {
    return fail(refuse(format_text(
        "{} records {} head(s) and the '{}' family declares {}; a recording is read by the family it was made on",
        name, heads, profile.id, profile.heads)));
  }
  // Two 32-bit counts times 16 plus 32 always fits 128 bits; the artifact is far smaller.
  const unsigned __int128 table_end =
      kHeaderBytes + static_cast<unsigned __int128>(cylinders) * heads * kEntryBytes;
  if (table_end > image.size()) {
    return fail(refuse(format_text("{} states {}x{} tracks, whose table runs to {} and the artifact holds {}", name,
                                   cylinders, heads, static_cast<std::uint64_t>(table_end), image.size())));
  }
  const std::uint64_t cycles = profile.cycles_per_rotation;
  KV_CHECK(sink.begin({"mfi", "MFI places its transitions around a revolution from the index",
                       format_text("decoded from a MAME floppy image of {} cylinder(s) by {} head(s), form factor '{}'",
                                   cylinders, heads, form),
                       0}));

  // A track that keeps to one revolution places each transition on a cycle of its own, so one
  // revolution holds at most one record per cycle; the stated size is only ever a ceiling.
  const unsigned __int128 rotation_bytes = static_cast<unsigned __int128>(cycles) * 4;
  std::uint64_t unformatted = 0, projected = 0, transitions = 0;
  // No position passes a revolution, so where a whole revolution's product fits 64 bits every
  // transition's does.
  std::uint64_t revolution_product = 0;
  // narrow is true when kMfiRevolution times cycles fits 64 bits; in that case every product below
  // is taken without a check.
  const bool narrow = !__builtin_mul_overflow(kMfiRevolution, cycles, &revolution_product);
  std::vector<std::uint64_t> pulses;
  const std::uint64_t entries = static_cast<std::uint64_t>(cylinders) * heads;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // Entries run cylinder-major, so with 2 heads entry 5 is cylinder 2, head 1.
    const std::uint64_t cylinder = i / heads, head = i % heads;
    const std::uint64_t entry = kHeaderBytes + i * kEntryBytes;
    const std::uint64_t offset = load_le32(image, entry);
    const std::uint64_t compressed = load_le32(image, entry + 4);
    const std::uint64_t stated = load_le32(image, entry + 8);
    // A zero compressed or stated size marks an unformatted track, which is counted, and no
    // location is sent for it.
    if (compressed == 0 || stated == 0) {
      ++unformatted;
      continue;
    }
    // Both fields are 32-bit, so their sum cannot wrap 64 bits.
    if (offset + compressed > image.size()) {
      return fail(refuse(format_text("the track at cylinder {} head {} states its data at {}..{} and {} holds {}",
                                     cylinder, head, offset, offset + compressed, name, image.size())));
    }
    const bool past_rotation = stated > rotation_bytes;
    // The decompression limit is the smaller of the stated size and one revolution's worth of
    // four-byte records.
    const std::uint64_t limit = past_rotation ? static_cast<std::uint64_t>(rotation_bytes) : stated;
    std::optional<std::vector<std::uint8_t>> cells = zlib_decompress(image.subspan(offset, compressed), limit);
    if (!cells) {
      if (past_rotation) {
        return fail(refuse(format_text(
            "the track at cylinder {} head {} states {} bytes and does not decompress within the {} bytes of cell "
            "records one revolution of the '{}' family's {} cycle circle can hold",
            cylinder, head, stated, limit, profile.id, cycles)));
      }
      return fail(refuse(format_text("the track at cylinder {} head {} does not decompress to the {} bytes it states",
                                     cylinder, head, stated)));
    }
    if (cells->size() % 4 != 0) {
      return fail(refuse(format_text(
          "the track at cylinder {} head {} decompresses to {} bytes, which are not whole cell records", cylinder,
          head, cells->size())));
    }
    // The vector is reused across tracks, keeping its capacity.
    pulses.clear();
    pulses.reserve(cells->size() / 4);
    std::uint64_t position = 0;
    for (std::size_t at = 0; at < cells->size(); at += 4) {
      const std::uint32_t record = load_le32(*cells, at);
      // Any type other than 0 refuses the whole image.
      const std::uint32_t type = record >> 28;
      if (type != 0) {
        return fail(refuse(format_text(
            "the track at cylinder {} head {} carries a cell record of type {}; this release reads the transition "
            "record and refuses the others rather than deciding what an unmagnetized or damaged region means for a "
            "served medium",
            cylinder, head, type)));
      }
      // Distances accumulate from the index, so position is the angle since the index in units
      // where kMfiRevolution is one turn; reaching exactly kMfiRevolution is allowed.
      position += record & kDistanceMask;
      if (position > kMfiRevolution) {
        return fail(refuse(format_text("the transitions of cylinder {} head {} run past one revolution, reaching {} of {}",
                                       cylinder, head, position, kMfiRevolution)));
      }
      // For every declared circle the product fits 64 bits, and a 128-bit division is a library
      // call per transition; the wide form is kept for the rest.
      std::uint64_t scaled64 = position * cycles;
      // The pulse is the cycle floor(position × cycles / kMfiRevolution). If the product equals 7
      // × kMfiRevolution plus a nonzero remainder, the pulse goes at cycle 7 and projected grows
      // by one; an exact multiple leaves projected unchanged.
      if (narrow || !__builtin_mul_overflow(position, cycles, &scaled64)) {
        if (scaled64 % kMfiRevolution != 0) ++projected;
        pulses.push_back(scaled64 / kMfiRevolution);
        continue;
      }
      // Only when the product passes 64 bits is the 128-bit form used, with the same floor and
      // remainder rule.
      const unsigned __int128 scaled = static_cast<unsigned __int128>(position) * cycles;
      if (scaled % kMfiRevolution != 0) ++projected;
      pulses.push_back(static_cast<std::uint64_t>(scaled / kMfiRevolution));
    }
    transitions += pulses.size();
    KV_CHECK(sink.add_location(
        {cylinder, head, pulses,
         format_text("{} transitions around the revolution, projected onto the family's {} cycle circle", pulses.size(),
                     cycles)}));
  }

  FluxContainerRead out;
  // Each loss is declared only when its count is nonzero.
  if (unformatted != 0) {
    declare_loss(out.loss, "unformatted-track",
                 "tracks the artifact holds no cells for, which carry no recording rather than an empty one", unformatted);
  }
  if (projected != 0) {
    declare_loss(out.loss, "projected-angle",
                 "transitions whose angle does not fall on a whole cycle of the family's circle, placed at the cycle "
                 "below and counted rather than silently rounded",
                 projected);
  }
  out.loss = sort_declared_loss(std::move(out.loss));
  out.statements = {
      format_text("MAME floppy image: {} cylinder(s) by {} head(s), form factor '{}'", cylinders, heads, form),
      format_text("{} transition(s) read, each stated as a fraction of a revolution and projected onto the '{}' "
                  "family's {} cycle circle",
                  transitions, profile.id, cycles),
      "the container states no rate, encoding or drive; all three are the declared family's, and the artifact's "
      "geometry was checked against it rather than overriding it",
  };
  return out;
}

}  // namespace kolvatine
