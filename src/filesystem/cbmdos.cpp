/*
 * Reads a CBM DOS disk from a SectorSource. cbmdos_open reads and checks the block-availability
 * map sector, then keeps its disk name, directory link, identity bytes and version in a catalog.
 * The directory and every file are linked block chains, followed by walk_chain, which refuses
 * loops and overlong chains. Each catalog call re-walks the directory from the link the map
 * states. Entry facts also walk each file's own chain to measure its size, falling back to the
 * recorded block count when that chain is refused.
 */
#include "filesystem/cbmdos.hpp"

#include <bitset>
#include <cstring>

#include "common/ascii.hpp"
#include "common/format_text.hpp"
#include "common/quote.hpp"

namespace kolvatine {

namespace {

// The format name carried by every refusal made here, and by the flat-root check.
constexpr std::string_view kFormat = "cbmdos";

// Indexed by an entry's type nibble. kRelType is the index of "rel", the only type given
// record-length and side-sector facts.
constexpr std::array<const char*, 5> kTypeNames = {"del", "seq", "prg", "usr", "rel"};
constexpr std::uint8_t kRelType = 4;

// Quoted whole as the last line of evidence().
constexpr const char* kDeclaration =
    "declared from the published CBM DOS conventions: track 18 holds the block-availability map at sector 0 and the "
    "directory chained from the link it states, each block's first two bytes naming the next block or, with a track "
    "of zero, the last byte this one filled; a directory block holds eight 32-byte entries whose type byte carries "
    "the file type in its low nibble, the locked bit at 0x40 and the closed bit at 0x80";

// Every structural fault found in the disk is refused as an invalid image of this format.
Error refusal(std::string reason) {
  return invalid_image_error_owned(ErrorCategory::InvalidImage, kFormat, std::move(reason));
}

// The two walks differ only in how they word a loop and an overlong chain.
struct ChainTexts {
  // The texts are chosen at run time, so they go through fmt::runtime. returns takes a track and a
  // sector, and runs_past takes the limit.
  const char* returns;
  const char* runs_past;
};
constexpr ChainTexts kDirectoryTexts = {
    "the directory chain returns to track {} sector {}, so it does not end",
    "the directory chain runs past {} blocks, which is the whole of the largest disk this seam claims"};
constexpr ChainTexts kFileTexts = {
    "the chain returns to track {} sector {}, so this file does not end",
    "the chain runs past {} blocks, which is the whole of the largest disk this seam claims"};

// Follows the links from `start` until a block names track zero, handing each block read (at
// least 256 bytes) to `on_block`. Answers the number of blocks read.
template <class OnBlock>
Result<std::uint32_t> walk_chain(const SectorSource& source, CbmBlock start, const ChainTexts& texts, OnBlock&& on_block) {
  // One bit per (track, sector) pair: a loop is seen however long it is.
  std::bitset<65536> visited;
  std::uint32_t count = 0;
  CbmBlock current = start;
  // The walk ends at a link naming track zero. A start on track zero reads nothing and answers 0
  // blocks.
  while (current.track != 0) {
    // Track in the high byte and sector in the low one: track 18 sector 1 gives key 4609. Both are
    // bytes, so every key fits the 65536-bit set.
    const std::size_t key = std::size_t{current.track} << 8 | current.sector;
    // The loop check comes before the length check, so a chain that revisits a block is refused as
    // a loop even at the limit.
    if (visited.test(key))
      return fail(refusal(format_text(fmt::runtime(texts.returns), current.track, current.sector)));
    // Counted before reading, so at most CBMDOS_CHAIN_LIMIT blocks are read, and asking for one
    // more is refused.
    if (count >= CBMDOS_CHAIN_LIMIT) return fail(refusal(format_text(fmt::runtime(texts.runs_past), CBMDOS_CHAIN_LIMIT)));
    visited.set(key);
    ++count;
    // A failed read ends the walk with the source's own error.
    const std::vector<std::uint8_t> block = KV_TRY(source.read_sector(current.track, current.sector));
    if (block.size() < CBMDOS_SECTOR_BYTES)
      return fail(refusal(format_text("track {} sector {} holds {} bytes and CBM DOS records {}", current.track,
                                      current.sector, block.size(), CBMDOS_SECTOR_BYTES)));
    // Only the first CBMDOS_SECTOR_BYTES bytes are handed on, even when the source returns more. A
    // failure from on_block ends the walk.
    KV_CHECK(on_block(current, std::span<const std::uint8_t>(block.data(), CBMDOS_SECTOR_BYTES)));
    // The next link is the block's first two bytes, read only after on_block accepted the block.
    current = CbmBlock{block[0], block[1]};
  }
  return count;
}

std::string block_text(CbmBlock block) { return format_text("{}/{}", block.track, block.sector); }

// Nibbles 0 to 4 are named. Any other is shown by number, so nibble 7 reads "unassigned-7".
std::string type_text(const CbmDosDirectoryEntry& entry) {
  if (entry.type_nibble < kTypeNames.size()) return kTypeNames[entry.type_nibble];
  return format_text("unassigned-{}", entry.type_nibble);
}

const char* flag_text(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// Stops at the first 0xA0 padding byte. Bytes 0x20 to 0x5F are copied as they are, and 0xC1 to
// 0xDA are shifted down by 0x60, so 0xC1 becomes 0x61. Every other byte becomes the three-byte
// UTF-8 replacement character.
std::string petscii_name(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == 0xA0) break;
    if (b >= 0x20 && b <= 0x5F) {
      out.push_back(static_cast<char>(b));
    } else if (b >= 0xC1 && b <= 0xDA) {
      out.push_back(static_cast<char>(b - 0x60));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string Bam::debug_form() const {
  return format_text("Bam {{ disk_name: {}, directory_start: ({}, {}) }}", quote_text(disk_name),
                     directory_start.track, directory_start.sector);
}

Result<std::vector<CbmDosDirectoryEntry>> cbmdos_directory_chain(const SectorSource& source, CbmBlock start) {
  std::vector<CbmDosDirectoryEntry> out;
  KV_CHECK(walk_chain(source, start, kDirectoryTexts,
                      [&](CbmBlock at, std::span<const std::uint8_t> block) -> Status {
                        // Each block holds eight 32-byte slots. A slot whose type byte is zero is
                        // empty and skipped, so entries come in chain order, then slot order.
                        for (std::uint8_t slot = 0; slot < 8; ++slot) {
                          const std::uint8_t* e = block.data() + std::size_t{slot} * 32;
                          if (e[2] == 0) continue;
                          CbmDosDirectoryEntry entry;
                          std::memcpy(entry.name_bytes.data(), e + 5, 16);
                          entry.name = petscii_name(entry.name_bytes);
                          entry.directory_block = at;
                          entry.slot = slot;
                          entry.type_byte = e[2];
                          entry.type_nibble = e[2] & 0x0F;
                          // file_type folds every nibble above 4 into 5, while type_nibble keeps
                          // the raw value.
                          entry.file_type = entry.type_nibble > 4 ? 5 : entry.type_nibble;
                          entry.first_block = CbmBlock{e[3], e[4]};
                          entry.side_sector = CbmBlock{e[21], e[22]};
                          entry.record_length = e[23];
                          // Little-endian count: byte 30 is low and byte 31 high, so 0x10 then
                          // 0x01 gives 272.
                          entry.size_blocks = static_cast<std::uint16_t>(e[30] | (e[31] << 8));
                          entry.locked = (e[2] & 0x40) != 0;
                          entry.closed = (e[2] & 0x80) != 0;
                          out.push_back(std::move(entry));
                        }
                        return {};
                      }));
  return out;
}

Result<CbmFileChain> cbmdos_file_chain(const SectorSource& source, CbmBlock first) {
  CbmFileChain chain;
  chain.blocks = KV_TRY(walk_chain(source, first, kFileTexts,
                                   [&](CbmBlock at, std::span<const std::uint8_t> block) -> Status {
                                     // A block with a further link gives every byte after its two
                                     // link bytes.
                                     if (block[0] != 0) {
                                       chain.bytes.insert(chain.bytes.end(), block.begin() + 2, block.end());
                                       return {};
                                     }
                                     // The last block: byte 1 is the index of the last byte it fills.
                                     if (block[1] <= 1)
                                       return fail(refusal(format_text(
                                           "track {} sector {} states that it filled up to byte {}, which is "
                                           "inside its own chain link",
                                           at.track, at.sector, block[1])));
                                     // The last block gives bytes 2 through block[1] inclusive, so
                                     // block[1] = 100 gives 99 bytes.
                                     chain.bytes.insert(chain.bytes.end(), block.begin() + 2,
                                                        block.begin() + block[1] + 1);
                                     return {};
                                   }));
  return chain;
}

// A refused chain does not fail the entry. The size falls back to size_blocks times
// CBMDOS_BLOCK_DATA_BYTES, size-basis says which was used, and the refusal is kept as the
// chain-refusal fact.
Entry cbmdos_entry_facts(const SectorSource& source, const CbmDosDirectoryEntry& entry) {
  Result<CbmFileChain> walked = cbmdos_file_chain(source, entry.first_block);
  Entry out;
  out.name = entry.name;
  out.kind = EntryKind::File;
  out.size_bytes = walked ? walked->bytes.size() : std::uint64_t{entry.size_blocks} * CBMDOS_BLOCK_DATA_BYTES;
  std::vector<EntryFact>& facts = out.declared;
  facts.push_back(entry_fact("type", type_text(entry)));
  facts.push_back(entry_fact("type-raw", format_text("{}", entry.type_byte)));
  facts.push_back(entry_fact("locked", flag_text(entry.locked)));
  facts.push_back(entry_fact("closed", flag_text(entry.closed)));
  facts.push_back(entry_fact("size-blocks", format_text("{}", entry.size_blocks)));
  facts.push_back(entry_fact("size-basis", walked ? "chain-walked" : "size-blocks-recorded"));
  facts.push_back(entry_fact("first-block", block_text(entry.first_block)));
  facts.push_back(entry_fact("name-petscii", hex_text(entry.name_bytes, " ")));
  facts.push_back(entry_fact("directory-slot", format_text("{}#{}", block_text(entry.directory_block), entry.slot)));
  if (walked) {
    facts.push_back(entry_fact("blocks-walked", format_text("{}", walked->blocks)));
  } else {
    facts.push_back(entry_fact("chain-refusal", display_error(walked.error())));
  }
  if (entry.type_nibble == kRelType) {
    facts.push_back(entry_fact("record-length", format_text("{}", entry.record_length)));
    facts.push_back(entry_fact("side-sector", block_text(entry.side_sector)));
  }
  return out;
}

std::string CbmDosCatalog::debug_form() const { return format_text("CbmDosCatalog {{ bam: {} }}", bam_.debug_form()); }

// Re-walks the directory on every call and compares names ignoring ASCII case. With duplicate
// names, the first in chain and slot order wins.
Result<std::optional<CbmDosDirectoryEntry>> CbmDosCatalog::find(std::string_view path) {
  std::vector<CbmDosDirectoryEntry> directory = KV_TRY(cbmdos_directory_chain(*source_, bam_.directory_start));
  for (CbmDosDirectoryEntry& entry : directory)
    if (ascii_equal_ignoring_case(entry.name, path)) return std::optional<CbmDosDirectoryEntry>(std::move(entry));
  return std::optional<CbmDosDirectoryEntry>();
}

Result<std::vector<Entry>> CbmDosCatalog::entries(std::string_view path) {
  // Only the flat root is accepted, since CBM DOS has a single directory.
  KV_CHECK(check_flat_root(path, kFormat, "the CBM DOS directory"));
  const std::vector<CbmDosDirectoryEntry> directory = KV_TRY(cbmdos_directory_chain(*source_, bam_.directory_start));
  std::vector<Entry> out;
  out.reserve(directory.size());
  // Each entry walks its own file chain, so listing costs one chain walk per file on top of the
  // directory walk.
  for (const CbmDosDirectoryEntry& entry : directory) out.push_back(cbmdos_entry_facts(*source_, entry));
  return out;
}

Result<std::optional<Entry>> CbmDosCatalog::stat(std::string_view path) {
  const std::optional<CbmDosDirectoryEntry> found = KV_TRY(find(path));
  if (!found) return std::optional<Entry>();
  return std::optional<Entry>(cbmdos_entry_facts(*source_, *found));
}

Result<std::vector<std::uint8_t>> CbmDosCatalog::read_file(std::string_view path) {
  const std::optional<CbmDosDirectoryEntry> found = KV_TRY(find(path));
  // stat answers an empty optional for a missing name, while reading one is refused as NotFound. A
  // chain refusal here fails the read, unlike in the entry facts.
  if (!found) return fail_io(ErrorCategory::NotFound, format_text("'{}' names nothing in this CBM DOS directory", path));
  CbmFileChain chain = KV_TRY(cbmdos_file_chain(*source_, found->first_block));
  return std::move(chain.bytes);
}

Result<std::optional<VolumeLabel>> CbmDosCatalog::label() {
  VolumeLabel label;
  label.name = bam_.disk_name;
  label.answered_by = "bam-disk-name";
  // The disk name answers the label, and the other readings expose the raw bytes in hex beside
  // their decoded forms.
  label.readings = {
      LabelReading{"bam-disk-name", bam_.disk_name},
      LabelReading{"bam-disk-name-petscii", hex_text(disk_name_bytes_, " ")},
      LabelReading{"bam-disk-id", petscii_name(disk_id_)},
      LabelReading{"bam-disk-id-petscii", hex_text(disk_id_, " ")},
      LabelReading{"bam-dos-type", petscii_name(dos_type_)},
  };
  return std::optional<VolumeLabel>(std::move(label));
}

Result<std::vector<std::string>> CbmDosCatalog::evidence() {
  return std::vector<std::string>{
      format_text("track {} sector {} states the DOS version byte {:#04x} and a directory beginning at track {} "
                  "sector {}",
                  CBMDOS_BAM_TRACK, CBMDOS_BAM_SECTOR, version_, bam_.directory_start.track,
                  bam_.directory_start.sector),
      format_text("its header names the disk {} with the identity {}", bam_.disk_name, petscii_name(disk_id_)),
      format_text("every rule this reading applied is CBM DOS's: {}", kDeclaration),
  };
}

// Checks run in order: the map's size, its version byte, then a directory link that does not name
// track zero. Only then are the name, identity and DOS-type bytes copied. The catalog keeps
// sharing the source for later walks.
Result<std::unique_ptr<CbmDosCatalog>> cbmdos_open(std::shared_ptr<const SectorSource> source) {
  const std::vector<std::uint8_t> bam = KV_TRY(source->read_sector(CBMDOS_BAM_TRACK, CBMDOS_BAM_SECTOR));
  if (bam.size() < CBMDOS_SECTOR_BYTES)
    return fail(refusal(format_text("the block-availability map is {} bytes and CBM DOS records {}", bam.size(),
                                    CBMDOS_SECTOR_BYTES)));
  if (bam[2] != CBMDOS_VERSION_BYTE)
    return fail(refusal(format_text("track {} sector {} states the DOS version byte {:#04x}, and this adapter claims "
                                    "{:#04x}",
                                    CBMDOS_BAM_TRACK, CBMDOS_BAM_SECTOR, bam[2], CBMDOS_VERSION_BYTE)));
  // Refused here because a link naming track zero would make every directory walk read nothing.
  if (bam[0] == 0)
    return fail(refusal("the block-availability map states no first directory block, its link naming track zero"));
  std::array<std::uint8_t, 16> name{};
  std::memcpy(name.data(), bam.data() + 0x90, name.size());
  const std::array<std::uint8_t, 2> id = {bam[0xA2], bam[0xA3]};
  const std::array<std::uint8_t, 2> dos_type = {bam[0xA5], bam[0xA6]};
  Bam fields{petscii_name(name), CbmBlock{bam[0], bam[1]}};
  return std::make_unique<CbmDosCatalog>(std::move(source), std::move(fields), name, id, dos_type, bam[2]);
}

}  // namespace kolvatine
