/*
 * Parses an HxC MFM container held whole in memory and hands each track's cells to a sink as pulse
 * positions on the drive profile's circle. read_hxc_mfm first checks size, signature and header.
 * Then check_hxc_bit_rate and check_hxc_rpm confirm the stated rate and rotation against the
 * profile and yield the cell length in cycles. Only then does it begin the medium and walk the
 * track list. Empty tracks and cells beyond one revolution go into the loss account, and the
 * statements report what was stated, laid and left out.
 */
#include "flux/containers/hxc_mfm_reader.hpp"

#include <cstring>
#include <vector>

#include "common/checked.hpp"
#include "common/byte_order.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kFormat = "hxc-mfm";
// The trailing zero is part of the seven-byte signature and is compared like the rest.
constexpr std::uint8_t kSignature[7] = {'H', 'X', 'C', 'M', 'F', 'M', 0};
// Header layout: signature, tracks (le16 at 7), sides (byte 9), RPM (le16 at 10), kbit/s (le16 at
// 12), mode (byte 14) and track list offset (le32 at 15), ending at byte 19.
constexpr std::uint64_t kHeaderBytes = 19;
// Entry layout: track (le16 at 0), side (byte 2), cell byte count (le32 at 3) and cell offset
// (le32 at 7).
constexpr std::uint64_t kEntryBytes = 11;
constexpr std::uint64_t kRateTolerance = 50;

Error refuse(std::string reason, ErrorCategory category = ErrorCategory::InvalidImage) {
  return invalid_image_error_owned(category, kFormat, std::move(reason));
}

// Both rate checks need the first zone's rate, so a profile without zones refuses every HxC
// container.
Result<CellRate> family_rate(const FluxContainerProfile& profile) {
  if (!profile.first_zone_rate) return fail(refuse(format_text("the family '{}' declares no cell rate", profile.id)));
  return *profile.first_zone_rate;
}

}  // namespace

Status hxc_mfm_check_size(std::string_view name, std::uint64_t size) {
  // The test is strictly greater, so a container of exactly the bound passes. This refusal is
  // Unsupported rather than InvalidImage.
  if (size > kFluxContainerBound) {
    return fail(refuse(
        format_text("{} is {} bytes and the HxC MFM reader is bounded to {}", name, size, kFluxContainerBound),
        ErrorCategory::Unsupported));
  }
  return {};
}

Result<std::optional<std::string>> check_hxc_bit_rate(std::string_view name, const FluxContainerProfile& profile,
                                                      std::uint16_t kbit_per_second) {
  const CellRate rate = KV_TRY(family_rate(profile));
  if (rate.denominator == 0) {
    return fail(refuse(format_text("the family '{}' declares a cell rate over zero", profile.id)));
  }
  // Integer division truncates a fractional family rate to whole cells per second.
  const std::uint64_t r = rate.numerator / rate.denominator;
  // Two cells to a data bit.
  const std::uint64_t stated = std::uint64_t{kbit_per_second} * 2000;
  const std::uint64_t distance = stated > r ? stated - r : r - stated;
  // Agreement means within r/50, and a stated 0 never agrees. With r = 500000: 250 kbit/s gives
  // 500000, equal and silent. 249 gives 498000, 2000 off and within 10000, so it passes with a
  // statement. 240 is 20000 off and refused.
  if (kbit_per_second != 0 && distance <= r / kRateTolerance) {
    if (stated == r) return std::optional<std::string>{};
    return std::optional<std::string>{format_text(
        "the container states {} kbit/s, a measured figure within one part in {} of the family's {} kbit/s; the cells "
        "are laid at the family's rate and the container's figure is declared rather than clocked",
        kbit_per_second, kRateTolerance, r / 2000)};
  }
  return fail(refuse(format_text(
      "{} states {} kbit/s and the family '{}' records {} kbit/s, a cell rate of {} bit/s; the rate is fixed and a "
      "mismatch is refused rather than clocked at a rate nobody stated",
      name, kbit_per_second, profile.id, r / 2000, r)));
}

