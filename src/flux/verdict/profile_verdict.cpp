/*
 * Judges a flux capture against drive profiles. profile_verdict runs check_intervals on every
 * capture location, lets find_twins mark neighbouring locations whose interval medians nearly
 * match, then has reason_of either give each finding a reason or claim it, and sets confidence
 * from the claimed share of the profile's declared locations. verdict_report flattens a claim into
 * per-location entries, per-zone tallies and readable statements. claim_capture consults either
 * the one pinned profile or every enrolled one, keeping only profiles that claim something and
 * ranking them by confidence. Twins are recorded and reported but never change whether a location
 * is claimed.
 */
#include "flux/verdict/profile_verdict.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/ranges.h>

#include "common/format_text.hpp"
#include "common/fraction.hpp"

namespace kolvatine {

namespace {

// Format name carried by both refusals claim_capture returns.
constexpr const char* kVerdictFormat = "drive-profile";

// claim_capture's pin lookup, its unpinned loop and the counts in its statements all walk this
// array, so a profile is enrolled by adding it here and raising the size.
constexpr std::array<const DriveProfile*, 1> kEnrolled = {&kProfileC1541};

// Clamps at UINT64_MAX instead of wrapping; the test is a + b > MAX rearranged so it cannot
// overflow itself. For example, a = MAX - 1 and b = 2 gives MAX - 2 < a, so the result is MAX.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A whole position prints as "3", any other as numerator/denominator exactly as stored, such as
// "7/2".
std::string position_text(const Location& location) {
  const SourcePosition& p = location.position;
  return p.denominator == 1 ? format_text("{}", p.numerator) : format_text("{}/{}", p.numerator, p.denominator);
}

// Why the location is not claimed, or none when it is.
std::optional<std::string> reason_of(const DriveProfile& profile, const IntervalFinding& f) {
  // The checks run in a fixed order and the first failing one names the reason: the interval
  // check's own refusal, then no track, no zone, record count, spacing, and agreement between
  // observations.
  if (f.refusal) return *f.refusal;
  if (!f.track) {
    return format_text("source position {} is not one this family's addressing covers, which takes {}",
                       position_text(f.location), step_ratio_text(profile));
  }
  if (!f.zone) return format_text("location {} lies outside every zone this family declares", *f.track);
  // Precondition: f.zone is a valid index into density_zones; it is not range-checked here, unlike
  // in verdict_report.
  const DensityZone& zone = profile.density_zones[*f.zone];
  // Exact equality: a zone declaring 21 records and a median of 20 is refused.
  if (f.median_records != zone.records) {
    return format_text("location {} holds {} records where its zone claims {}", *f.track, f.median_records,
                       zone.records);
  }
  // Any nonzero deviation refuses; the spacing has to repeat exactly.
  if (f.spacing_deviation != 0) {
    return format_text("the spacing between records at location {} does not repeat: it departs from its own median "
                       "by {} bits",
                       *f.track, f.spacing_deviation);
  }
  // Every observation must agree, so 2 of 3 agreeing still refuses.
  if (f.agreeing != f.observations) {
    return format_text("only {} of {} observations of location {} agree on what it holds", f.agreeing,
                       f.observations, *f.track);
  }
  return std::nullopt;
}

// Neighbours on one side whose interval medians differ by no more than their spread (plus 2)
// hold the same content.
void find_twins(std::vector<LocationVerdict>& entries) {
  // Groups entry indices by side, with a location that has no side forming its own group. Indices
  // stay in entries order, so members k-1 and k are neighbours on that side.
  std::map<std::optional<std::uint64_t>, std::vector<std::size_t>> sides;
  for (std::size_t i = 0; i < entries.size(); ++i) sides[entries[i].finding.location.side].push_back(i);
  for (const auto& [side, members] : sides) {
    for (std::size_t k = 1; k < members.size(); ++k) {
      LocationVerdict& a = entries[members[k - 1]];
      LocationVerdict& b = entries[members[k]];
      const auto& am = a.finding.multiple_medians;
      const auto& bm = b.finding.multiple_medians;
      // A location with no medians, such as one that did not resolve, never twins.
      if (am.empty() || bm.empty()) continue;
      std::uint64_t distance = 0;
      // Distance is the saturating sum of absolute differences over the shorter list. Medians
      // {100, 200} and {101, 198} give 1 + 2 = 3; with spreads 0 and 1 the limit is 1 + 2 = 3, so
      // the pair twins.
      for (std::size_t i = 0; i < std::min(am.size(), bm.size()); ++i) {
        distance = saturating_sum(distance, am[i] > bm[i] ? am[i] - bm[i] : bm[i] - am[i]);
      }
      if (distance <= saturating_sum(std::max(a.finding.spread, b.finding.spread), 2)) {
        // Each location is compared only with its predecessor and successor; when it matches both,
        // the later pair overwrites a.twin, so it ends up pointing at the following neighbour.
        a.twin = b.finding.location;
        b.twin = a.finding.location;
      }
    }
  }
}

}  // namespace

std::span<const DriveProfile* const> enrolled_drive_profiles() { return kEnrolled; }

Result<ProfileClaim> profile_verdict(const DriveProfile& profile, const FluxCapture& capture) {
  ProfileClaim claim;
  claim.profile = &profile;
  // Entries follow the iteration order of capture.locations, and the first check_intervals failure
  // aborts the whole verdict through KV_TRY.
  for (const auto& [location, entry] : capture.locations) {
    LocationVerdict verdict;
    verdict.finding = KV_TRY(check_intervals(profile, capture, location));
    claim.entries.push_back(std::move(verdict));
  }
  // Runs before reasons are set, but only fills twin, which reason_of never reads.
  find_twins(claim.entries);
  for (LocationVerdict& verdict : claim.entries) {
    verdict.reason = reason_of(profile, verdict.finding);
    verdict.claimed = !verdict.reason;
    // The count saturates at UINT32_MAX.
    if (verdict.claimed && claim.claimed < UINT32_MAX) ++claim.claimed;
  }
  claim.declared = declared_location_count(profile);
  // Truncating percentage capped at 100, with zero declared giving 0 rather than a division. For
  // example, 34 claimed of 35 declared gives 3400 / 35 = 97.
  claim.confidence = claim.declared == 0
                         ? 0
                         : static_cast<std::uint8_t>(std::min<std::uint64_t>(
                               static_cast<std::uint64_t>(claim.claimed) * 100 / claim.declared, 100));
  return claim;
}

VerdictReport verdict_report(const ProfileClaim& claim) {
  const DriveProfile& profile = *claim.profile;
  VerdictReport report;
  report.id = profile.id;
  report.name = profile.name;
  // Per zone, the distinct median record counts of its claimed locations, which feed the "holding"
  // text.
  std::vector<std::set<std::uint32_t>> holding(profile.density_zones.size());
  for (const DensityZone& zone : profile.density_zones) {
    // The location count is inclusive: a zone covering locations 1 through 17 counts 17. Its
    // claimed count starts at 0 and is filled in below.
    report.zones.push_back({zone.first, zone.last, zone.last - zone.first + 1, 0, zone_cell_milli(profile, zone),
                            zone.records});
  }
  std::uint64_t twins = 0;
  for (const LocationVerdict& verdict : claim.entries) {
    const IntervalFinding& f = verdict.finding;
    ReportEntry entry;
    entry.side = f.location.side;
    entry.position_numerator = f.location.position.numerator;
    entry.position_denominator = f.location.position.denominator;
    entry.track = f.track;
    entry.median_spacing = f.median_spacing;
    entry.departure = f.departure;
    entry.median_cell_milli = f.median_cell_milli;
    entry.zone_cell_milli = f.zone_cell_milli;
    if (verdict.twin) {
      // Counts entries rather than pairs, so a mutual pair adds 2.
      ++twins;
      entry.has_twin = true;
      entry.twin_numerator = verdict.twin->position.numerator;
      entry.twin_denominator = verdict.twin->position.denominator;
    }
    entry.source_name = f.source_name;
    entry.finding = verdict.reason;
    if (f.zone) {
      entry.has_zone = true;
      // Narrowed to uint32 with a clamp instead of truncation.
      entry.zone = static_cast<std::uint32_t>(std::min<std::uint64_t>(*f.zone, UINT32_MAX));
      // Only claimed locations whose zone index is in range add to the zone tallies.
      if (verdict.claimed && *f.zone < report.zones.size()) {
        ++report.zones[*f.zone].claimed;
        holding[*f.zone].insert(f.median_records);
      }
    }
    entry.spacing_deviation = f.spacing_deviation;
    entry.median_records = f.median_records;
    entry.median_resolved_permille = f.median_resolved_permille;
    entry.observations = f.observations;
    entry.agreeing = f.agreeing;
    entry.claimed = verdict.claimed;
    report.entries.push_back(std::move(entry));
  }

  report.statements.push_back(format_text("{} claims {} of the {} locations its density map declares", profile.name,
                                          claim.claimed, claim.declared));
  for (std::size_t i = 0; i < report.zones.size(); ++i) {
    const ZoneTally& zone = report.zones[i];
    std::string held = "nothing";
    // Gives "nothing" when no claimed location is in the zone, one count when they all agree, and
    // otherwise the set's ascending list.
    if (holding[i].size() == 1) {
      held = format_text("{} records each", *holding[i].begin());
    } else if (holding[i].size() > 1) {
      held = format_text("[{}] records", fmt::join(holding[i], ", "));
    }
    report.statements.push_back(format_text("zone {}: locations {}-{} claim {} records each; {} of {} recovered, "
                                            "holding {}",
                                            i, zone.first, zone.last, zone.records, zone.claimed, zone.locations,
                                            held));
  }
  // The twin statement appears only when at least one entry has a twin.
  if (twins > 0) {
    report.statements.push_back(format_text("{} source positions hold content their neighbour also holds, which flux "
                                            "alone cannot tell from an instrument that did not move",
                                            twins));
  }
  report.statements.push_back(
      format_text("every declared fact above is the family's, not the capture's: {}", profile.declaration));
  report.declared = claim.declared;
  report.version = profile.version;
  report.claimed = claim.claimed;
  report.confidence = claim.confidence;
  return report;
}

Result<ClaimOutcome> claim_capture(const FluxCapture& capture, const std::optional<std::string>& pinned) {
  std::vector<std::string_view> ids;
  // The ids are gathered only for the not-found message.
  for (const DriveProfile* profile : kEnrolled) ids.push_back(profile->id);
  ClaimOutcome outcome;
  // A pinned profile is reported even when it claims nothing, and no ranking or filtering applies
  // to it.
  if (pinned) {
    const auto found = std::find_if(kEnrolled.begin(), kEnrolled.end(),
                                    [&](const DriveProfile* profile) { return profile->id == *pinned; });
    if (found == kEnrolled.end()) {
      return fail(invalid_image_error_owned(
          ErrorCategory::NotFound, kVerdictFormat,
          format_text("'{}' names no enrolled drive profile; this build enrolls {}", *pinned, fmt::join(ids, ", "))));
    }
    const ProfileClaim claim = KV_TRY(profile_verdict(**found, capture));
    outcome.reports.push_back(verdict_report(claim));
    outcome.statements.push_back(format_text(
        "profile '{}' was pinned by the caller, so it was consulted whether or not it would have won the ranking",
        *pinned));
    outcome.pinned = *pinned;
    return outcome;
  }
  std::vector<ProfileClaim> kept;
  for (const DriveProfile* profile : kEnrolled) {
    ProfileClaim claim = KV_TRY(profile_verdict(*profile, capture));
    // Profiles that claim no location are dropped before ranking.
    if (claim.claimed > 0) kept.push_back(std::move(claim));
  }
  if (kept.empty()) {
    return fail(invalid_image_error_owned(
        ErrorCategory::Unsupported, kVerdictFormat,
        format_text("no enrolled drive profile claims this capture; {} {} consulted and none recognized a location it "
                    "declares",
                    kEnrolled.size(), kEnrolled.size() == 1 ? "was" : "were")));
  }
  // The stable sort puts higher confidence first, and ties keep their enrolled order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ProfileClaim& a, const ProfileClaim& b) { return a.confidence > b.confidence; });
  for (const ProfileClaim& claim : kept) outcome.reports.push_back(verdict_report(claim));
  outcome.statements.push_back(format_text("{} enrolled drive {} consulted; {} claimed the capture, ranked by "
                                           "confidence",
                                           kEnrolled.size(), kEnrolled.size() == 1 ? "profile was" : "profiles were",
                                           kept.size()));
  return outcome;
}

}  // namespace kolvatine
