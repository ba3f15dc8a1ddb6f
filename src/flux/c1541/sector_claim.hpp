// What the 1541 sector layer states: every record the recording carries as a claim with its
// address, its checksums stated beside computed, and the rule that stands in the way of reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/loss.hpp"

namespace kolvatine {

inline constexpr const char* C1541_GRAMMAR_ID = "cbm-dos-record";
inline constexpr const char* C1541_GRAMMAR_NAME = "CBM DOS sector record";
inline constexpr std::uint32_t C1541_PAYLOAD_BYTES = 256;

// Where a location sits: its step position as an exact ratio, and its side if it states one.
struct HalfTrackPlace {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  std::optional<std::uint64_t> side;
  bool operator==(const HalfTrackPlace&) const = default;
};

struct SectorClaim {
  std::uint64_t half_track_numerator = 0;
  std::uint64_t half_track_denominator = 1;
  std::optional<std::uint64_t> surface;
  std::uint64_t at_bit = 0;
  std::uint8_t track = 0;
  std::uint8_t sector = 0;
  std::uint8_t id_high = 0;
  std::uint8_t id_low = 0;
  std::uint8_t header_checksum_stated = 0;
  std::uint8_t header_checksum_computed = 0;
  bool has_data = false;
  std::uint64_t data_at_bit = 0;
  std::uint8_t data_checksum_stated = 0;
  std::uint8_t data_checksum_computed = 0;
  std::uint64_t unresolved_bytes = 0;
  bool within_declaration = false;
  bool readable = false;
  // The claim rule that applies, and the sentence saying why; none for a readable claim.
  const char* rule = nullptr;
  std::optional<std::string> refusal;
};

struct SectorLocation {
  std::uint64_t half_track_numerator = 0;
  std::uint64_t half_track_denominator = 1;
  std::optional<std::uint64_t> surface;
  // The sector count of the density zone holding the location; none between zones.
  std::optional<std::uint32_t> records_declared;
  std::uint64_t headers = 0;
  std::uint64_t records = 0;
  std::uint64_t readable = 0;
  std::uint64_t failed_checksum = 0;
  std::uint64_t runs_without_a_record = 0;
};

// An address more than one readable claim states; reported, never resolved.
struct ContestedAddress {
  std::uint8_t track = 0;
  std::uint8_t sector = 0;
  std::uint32_t readable_claims = 0;
  bool operator==(const ContestedAddress&) const = default;
};

struct SectorReport {
  std::string profile_id = "c1541";
  std::string grammar_id = C1541_GRAMMAR_ID;
  std::string grammar_name = C1541_GRAMMAR_NAME;
  std::uint32_t payload_bytes = C1541_PAYLOAD_BYTES;
  std::vector<SectorLocation> locations;
  std::vector<SectorClaim> claims;
  std::vector<ContestedAddress> contested;
  LossAccount declared_loss;
  std::vector<std::string> evidence;
};

}  // namespace kolvatine
