// CRC-32, IEEE reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kolvatine {

// Continues a running CRC: crc32_update(crc32_update(0, a), b) == crc32(a ++ b).
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

inline std::uint32_t crc32(std::span<const std::uint8_t> data) { return crc32_update(0, data.data(), data.size()); }

}  // namespace kolvatine
