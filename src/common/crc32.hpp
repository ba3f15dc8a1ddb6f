// CRC-32, IEEE reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kolvatine {

// Continues a running CRC: crc32_update(crc32_update(0, a), b) == crc32(a ++ b).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

inline std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32_update(0, data.data(), data.size()); }

// The CRC of a ++ b from the CRCs of its two parts and the length of the second, without the
// bytes: crc32_combine(crc32(a), crc32(b), b.size()) == crc32(a ++ b). Lets parts of one run of
// bytes be summed apart (on several threads) and joined after.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace kolvatine
