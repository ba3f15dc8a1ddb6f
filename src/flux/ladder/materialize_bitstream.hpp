// Clocking a whole flux medium through a drive profile's read channel into its bitstream.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "flux/ladder/bitstream.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/ladder/packed_cell_bits.hpp"
#include "flux/profile/drive_profile.hpp"

namespace kolvatine {

// Every location of the medium, in order, clocked at its zone's cell (or left out and counted
// where no zone covers it); the bitstream opened with `cache_bytes` as its resident bound. The
// medium is only read; a refusal leaves nothing behind. When `fresh` is given it also receives
// every clocked location's packed bits, in the bitstream's location order, for a codec that
// frames right away to read instead of the backing.
Result<std::shared_ptr<const Bitstream>> materialize_bitstream(const FluxMedium& medium, const DriveProfile& profile,
                                                               ReadChannel channel, std::uint64_t cache_bytes,
                                                               ClockedCellBits* fresh = nullptr);

}  // namespace kolvatine
