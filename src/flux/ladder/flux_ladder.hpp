// The presentation ladder of one loaded flux medium: its bitstream and bytestream, each
// materialized on first demand through the medium's own drive profile, kept for the medium's
// life and handed out as shared references. A refused rung keeps nothing and is tried afresh
// next time; a rung kept before stays kept.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/bytestream.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/profile/family_codec.hpp"

namespace kolvatine {

struct FluxLadder {
  std::shared_ptr<const FluxMedium> medium;
  // The declared drive profile: its read channel clocks the medium, its codec pair frames and
  // recognizes what the channel clocked.
  const DriveProfile* profile = nullptr;
  // The load's cache bound, given to each new layer as its resident bound.
  std::uint64_t cache_bytes = 0;
  std::shared_ptr<const Bitstream> bitstream;
  std::shared_ptr<const Bytestream> bytestream;
};

Result<std::shared_ptr<const Bitstream>> bitstream_rung(FluxLadder& ladder);
Result<std::shared_ptr<const Bytestream>> bytestream_rung(FluxLadder& ladder);

// A new bytestream framed by the bitstream's own profile's codec; the bitstream is unchanged.
// `fresh`: the bitstream's bits as clocking just produced them, when the caller has them.
Result<std::shared_ptr<const Bytestream>> materialize_bytestream_by_profile(const Bitstream& bitstream,
                                                                            std::uint64_t cache_bytes,
                                                                            const ClockedCellBits* fresh = nullptr);
// The sector layer the bytestream's own profile's recognizer reads out of it.
Result<SectorRecognition> recognize_sectors_by_profile(const Bytestream& bytestream, std::uint64_t cache_bytes);

// The recognition's sector layer when it is of the expected family; otherwise it is dropped and
// nothing is answered.
std::shared_ptr<const C1541Sectors> expect_c1541_sectors(SectorRecognition&& recognition);
std::shared_ptr<const IbmSectors> expect_ibm_sectors(SectorRecognition&& recognition);

}  // namespace kolvatine
