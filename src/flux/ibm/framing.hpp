// What the IBM presentation frames out of one location's cells, as plain values: the bytes
// and the framing facts the bytestream layer keeps, and the recognizer reads back.
#pragma once

#include <cstdint>

namespace kolvatine {

// The cells one framed byte spans, and one address mark: two to a data bit.
inline constexpr std::uint64_t IBM_BYTE_CELLS = 16;

// One framed byte. The IBM encodings frame every byte they reach, so `resolved` is only false
// when a byte comes back from a layer that holds another family's unresolved groups.
struct IbmFramedByte {
  std::uint64_t position = 0;  // index of the byte's first cell within the location
  std::uint8_t value = 0;
  bool resolved = true;
};

enum class IbmFramingKind : std::uint8_t { Landmark = 0, Unframed = 1 };

// A framing statement about a span of cells; `sentence` is the one statement of its
// provenance (whose adapter id is the drive profile's id).
struct IbmFramingFact {
  IbmFramingKind kind = IbmFramingKind::Landmark;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  const char* sentence = "";
};

}  // namespace kolvatine
