/*
 * Turns one location's clocked cells into framed bytes for FM or MFM. find_marks scans packed
 * cells 64 window starts at a time for the encoding's address-mark patterns. frame_ibm_location
 * then cuts 16-cell bytes from each mark up to the next mark or the end, stating a landmark fact
 * per mark and unframed facts for the lead-in and each leftover tail. Its counts feed
 * declare_ibm_framing_loss, and ibm_bytestream_evidence states the framing rules above the
 * bitstream's own lines.
 */
#include "flux/ibm/presentation.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Through frame_byte these patterns give 0xA1 (the sync byte the sector layer expects three of),
// 0xFE, 0xFB and 0xF8, the id, data and deleted-data marks that open fields there.
constexpr std::uint16_t kMfmMark = 0x4489;
constexpr std::uint16_t kFmIdMark = 0xF57E;
constexpr std::uint16_t kFmDataMark = 0xF56F;
constexpr std::uint16_t kFmDeletedMark = 0xF56A;
constexpr std::uint64_t kMarkCells = IBM_BYTE_CELLS;

constexpr const char* kNoMark = "this location carries no address mark, so nothing in it is framed";
constexpr const char* kBeforeFirst = "cells before the first address mark, where no byte boundary has been established";
constexpr const char* kLandmark =
    "an address mark: a byte whose clock pattern the encoding forbids, which is what says a field begins here and "
    "nothing about what follows it";
constexpr const char* kTail = "cells no whole byte covers, stated rather than padded into one";

// Bit (63 - s) of the answer is set where the 16 cells from 64 * word + s on read `pattern`:
// the windows of one word's 64 starts, compared cell by cell as whole words.
std::uint64_t pattern_starts(const PackedCellBits& bits, std::size_t word, std::uint16_t pattern) {
  const std::uint64_t hi = bits.words[word];
  // The last word has no successor, so windows starting in its final 15 cells read zeros past it;
  // find_marks drops any start beyond cells - 16.
  const std::uint64_t lo = word + 1 < bits.words.size() ? bits.words[word + 1] : 0;
  std::uint64_t match = ~std::uint64_t{0};
  for (unsigned j = 0; j < kMarkCells; ++j) {
    // Bit (63 - s) of shifted is cell s + j, so each pass keeps only the starts whose j-th cell
    // equals the pattern's j-th bit; a start survives all 16 passes only on a full match.
    const std::uint64_t shifted = j == 0 ? hi : (hi << j) | (lo >> (64 - j));
    match &= ((pattern >> (15 - j)) & 1) != 0 ? shifted : ~shifted;
  }
  return match;
}

// Windows never match two patterns at one position, so one pass over the three FM patterns
// yields the same ascending, duplicate-free list as three passes merged.
std::vector<std::uint64_t> find_marks(bool mfm, const PackedCellBits& bits) {
  std::vector<std::uint64_t> marks;
  // Fewer than 16 cells hold no whole window; returning here also keeps last_start from wrapping
  // below zero.
  if (bits.cells < kMarkCells) return marks;
  const std::uint64_t last_start = bits.cells - kMarkCells;
  // E.g. 100 cells give last_start 84, so words 0 and 1 are scanned and word 1's starts past 84
  // are discarded.
  for (std::size_t word = 0; word <= last_start / 64; ++word) {
    std::uint64_t starts = mfm ? pattern_starts(bits, word, kMfmMark)
                               : pattern_starts(bits, word, kFmIdMark) | pattern_starts(bits, word, kFmDataMark) |
                                     pattern_starts(bits, word, kFmDeletedMark);
    while (starts != 0) {
      // The leading set bit is the lowest remaining start, so marks come out ascending, and once
      // one passes last_start every later one does too.
      const unsigned first = static_cast<unsigned>(__builtin_clzll(starts));
      const std::uint64_t start = 64 * static_cast<std::uint64_t>(word) + first;
      if (start > last_start) break;
      marks.push_back(start);
      starts &= ~(std::uint64_t{1} << (63 - first));
    }
  }
  return marks;
}

// The data bits of a byte are the odd cells of its 16 (the even bits of the window, oldest in
// the top bit); the others are clock cells.
std::uint8_t frame_byte(std::uint16_t window) {
  // Masking with 0x5555 keeps the data cells in alternate bits, and each fold closes the gaps
  // until all eight sit in the low byte; e.g. 0x4489 masks to 0x4401 and folds to 0xA1.
  std::uint32_t x = window & 0x5555u;
  x = (x | (x >> 1)) & 0x3333u;
  x = (x | (x >> 2)) & 0x0F0Fu;
  x = (x | (x >> 4)) & 0x00FFu;
  return static_cast<std::uint8_t>(x);
}

}  // namespace

