// The constants every part of the KryoFlux reader shares.
#pragma once

#include <cstdint>

namespace kolvatine {

// The format name of every refusal, and the namespace of every capture location and marker.
inline constexpr const char* kKryoFluxFormat = "kryoflux";
// A member larger than this is refused before it is read; a member of exactly this size is read.
inline constexpr std::uint64_t kKryoFluxLargestMember = 67108864;
// The sample clock every member is timed against, in Hz: an exact fraction.
inline constexpr std::uint64_t kKryoFluxClockNumerator = 1345536000;
inline constexpr std::uint64_t kKryoFluxClockDenominator = 56;

}  // namespace kolvatine