Result<HxcRotation> check_hxc_rpm(std::string_view name, const FluxContainerProfile& profile, std::uint16_t rpm) {
  const CellRate rate = KV_TRY(family_rate(profile));
  const std::uint64_t cycles = profile.cycles_per_rotation;
  const unsigned __int128 per_minute = static_cast<unsigned __int128>(profile.reference_clock_hz) * 60;
  // The 128-bit product keeps clock*60 from wrapping. For example, an 8000000 Hz clock over a
  // 1600000 cycle circle gives 300 RPM, truncated. A zero-cycle circle gives 0 and is refused
  // below.
  const std::uint64_t family_rpm = cycles == 0 ? 0 : static_cast<std::uint64_t>(per_minute / cycles);
  HxcRotation out;
  // An RPM of zero is accepted with a statement. Any other value must equal the truncated family
  // RPM exactly, with no tolerance.
  if (rpm == 0) {
    out.statement = format_text(
        "the container states no RPM, which is how the HxC writer leaves the field; the family's {} RPM is taken and "
        "the absence is declared rather than read as a rotation of zero",
        family_rpm);
  } else if (rpm != family_rpm) {
    return fail(refuse(format_text("{} states {} RPM and the family '{}' turns at {}; the rotation is the family's and a "
                                   "mismatch is refused",
                                   name, rpm, profile.id, family_rpm)));
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(profile.reference_clock_hz) * rate.denominator;
  // The cell length is clock*denominator/numerator, truncated. With the figures above and 500000
  // cells/s it is 16 cycles, which divides 1600000 into 100000 cells per revolution.
  const unsigned __int128 cell = rate.numerator == 0 ? 0 : scaled / rate.numerator;
  if (cell == 0 || cell > cycles || cycles % static_cast<std::uint64_t>(cell) != 0) {
    return fail(refuse(format_text(
        "the family '{}' clocks a cell at {} cycles, which does not divide its {} cycle circle; a container of whole "
        "cells cannot be laid on it without a remainder this reader will not invent",
        profile.id, static_cast<std::uint64_t>(cell > UINT64_MAX ? UINT64_MAX : cell), cycles)));
  }
  out.cell_cycles = static_cast<std::uint64_t>(cell);
  return out;
}

Result<FluxContainerRead> read_hxc_mfm(std::span<const std::uint8_t> container, std::string_view name,
                                       const FluxContainerProfile& profile, FluxContainerSink& sink) {
  // Repeated here so bytes handed straight to the reader meet the same bound as bytes loaded from
  // a source.
  KV_CHECK(hxc_mfm_check_size(name, container.size()));
  if (container.size() < sizeof kSignature || std::memcmp(container.data(), kSignature, sizeof kSignature) != 0) {
    return fail(refuse(format_text("{} does not open with the HxC MFM signature", name)));
  }
  // This length check guarantees that every header field read below lies inside the container.
  if (container.size() < kHeaderBytes) return fail(refuse(format_text("{} is shorter than its own header", name)));
  const std::uint16_t tracks = load_le16(container, 7);
  const std::uint8_t sides = container[9];
  const std::uint16_t rpm = load_le16(container, 10);
  const std::uint16_t kbps = load_le16(container, 12);
  const std::uint8_t mode = container[14];
  const std::uint64_t list_offset = load_le32(container, 15);
  if (tracks == 0 || sides == 0) {
    return fail(refuse(format_text("{} states {} track(s) by {} side(s), which describes no recording", name, tracks, sides)));
  }
  // The side count must equal the profile's heads exactly; one side against two heads is refused.
  if (sides != profile.heads) {
    return fail(refuse(format_text(
        "{} records {} side(s) and the family '{}' records {}; a recording of one is not a recording of the other", name,
        sides, profile.id, profile.heads)));
  }
  // Both checks run before sink.begin, so a refused rate or rotation leaves the sink untouched.
  const std::optional<std::string> rate_statement = KV_TRY(check_hxc_bit_rate(name, profile, kbps));
  const HxcRotation rotation = KV_TRY(check_hxc_rpm(name, profile, rpm));
  const std::uint64_t entries = std::uint64_t{tracks} * sides;
  // The overflow-checked end is then bounded by the container, so every entry read in the loop
  // lies inside it.
  const std::optional<std::uint64_t> list_end = checked_add(list_offset, entries * kEntryBytes);
  if (!list_end) return fail(refuse(format_text("{} states a track list past any address", name)));
  if (*list_end > container.size()) {
    return fail(refuse(format_text("{} states its track list at {}..{} and holds {} bytes", name, list_offset, *list_end,
                                   container.size())));
  }
  KV_CHECK(sink.begin({"hxc-mfm", "HxC MFM lays a track's cells down from the index datum",
                       format_text("decoded from an HxC MFM container of {} track(s) by {} side(s) at {} kbit/s and {} "
                                   "RPM; the cells are the container's and the transitions beneath them are this "
                                   "reader's restatement of them",
                                   tracks, sides, kbps, rpm),
                       1}));

  // This division is exact, because check_hxc_rpm refused any cell length that leaves a remainder
  // on the circle.
  const std::uint64_t per_revolution = profile.cycles_per_rotation / rotation.cell_cycles;
  std::uint64_t empty = 0, long_tracks = 0, cells_laid = 0, pulses_laid = 0, past_circle = 0;
  std::vector<std::uint64_t> pulses;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = list_offset + i * kEntryBytes;
    const std::uint16_t track = load_le16(container, entry);
    const std::uint8_t side = container[entry + 2];
    const std::uint64_t size = load_le32(container, entry + 3);
    const std::uint64_t offset = load_le32(container, entry + 7);
    if (track >= tracks || side >= sides) {
      return fail(refuse(format_text("{} states a track numbered {} side {} where it declares {} track(s) by {} side(s)",
                                     name, track, side, tracks, sides)));
    }
    // A zero-size entry never reaches the sink, so its location is absent from the medium rather
    // than present and empty.
    if (size == 0) {
      ++empty;
      continue;
    }
    // Offset and size are 32-bit values widened to 64 bits, so their sum cannot wrap.
    if (offset + size > container.size()) {
      return fail(refuse(format_text("the track numbered {} side {} states its cells at {}..{} and {} holds {} bytes",
                                     track, side, offset, offset + size, name, container.size())));
    }
    const std::uint64_t cells = size * 8;
    // Continuing the example, 12600 bytes hold 100800 cells: 100000 are laid and 800 are added to
    // past_circle.
    const std::uint64_t laid = cells < per_revolution ? cells : per_revolution;
    const std::span<const std::uint8_t> data = container.subspan(offset, size);
    pulses.clear();
    // Cells are read most significant bit first. A first byte of 0x90 puts pulses at cells 0 and
    // 3, that is at cycles 0 and 3*cell_cycles. All-zero bytes hold no transitions and are skipped
    // whole.
    for (std::uint64_t byte = 0; byte * 8 < laid; ++byte) {
      const std::uint8_t bits = data[byte];
      if (bits == 0) continue;
      for (std::uint64_t bit = 0; bit < 8; ++bit) {
        const std::uint64_t k = byte * 8 + bit;
        if (k >= laid) break;
        if (bits & (0x80 >> bit)) pulses.push_back(k * rotation.cell_cycles);
      }
    }
    if (cells > per_revolution) {
      past_circle += cells - per_revolution;
      ++long_tracks;
    }
    cells_laid += laid;
    pulses_laid += pulses.size();
    // The span points into a buffer that is cleared for the next track, so it is valid only during
    // this call.
    KV_CHECK(sink.add_location(
        {track, side, pulses,
         format_text("{} cells as the container states them, {} of them transitions", cells, pulses.size())}));
  }

  FluxContainerRead out;
  if (past_circle != 0) {
    declare_loss(out.loss, "hxc-mfm.track-longer-than-the-circle",
                 "the container states more cells for a track than one revolution holds; the cells past the circle are "
                 "left out and counted, the circle being the family's",
                 past_circle);
  }
  if (empty != 0) {
    declare_loss(out.loss, "hxc-mfm.track-holds-no-cells",
                 "the container states these tracks and holds no cells for them; they are absent from the medium rather "
                 "than present and empty",
                 empty);
  }
  out.loss = sort_declared_loss(std::move(out.loss));
  out.statements.push_back(format_text(
      "an HxC MFM container of {} track(s) by {} side(s), interface mode {}, stating {} kbit/s at {} RPM", tracks, sides,
      mode, kbps, rpm));
  // These statements exist only for a near-but-unequal bit rate or an RPM of zero.
  if (rate_statement) out.statements.push_back(*rate_statement);
  if (rotation.statement) out.statements.push_back(*rotation.statement);
  if (long_tracks != 0) {
    out.statements.push_back(format_text(
        "{} track(s) state more cells than one revolution holds, which is the writer reading past the index it started "
        "from; the cells past the circle are counted in the declared loss and laid on no second lap",
        long_tracks));
  }
  out.statements.push_back(
      format_text("{} cells laid on the circle as the container states them, {} of them transitions", cells_laid,
                  pulses_laid));
  out.statements.emplace_back(
      "the container carries no weak region, no density variation and no second observation of a location; every cell "
      "is certain, every location is read once, and none of those absences is filled in");
  out.statements.emplace_back(
      "the cells are the container's own and the transitions beneath them are this reader's restatement of them, "
      "declared synthetic rather than presented as recovered timing");
  return out;
}

}  // namespace kolvatine
