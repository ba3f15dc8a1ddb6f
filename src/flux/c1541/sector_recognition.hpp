// Recognition of the CBM DOS record grammar in the framed bytes of one 1541 location: runs of
// consecutive bytes are cut, header blocks (opening 0x08) are paired with the data block
// (opening 0x07) the recording carries next, and every record becomes a claim. Nothing is
// repaired and no block is filled in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flux/c1541/presentation.hpp"
#include "flux/c1541/sector_claim.hpp"
#include "common/error.hpp"
#include "common/loss.hpp"

namespace kolvatine {

inline constexpr std::uint32_t C1541_HEADER_BLOCK_BYTES = 8;
inline constexpr std::uint32_t C1541_DATA_BLOCK_BYTES = 260;
inline constexpr std::uint8_t C1541_HEADER_OPENER = 0x08;
inline constexpr std::uint8_t C1541_DATA_OPENER = 0x07;

using C1541Payload = std::array<std::uint8_t, C1541_PAYLOAD_BYTES>;

struct RecognizedLocation {
  SectorLocation summary;
  std::vector<SectorClaim> claims;
  // The payload of every readable claim, in claim order: index i is the location's readable ordinal i.
  std::vector<C1541Payload> payloads;
};

// "half-track 36" or "half-track 71/2", naming where a location lies by its step position.
std::string c1541_place_text(std::uint64_t numerator, std::uint64_t denominator);

// Refuses a bytestream resolved or addressed for another family.
Status c1541_check_bytestream_family(std::string_view profile_id, std::string_view stated_profile_id);

std::vector<std::string> c1541_sector_evidence(std::span<const std::string> bytestream_evidence);

// One location's records and facts (as the presentation framed them) into claims; declares the
// location's losses into `account`.
RecognizedLocation c1541_recognize_location(const HalfTrackPlace& place, std::optional<std::uint32_t> records_declared,
                                            std::span<const ByteRecord> records,
                                            std::span<const FramingFact> facts, LossAccount& account);

// After the last location: refuses a recording without any claim, declares the rule losses over
// all claims and answers the contested addresses in ascending (track, sector) order.
Result<std::vector<ContestedAddress>> c1541_finish_recognition(std::span<const SectorClaim> claims,
                                                               LossAccount& account);

}  // namespace kolvatine