std::string IbmFramedLocation::statement() const {
  return format_text("framed from {} address mark(s) in the location's {} clocked cells", marks, cells);
}

Result<const IbmEncoding*> ibm_presentation_encoding(std::string_view profile_id) {
  if (const IbmEncoding* encoding = ibm_encoding_of(profile_id)) return encoding;
  return fail(invalid_image_error(ErrorCategory::InvalidImage, profile_id,
                                  "this profile enrols the IBM codec and declares no FM or MFM encoding for it to read "
                                  "with"));
}

IbmFramedLocation frame_ibm_location(const IbmEncoding& encoding, std::span<const std::uint8_t> cell_bits,
                                     std::uint64_t resolved_cells) {
  PackedCellBits bits;
  pack_cell_bits(cell_bits, bits);
  return frame_ibm_location(encoding, bits, resolved_cells);
}

IbmFramedLocation frame_ibm_location(const IbmEncoding& encoding, const PackedCellBits& cell_bits,
                                     std::uint64_t resolved_cells) {
  IbmFramedLocation out;
  out.cells = cell_bits.cells;
  out.resolved_cells = resolved_cells;
  const std::vector<std::uint64_t> marks = find_marks(encoding.mfm, cell_bits);
  out.marks = marks.size();
  // With no mark no byte boundary exists, so the whole location is one unframed fact and no bytes.
  if (marks.empty()) {
    out.facts.push_back({IbmFramingKind::Unframed, 0, out.cells, kNoMark});
    out.unframed_cells = out.cells;
    return out;
  }
  if (marks.front() > 0) {
    out.facts.push_back({IbmFramingKind::Unframed, 0, marks.front(), kBeforeFirst});
    out.unframed_cells = marks.front();
  }
  out.bytes.reserve(out.cells / kMarkCells);
  for (std::size_t m = 0; m < marks.size(); ++m) {
    out.facts.push_back({IbmFramingKind::Landmark, marks[m], kMarkCells, kLandmark});
    // Each mark restarts the byte grid at its own position and frames up to the next; e.g. marks
    // at 100 and 150 frame bytes at 100, 116 and 132 and leave cells 148 to 150 as a two-cell
    // tail.
    const std::uint64_t limit = m + 1 < marks.size() ? marks[m + 1] : out.cells;
    std::uint64_t k = marks[m];
    for (; k + kMarkCells <= limit; k += kMarkCells) {
      out.bytes.push_back({k, frame_byte(cell_bits.window16(k)), true});
    }
    // A mark closer than 16 cells to the next frames no byte at all, and its whole gap is stated
    // here as tail.
    if (k < limit) {
      out.facts.push_back({IbmFramingKind::Unframed, k, limit - k, kTail});
      out.unframed_cells += limit - k;
    }
  }
  return out;
}

void declare_ibm_framing_loss(LossAccount& account, const IbmFramedLocation& location) {
  // Each loss is declared only when its count is nonzero, so a location with none adds nothing.
  if (location.unframed_cells != 0) {
    declare_loss(account, "unframed-cells", "cells no framed byte covers, which no byte carries",
                 location.unframed_cells);
  }
  if (location.resolved_cells != 0) {
    declare_loss(account, "resolved-bit-evidence",
                 "cells a declared rule resolved rather than the medium recording them, whose rule a byte does not "
                 "carry",
                 location.resolved_cells);
  }
}

std::vector<std::string> ibm_bytestream_evidence(const IbmEncoding& encoding,
                                                 std::span<const std::string> bitstream_evidence) {
  std::vector<std::string> lines;
  lines.reserve(4 + bitstream_evidence.size());
  lines.push_back(format_text("{}: {}", encoding.name, encoding.declaration));
  lines.emplace_back(
      "two cells of the recording carry one bit of a byte, and every cell pattern is a legal value — so there is no "
      "illegal byte and framing cannot rest on one");
  lines.emplace_back(
      "byte framing begins at an address mark and nowhere else; cells before the first are stated as unframed rather "
      "than guessed into bytes");
  lines.emplace_back("no byte here is a header, an address, a data field or a sector, and no mark introduces one");
  for (const std::string& line : bitstream_evidence) lines.push_back(format_text("the bitstream beneath it: {}", line));
  return lines;
}

}  // namespace kolvatine
