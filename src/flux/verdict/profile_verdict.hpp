// Which enrolled drive profile claims a flux capture, how strongly, and why each location was
// or was not claimed: the interval findings of every location judged against the profile's
// density map, and the report a caller keeps as provenance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/flux_capture.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/verdict/interval_check.hpp"

namespace kolvatine {

struct LocationVerdict {
  IntervalFinding finding;
  // A neighbouring location on the same side whose content this one also holds.
  std::optional<Location> twin;
  // Why the location is not claimed; none when it is.
  std::optional<std::string> reason;
  bool claimed = false;
};

struct ProfileClaim {
  std::vector<LocationVerdict> entries;  // in the capture's Location order
  const DriveProfile* profile = nullptr;
  std::uint64_t declared = 0;
  std::uint32_t claimed = 0;
  std::uint8_t confidence = 0;
};

struct ZoneTally {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t locations = 0;
  std::uint64_t claimed = 0;
  std::uint64_t cell_milli = 0;
  std::uint32_t records = 0;
};

struct ReportEntry {
  std::optional<std::uint64_t> side;
  std::uint64_t position_numerator = 0;
  std::uint64_t position_denominator = 1;
  std::optional<std::uint64_t> track;
  std::optional<std::uint64_t> median_spacing;
  std::optional<std::uint64_t> departure;
  std::optional<std::uint64_t> median_cell_milli;
  std::optional<std::uint64_t> zone_cell_milli;
  bool has_twin = false;
  std::uint64_t twin_numerator = 0;
  std::uint64_t twin_denominator = 0;
  std::string source_name;
  std::optional<std::string> finding;
  bool has_zone = false;
  std::uint32_t zone = 0;
  std::uint64_t spacing_deviation = 0;
  std::uint32_t median_records = 0;
  std::uint32_t median_resolved_permille = 0;
  std::uint32_t observations = 0;
  std::uint32_t agreeing = 0;
  bool claimed = false;
};

struct VerdictReport {
  std::string id;
  std::string name;
  std::vector<ZoneTally> zones;
  std::vector<ReportEntry> entries;
  std::vector<std::string> statements;
  std::uint64_t declared = 0;
  std::uint32_t version = 0;
  std::uint32_t claimed = 0;
  std::uint8_t confidence = 0;
};

struct ClaimOutcome {
  std::vector<VerdictReport> reports;  // the claiming profile's first
  std::vector<std::string> statements;
  std::optional<std::string> pinned;
};

// The profiles consulted when none is pinned, in order.
std::span<const DriveProfile* const> enrolled_drive_profiles();

Result<ProfileClaim> profile_verdict(const DriveProfile& profile, const FluxCapture& capture);

VerdictReport verdict_report(const ProfileClaim& claim);

// Refusals (format "drive-profile"): a pin naming no enrolled profile (not-found), "'{}' names
// no enrolled drive profile; this build enrolls {}"; unpinned with no profile claiming a
// location (unsupported), "no enrolled drive profile claims this capture; ...". A pinned claim
// is answered even when it claims nothing.
Result<ClaimOutcome> claim_capture(const FluxCapture& capture, const std::optional<std::string>& pinned);

}  // namespace kolvatine
