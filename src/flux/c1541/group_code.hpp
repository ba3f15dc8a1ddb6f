// The 1541's group code: every four data bits are recorded as one of sixteen five-bit symbols.
#pragma once

#include <array>
#include <cstdint>

namespace kolvatine {

inline constexpr const char* C1541_PROFILE_ID = "c1541";
inline constexpr const char* C1541_GCR_ID = "c1541-gcr";
inline constexpr const char* C1541_GCR_NAME = "Commodore group-coded recording";
inline constexpr const char* C1541_GCR_DECLARATION =
    "declared from the published Commodore GCR table: each four-bit value is recorded as one of sixteen five-bit "
    "symbols, chosen so that no symbol and no pair of them runs more than two zeros or four ones together";
inline constexpr std::uint32_t C1541_GCR_SYMBOL_BITS = 5;
inline constexpr std::uint32_t C1541_GCR_DATA_BITS = 4;
inline constexpr std::uint32_t C1541_GCR_SYMBOLS_PER_BYTE = 2;
// Ten bits, two symbols, frame one byte.
inline constexpr std::uint32_t C1541_GCR_GROUP_BITS = C1541_GCR_SYMBOL_BITS * C1541_GCR_SYMBOLS_PER_BYTE;
// The shortest run of one bits that is the family's framing landmark.
inline constexpr std::uint64_t C1541_LANDMARK_BITS = 10;

// The symbol for each four-bit value 0 to 15.
inline constexpr std::array<std::uint16_t, 16> C1541_GCR_TABLE = {0x0A, 0x0B, 0x12, 0x13, 0x0E, 0x0F, 0x16, 0x17,
                                                                   0x09, 0x19, 0x1A, 0x1B, 0x0D, 0x1D, 0x1E, 0x15};

// The value of each five-bit symbol, or 0xFF where the table assigns none.
inline constexpr std::array<std::uint8_t, 32> C1541_GCR_INVERSE = [] {
  std::array<std::uint8_t, 32> inverse{};
  inverse.fill(0xFF);
  for (std::uint8_t value = 0; value < 16; ++value) inverse[C1541_GCR_TABLE[value]] = value;
  return inverse;
}();

}  // namespace kolvatine
