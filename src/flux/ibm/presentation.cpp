#include "flux/ibm/presentation.hpp"

#include <fmt/format.h>

namespace kolvatine {

namespace {

constexpr std::uint16_t kMfmMark = 0x4489;
constexpr std::uint16_t kFmIdMark = 0xF57E;
constexpr std::uint16_t kFmDataMark = 0xF56F;
constexpr std::uint16_t kFmDeletedMark = 0xF56A;
constexpr std::uint64_t kMarkCells = 16;

constexpr const char* kNoMark = "this location carries no address mark, so nothing in it is framed";
constexpr const char* kBeforeFirst = "cells before the first address mark, where no byte boundary has been established";
constexpr const char* kLandmark =
    "an address mark: a byte whose clock pattern the encoding forbids, which is what says a field begins here and "
    "nothing about what follows it";
constexpr const char* kTail = "cells no whole byte covers, stated rather than padded into one";

// Windows never match two patterns at one position, so one pass over the three FM patterns
// yields the same ascending, duplicate-free list as three passes merged.
std::vector<std::uint64_t> find_marks(bool mfm, std::span<const std::uint8_t> cells) {
  std::vector<std::uint64_t> marks;
  std::uint16_t window = 0;
  for (std::uint64_t i = 0; i < cells.size(); ++i) {
    window = static_cast<std::uint16_t>((window << 1) | (cells[i] & 1));
    if (i + 1 < kMarkCells) continue;
    const bool hit = mfm ? window == kMfmMark
                         : (window == kFmIdMark || window == kFmDataMark || window == kFmDeletedMark);
    if (hit) marks.push_back(i + 1 - kMarkCells);
  }
  return marks;
}

// The data bits of a byte are the odd cells of its 16; the even ones are clock cells.
std::uint8_t frame_byte(const std::uint8_t* cells) {
  std::uint8_t value = 0;
  for (int bit = 0; bit < 8; ++bit) value = static_cast<std::uint8_t>((value << 1) | (cells[2 * bit + 1] & 1));
  return value;
}

}  // namespace

std::string IbmFramedLocation::statement() const {
  return fmt::format("framed from {} address mark(s) in the location's {} clocked cells", marks, cells);
}

Result<const IbmEncoding*> ibm_presentation_encoding(std::string_view profile_id) {
  if (const IbmEncoding* encoding = ibm_encoding_of(profile_id)) return encoding;
  return fail(invalid_image_error(ErrorCategory::InvalidImage, profile_id,
                                  "this profile enrols the IBM codec and declares no FM or MFM encoding for it to read "
                                  "with"));
}

IbmFramedLocation frame_ibm_location(const IbmEncoding& encoding, std::span<const std::uint8_t> cell_bits,
                                     std::uint64_t resolved_cells) {
  IbmFramedLocation out;
  out.cells = cell_bits.size();
  out.resolved_cells = resolved_cells;
  const std::vector<std::uint64_t> marks = find_marks(encoding.mfm, cell_bits);
  out.marks = marks.size();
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
    const std::uint64_t limit = m + 1 < marks.size() ? marks[m + 1] : out.cells;
    std::uint64_t k = marks[m];
    for (; k + kMarkCells <= limit; k += kMarkCells) {
      out.bytes.push_back({k, frame_byte(cell_bits.data() + k), true});
    }
    if (k < limit) {
      out.facts.push_back({IbmFramingKind::Unframed, k, limit - k, kTail});
      out.unframed_cells += limit - k;
    }
  }
  return out;
}

void declare_ibm_framing_loss(LossAccount& account, const IbmFramedLocation& location) {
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
  lines.push_back(fmt::format("{}: {}", encoding.name, encoding.declaration));
  lines.emplace_back(
      "two cells of the recording carry one bit of a byte, and every cell pattern is a legal value — so there is no "
      "illegal byte and framing cannot rest on one");
  lines.emplace_back(
      "byte framing begins at an address mark and nowhere else; cells before the first are stated as unframed rather "
      "than guessed into bytes");
  lines.emplace_back("no byte here is a header, an address, a data field or a sector, and no mark introduces one");
  for (const std::string& line : bitstream_evidence) lines.push_back(fmt::format("the bitstream beneath it: {}", line));
  return lines;
}

}  // namespace kolvatine
