/*
 * Holds the six drive profiles as compile-time constants, along with the queries over them.
 * make_profile fills the fields all six share and copies the per-profile facts, and kDriveProfiles
 * lists the results for lookup by id. The remaining functions read a profile's density zones and
 * step pitches with exact integer arithmetic. They return nullopt or a refusal rather than a
 * wrapped value.
 */
#include "flux/profile/drive_profile.hpp"

#include <numeric>

#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kStrengthNames[] = {"absent", "weak", "strong"};
constexpr std::uint32_t kMfmMultiples[] = {2, 3, 4};
constexpr std::uint32_t kFmMultiples[] = {1, 2};
constexpr std::uint32_t kGcrMultiples[] = {1, 2, 3};

constexpr DensityZone kPc525HdZones[] = {{0, 79, 1'000'000, 1, 15}};
constexpr DensityZone kHeathH17_1SoftZones[] = {{0, 39, 250'000, 1, 10}};
constexpr DensityZone kHeathH17_4SoftZones[] = {{0, 79, 500'000, 1, 16}};
constexpr DensityZone kHeathH17_1SoftDdZones[] = {{0, 39, 500'000, 1, 16}};
constexpr DensityZone kPc35HdZones[] = {{0, 79, 1'000'000, 1, 18}};
// The 1541's four speed zones: the cell grows as the tracks move inward.
constexpr DensityZone kC1541Zones[] = {
    {1, 17, 16'000'000, 52, 21},
    {18, 24, 16'000'000, 56, 19},
    {25, 30, 16'000'000, 60, 18},
    {31, 35, 16'000'000, 64, 17},
};

constexpr Fraction kHalfCellWindow{1, 2};
constexpr Fraction kCellTolerance{3, 10};

// Every profile differs only in these; the rest of the record is the same for all six.
struct ProfileFacts {
  std::uint64_t seed;
  const FamilyCodec* codec;
  std::uint64_t reference_clock_hz;
  std::uint64_t cycles_per_rotation;
  std::string_view id;
  std::string_view name;
  std::string_view declaration;
  std::string_view article_id;
  std::span<const std::uint32_t> cell_multiples;
  std::uint32_t landmark_multiple;
  std::uint32_t landmark_run;
  std::span<const DensityZone> density_zones;
  // The first track number, added after steps are scaled to tracks in track_of_step.
  std::uint64_t first_track;
  // Together with track_tpi this gives the step-to-track ratio; the c1541 profile's 96 over 48
  // reduces to two steps per track.
  std::uint32_t step_tpi;
  std::uint32_t track_tpi;
  std::uint32_t heads;
};

// Builds the shared record: half-cell window, 3/10 cell tolerance, two landmarks per record,
// version 1, counter restarts on, and the common strength names. Everything else comes from the
// facts.
constexpr DriveProfile make_profile(const ProfileFacts& f) {
  DriveProfile p;
  p.read_channel = ReadChannel{0, 0, f.seed, 1, 2};
  p.window = kHalfCellWindow;
  p.counter_restarts = true;
  p.codec = f.codec;
  p.strength_names = kStrengthNames;
  p.reference_clock_hz = f.reference_clock_hz;
  p.cycles_per_rotation = f.cycles_per_rotation;
  p.id = f.id;
  p.name = f.name;
  p.declaration = f.declaration;
  p.article_id = f.article_id;
  p.cell_multiples = f.cell_multiples;
  p.cell_tolerance = kCellTolerance;
  p.landmark_multiple = f.landmark_multiple;
  p.landmark_run = f.landmark_run;
  p.landmarks_per_record = 2;
  p.density_zones = f.density_zones;
  p.first_track = f.first_track;
  p.step_tpi = f.step_tpi;
  p.track_tpi = f.track_tpi;
  p.version = 1;
  p.heads = f.heads;
  return p;
}

}  // namespace

// constinit forces constant initialization, so the profiles are complete before any dynamic
// initializer that reads them runs.
constinit const DriveProfile kProfilePc525Hd = make_profile({
    0x0052001500520015ULL, &kIbmFamilyCodec, 24'000'000, 4'000'000, "pc-5.25-hd",
    "PC 5.25-inch high-density drive",
    "declared from the PC AT floppy controller's published high-density conventions — two heads, 96 "
    "tracks to the inch, 360 RPM, MFM at 500 kbit/s, fifteen 512-byte records to a track — and not yet "
    "confirmed against a recording",
    "flexible-5.25-hd", kMfmMultiples, 0, 0, kPc525HdZones, 0, 96, 96, 2});

constinit const DriveProfile kProfileHeathH17_1Soft = make_profile({
    0x0017000100170001ULL, &kIbmFamilyCodec, 16'000'000, 3'200'000, "heath-h17-1-soft",
    "Heath H-17-1, soft-sectored single density",
    "declared from Heath's published drive descriptions — single-sided, 48 tracks to the inch — with the "
    "cell rate checked against the sector geometry a single-density Heath track carries and against the "
    "rate the soft-sectored CP/M distribution's own track records state",
    "flexible-5.25-soft", kFmMultiples, 0, 0, kHeathH17_1SoftZones, 0, 48, 48, 1});

constinit const DriveProfile kProfileHeathH17_4Soft = make_profile({
    0x0017000400170004ULL, &kIbmFamilyCodec, 16'000'000, 3'200'000, "heath-h17-4-soft",
    "Heath H-17-4, soft-sectored double density",
    "declared from Heath's published drive descriptions — double-sided, 96 tracks to the inch, double "
    "density — with the standard double-density cell rate; no artifact of this family has been read "
    "against it, and a mismatch is refused rather than accommodated",
    "flexible-5.25-soft", kMfmMultiples, 0, 0, kHeathH17_4SoftZones, 0, 96, 96, 2});

// The wide gaps are part of the stored sentence.
constinit const DriveProfile kProfileHeathH17_1SoftDd = make_profile({
    0x0017000100440044ULL, &kIbmFamilyCodec, 16'000'000, 3'200'000, "heath-h17-1-soft-dd",
    "Heath H-17-1, soft-sectored double density",
    "measured from a MAME recording of the configuration: 40 cylinders by                  one head, "
    "transitions on a 2000-unit fundamental at intervals of two,                  three and four — MFM "
    "at 500 kHz — and sixteen 256-byte records to a                  track, which is 160 KB",
    "flexible-5.25-soft", kMfmMultiples, 0, 0, kHeathH17_1SoftDdZones, 0, 48, 48, 1});

constinit const DriveProfile kProfilePc35Hd = make_profile({
    0x0035001200350012ULL, &kIbmFamilyCodec, 16'000'000, 3'200'000, "pc-3.5-hd",
    "PC 3.5-inch high-density drive",
    "declared from the PC floppy controller's published high-density conventions — two heads, 135 tracks "
    "to the inch, 300 RPM, MFM at 500 kbit/s, eighteen 512-byte records to a track — and confirmed "
    "against an IBM PC DOS 7 distribution disk read as an HxC MFM container",
    "flexible-3.5-hd", kMfmMultiples, 0, 0, kPc35HdZones, 0, 135, 135, 2});

// The only profile that numbers tracks from 1, has a nonzero landmark multiple and run, and has a
// step pitch that differs from its track pitch.
constinit const DriveProfile kProfileC1541 = make_profile({
    0x1541154115411541ULL, &kC1541FamilyCodec, 16'000'000, 3'200'000, "c1541", "Commodore 1541",
    "declared from the published 1541 recording conventions: two drive steps per track, 300 RPM against "
    "a 16 MHz reference, and the four documented speed zones with their track boundaries and sector "
    "counts",
    "flexible-5.25-soft", kGcrMultiples, 1, 9, kC1541Zones, 1, 96, 48, 1});

// This is the lookup order; the six ids are distinct, so find_drive_profile's first match is the
// only one.
constinit const std::array<const DriveProfile*, 6> kDriveProfiles = {
    &kProfilePc525Hd, &kProfileHeathH17_1Soft, &kProfileHeathH17_4Soft,
    &kProfileHeathH17_1SoftDd, &kProfilePc35Hd, &kProfileC1541,
};

// Linear search by id; an unknown id gives nullptr.
const DriveProfile* find_drive_profile(std::string_view id) {
  for (const DriveProfile* profile : kDriveProfiles) {
    if (profile->id == id) return profile;
  }
  return nullptr;
}

// Finds the first zone that contains the location numerator / denominator, cross-multiplying in
// 128 bits. For example, 37/2 falls in a zone 18 to 24, since 36 <= 37 <= 48. A zero denominator
// is read as 1.
std::optional<ZoneMatch> zone_of(const DriveProfile& profile, std::uint64_t numerator, std::uint64_t denominator) {
  const u128 d = denominator == 0 ? 1 : denominator;
  for (std::uint64_t i = 0; i < profile.density_zones.size(); ++i) {
    const DensityZone& zone = profile.density_zones[i];
    if (static_cast<u128>(zone.first) * d <= numerator && numerator <= static_cast<u128>(zone.last) * d) {
      return ZoneMatch{i, &zone};
    }
  }
  return std::nullopt;
}

Result<Fraction> zone_cell(const DriveProfile& profile, const DensityZone& zone) {
  // The cell is the reference clock times the rate denominator over the rate numerator, reduced. A
  // 24,000,000 Hz clock with rate 1,000,000 over 1 gives 24,000,000 / 1,000,000; the gcd is
  // 1,000,000, so the cell is 24/1.
  const u128 product = static_cast<u128>(profile.reference_clock_hz) * zone.rate_denominator;
  // A zero rate numerator takes the whole product as divisor, and g is forced to 1 only when the
  // product is zero too, so the division below never divides by zero.
  u128 g = zone.rate_numerator == 0 ? product : gcd_u128(product, zone.rate_numerator);
  if (g == 0) g = 1;
  const u128 numerator = product / g;
  // Only the numerator can exceed 64 bits, because the denominator is at most the rate numerator.
  if (numerator > UINT64_MAX) {
    return fail(invalid_image_error(ErrorCategory::InvalidImage, profile.id,
                                    "a declared cell is wider than exact arithmetic holds here"));
  }
  return Fraction{static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(zone.rate_numerator / g)};
}

std::uint64_t declared_location_count(const DriveProfile& profile) {
  std::uint64_t count = 0;
  // Zones are inclusive: zones 1 to 17 and 18 to 24 count 17 + 7 = 24 locations.
  for (const DensityZone& zone : profile.density_zones) count += zone.last - zone.first + 1;
  return count;
}

std::optional<std::uint64_t> track_of_step(const DriveProfile& profile, std::uint64_t steps) {
  const std::uint32_t a = profile.step_tpi;
  const std::uint32_t b = profile.track_tpi;
  if (a == 0 || b == 0) return std::nullopt;
  const std::uint32_t g = std::gcd(a, b);
  const std::uint64_t steps_per_unit = a / g;
  // For the c1541 profile, 96 and 48 reduce to 2 steps and 1 track per unit. So step 4 gives 4 / 2
  // x 1 + 1 = track 3, and an odd step has no track.
  if (steps % steps_per_unit != 0) return std::nullopt;
  const auto scaled = checked_mul<std::uint64_t>(steps / steps_per_unit, b / g);
  // Overflow in the scaling, or in adding first_track, yields nullopt instead of a wrapped track.
  if (!scaled) return std::nullopt;
  return checked_add<std::uint64_t>(*scaled, profile.first_track);
}

std::string step_ratio_text(const DriveProfile& profile) {
  const std::uint32_t a = profile.step_tpi;
  const std::uint32_t b = profile.track_tpi;
  if (a == 0 || b == 0) return "no step pitch at all";
  const std::uint32_t g = std::gcd(a, b);
  // 96 and 48 give "2 step(s) to a location"; 3 and 2 would give "3 step(s) across every 2
  // locations".
  if (b / g == 1) return format_text("{} step(s) to a location", a / g);
  return format_text("{} step(s) across every {} locations", a / g, b / g);
}

std::string quoted_strength_names(const DriveProfile& profile) {
  // The shared names give ["absent", "weak", "strong"], and an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < profile.strength_names.size(); ++i) {
    if (i != 0) out += ", ";
    out += format_text("\"{}\"", profile.strength_names[i]);
  }
  return out + "]";
}

}  // namespace kolvatine
