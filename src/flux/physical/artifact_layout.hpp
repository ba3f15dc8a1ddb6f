// The fixed parts of the physical-disk artifact file: a 23-byte magic, the binary sentinel, the
// version, then one zlib stream whose decoded bytes are the payload.
#pragma once

#include <array>
#include <cstdint>

namespace kolvatine {

inline constexpr std::array<std::uint8_t, 23> kArtifactMagic = {'K', 'O', 'L', 'V', 'A', 'T', 'I', 'N', 'E', '_', 'P', 'H',
                                                                'Y', 'S', 'I', 'C', 'A', 'L', '_', 'D', 'I', 'S', 'K'};
inline constexpr std::uint8_t kArtifactSentinel = 0x1A;
inline constexpr std::uint8_t kArtifactVersion = 1;
inline constexpr std::size_t kArtifactHeaderBytes = 25;
// The most a payload may decode to, and the largest artifact file opened.
inline constexpr std::uint64_t kArtifactMostBytes = 268435456;

// Flags of a point word; the angle delta stands in bits 2 and up.
inline constexpr std::uint64_t kPointWordStated = 1;
inline constexpr std::uint64_t kPointWordWidths = 2;

}  // namespace kolvatine
