// The two operations a recording family declares: framing a bitstream into bytes, and
// recognizing sector records in those bytes. A drive profile names its family's pair; the
// flux ladder calls them through the profile and never names a family itself.
//
// The layers these operations take and give live above this floor, so they are only
// declared here. Each family folder defines its two functions with exactly these
// signatures, and its codec record below points at them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace kolvatine {

struct Bitstream;
struct Bytestream;
struct ClockedCellBits;
struct IbmSectors;
struct C1541Sectors;

// What a family's recognizer answers: its own sector layer, shared by everything built on it.
using SectorRecognition = std::variant<std::shared_ptr<const IbmSectors>, std::shared_ptr<const C1541Sectors>>;

using MaterializeBytestreamOp = Result<std::shared_ptr<const Bytestream>> (*)(const Bitstream& bitstream,
                                                                              std::uint64_t cache_bytes);
// The same framing from the bitstream's cell bits as clocking just produced them, location by
// location in the bitstream's order, instead of reading the bitstream's backing back.
using MaterializeFreshBytestreamOp = Result<std::shared_ptr<const Bytestream>> (*)(const Bitstream& bitstream,
                                                                                   std::uint64_t cache_bytes,
                                                                                   const ClockedCellBits& fresh);
using RecognizeSectorsOp = Result<SectorRecognition> (*)(const Bytestream& bytestream, std::uint64_t cache_bytes);

struct FamilyCodec {
  // "ibm" or "c1541": names the family in a refusal when one of its operations is not built.
  std::string_view family;
  // Either may be empty while the family's folder is not part of the build; the ladder refuses
  // an empty operation rather than calling it.
  MaterializeBytestreamOp materialize_bytestream = nullptr;
  RecognizeSectorsOp recognize_sectors = nullptr;
  // Optional: a family without it is handed the bitstream alone.
  MaterializeFreshBytestreamOp materialize_fresh_bytestream = nullptr;
};

// The IBM FM/MFM family, shared by the five IBM drive profiles.
extern const FamilyCodec kIbmFamilyCodec;
// The Commodore 1541 GCR family.
extern const FamilyCodec kC1541FamilyCodec;

// Defined by the family folders (flux/ibm, flux/c1541); each recognizer answers its own
// variant of the recognition.
Result<std::shared_ptr<const Bytestream>> ibm_materialize_bytestream(const Bitstream& bitstream,
                                                                     std::uint64_t cache_bytes);
Result<std::shared_ptr<const Bytestream>> ibm_materialize_fresh_bytestream(const Bitstream& bitstream,
                                                                           std::uint64_t cache_bytes,
                                                                           const ClockedCellBits& fresh);
Result<SectorRecognition> recognize_ibm_sectors(const Bytestream& bytestream, std::uint64_t cache_bytes);
Result<std::shared_ptr<const Bytestream>> c1541_materialize_bytestream(const Bitstream& bitstream,
                                                                       std::uint64_t cache_bytes);
Result<SectorRecognition> recognize_c1541_sectors(const Bytestream& bytestream, std::uint64_t cache_bytes);

}  // namespace kolvatine
