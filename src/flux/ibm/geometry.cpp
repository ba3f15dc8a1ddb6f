#include "flux/ibm/geometry.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kFormat = "ibm";

// A payload holds at most 128 << 7 bytes, so a uniform size code above 7 would declare sectors
// larger than anything the recognizer kept; such a geometry is refused rather than padded.
constexpr std::uint8_t kLargestSizeCode = 7;

Error unsupported(std::string reason) {
  return invalid_image_error_owned(ErrorCategory::Unsupported, kFormat, std::move(reason));
}

}  // namespace

Result<IbmGeometry> compose_ibm_geometry(const IbmSectors& sectors) {
  const std::vector<IbmSectorClaim>& claims = sectors.claims();
  if (claims.empty()) {
    return fail(unsupported("this recording states no records, so there is no geometry to compose an extent from"));
  }
  // An id field whose check fails may state any cylinder, head, sector or size at all, and one
  // such claim would reshape the whole extent and move every track after it. So the claims
  // whose id check agrees say what the disk is; a damaged claim stays a claim, and its sector
  // a hole where no sound claim states it. Only a recording with no sound id at all is
  // composed from every claim, since nothing better speaks for it.
  const bool any_sound = std::ranges::any_of(claims, &IbmSectorClaim::id_check_agrees);
  const auto counts = [any_sound](const IbmSectorClaim& claim) { return !any_sound || claim.id_check_agrees(); };
  const IbmSectorClaim& first = *std::ranges::find_if(claims, counts);
  for (const IbmSectorClaim& claim : claims) {
    if (counts(claim) && claim.size_code != first.size_code) {
      return fail(unsupported(format_text(
          "this recording states more than one data-field size — cylinder {} head {} sector {} states size code {} "
          "where cylinder {} head {} sector {} states {}; a linear extent has one block size, and flattening these "
          "would put every file's contents somewhere other than where they are",
          first.cylinder, first.head, first.sector, first.size_code, claim.cylinder, claim.head, claim.sector,
          claim.size_code)));
    }
  }
  if (first.size_code > kLargestSizeCode) {
    return fail(unsupported(format_text("size code {} states no data field this large", first.size_code)));
  }
  std::uint32_t max_cylinder = 0, max_head = 0;
  std::uint8_t min_sector = 0xFF, max_sector = 0;
  std::array<bool, 256> stated{};
  for (const IbmSectorClaim& claim : claims) {
    if (!counts(claim)) continue;
    max_cylinder = std::max<std::uint32_t>(max_cylinder, claim.cylinder);
    max_head = std::max<std::uint32_t>(max_head, claim.head);
    min_sector = std::min(min_sector, claim.sector);
    max_sector = std::max(max_sector, claim.sector);
    stated[claim.sector] = true;
  }
  for (unsigned number = min_sector; number <= max_sector; ++number) {
    if (!stated[number]) {
      return fail(unsupported(format_text(
          "this recording's sector numbers run from {} to {} and state none numbered {}; a linear extent needs a "
          "contiguous run, and inventing the gap would shift every record after it",
          min_sector, max_sector, number)));
    }
  }
  IbmGeometry geometry;
  geometry.cylinders = max_cylinder + 1;
  geometry.heads = max_head + 1;
  geometry.sectors_per_track = std::uint32_t{max_sector} - min_sector + 1;
  geometry.first_sector = min_sector;
  geometry.sector_bytes = std::uint32_t{128} << first.size_code;
  return geometry;
}

Status IbmExtent::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  const std::uint64_t length = len();
  const std::uint64_t per_cylinder = std::uint64_t{geometry_.heads} * geometry_.sectors_per_track;
  const std::uint64_t sector_bytes = geometry_.sector_bytes;
  std::uint64_t p = offset;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (p >= length) {
      return fail(unsupported(format_text("this recording composes {} bytes and the read reaches {}", length, p)));
    }
    const std::uint64_t block = p / sector_bytes;
    const std::uint64_t within = p % sector_bytes;
    // Every quantity fits its u8: cylinders, heads and sector numbers are bounded by the claims.
    const auto cylinder = static_cast<std::uint8_t>(block / per_cylinder);
    const auto head = static_cast<std::uint8_t>(block % per_cylinder / geometry_.sectors_per_track);
    const auto sector = static_cast<std::uint8_t>(geometry_.first_sector + block % geometry_.sectors_per_track);
    const std::span<const std::uint8_t> payload = KV_TRY(ibm_sector_payload(*sectors_, cylinder, head, sector));
    // Every readable claim of a uniform geometry holds a whole sector; the copy is still
    // bounded by the payload itself.
    if (within >= payload.size()) {
      return fail(unsupported(format_text(
          "cylinder {}, head {}, sector {} holds {} bytes where the geometry declares {}", cylinder, head, sector,
          payload.size(), sector_bytes)));
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, payload.size() - within));
    std::memcpy(buffer.data() + filled, payload.data() + within, n);
    filled += n;
    p += n;
  }
  return {};
}

Status IbmExtent::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return fail(invalid_image_error(
      ErrorCategory::ReadOnly, kFormat,
      "this extent is composed over a recording's own records, and lowering a byte back into a record is not "
      "delivered: a write here would have to decide where the cell boundaries move, which is the recording's "
      "question and not this seam's"));
}

Result<std::shared_ptr<IbmExtent>> ibm_geometry_result(std::shared_ptr<const IbmSectors> sectors) {
  const IbmGeometry geometry = KV_TRY(compose_ibm_geometry(*sectors));
  return std::make_shared<IbmExtent>(std::move(sectors), geometry);
}

}  // namespace kolvatine
