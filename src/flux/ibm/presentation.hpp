// Cells to framed bytes for the IBM FM and MFM encodings. Framing starts only at an address
// mark, since every other cell pattern is a lawful byte; cells no mark frames are stated as
// unframed rather than guessed into bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ibm/encoding.hpp"
#include "flux/ibm/framing.hpp"
#include "flux/ladder/packed_cell_bits.hpp"

namespace kolvatine {

// What one location frames to.
struct IbmFramedLocation {
  std::vector<IbmFramedByte> bytes;
  // In the order stated: the leading unframed span, then per mark its landmark and its tail.
  std::vector<IbmFramingFact> facts;
  std::uint64_t cells = 0;
  std::uint64_t marks = 0;
  std::uint64_t unframed_cells = 0;
  std::uint64_t resolved_cells = 0;

  std::uint64_t longest_landmark_bits() const { return marks > 0 ? 16 : 0; }
  // The location's provenance statement.
  std::string statement() const;
};

// The encoding the IBM codec frames a profile's bitstream with, or the refusal for a profile
// that declares none.
Result<const IbmEncoding*> ibm_presentation_encoding(std::string_view profile_id);

// Frames one location. `cell_bits` holds one cell per element (its low bit); `resolved_cells`
// counts the cells a read-channel rule decided rather than the medium.
IbmFramedLocation frame_ibm_location(const IbmEncoding& encoding, std::span<const std::uint8_t> cell_bits,
                                     std::uint64_t resolved_cells);
// The same over packed cells, which is how the codec frames.
IbmFramedLocation frame_ibm_location(const IbmEncoding& encoding, const PackedCellBits& cell_bits,
                                     std::uint64_t resolved_cells);

// Adds one location's losses to the bytestream's account.
void declare_ibm_framing_loss(LossAccount& account, const IbmFramedLocation& location);

// The bytestream's evidence lines over the bitstream's own.
std::vector<std::string> ibm_bytestream_evidence(const IbmEncoding& encoding,
                                                 std::span<const std::string> bitstream_evidence);

// The presentation's codec shape: two cells to a symbol, one data bit each, eight to a byte.
inline constexpr std::uint32_t kIbmSymbolBits = 2;
inline constexpr std::uint32_t kIbmDataBits = 1;
inline constexpr std::uint32_t kIbmSymbolsPerByte = 8;

}  // namespace kolvatine
