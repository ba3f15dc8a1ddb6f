#include "flux/c1541/presentation.hpp"

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/c1541/group_code.hpp"

namespace kolvatine {

namespace {

struct Landmark {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
};

FramingFact framing_fact(FramingKind kind, std::uint64_t at, std::uint64_t length, std::string sentence) {
  return FramingFact{kind, at, length, Provenance{C1541_PROFILE_ID, {std::move(sentence)}}};
}

// Maximal runs of at least ten ones; a run cut by the seam is joined with the one that opens the
// location into one landmark starting before the seam.
std::vector<Landmark> find_landmarks(std::span<const std::uint8_t> bits) {
  const std::uint64_t n = bits.size();
  std::vector<Landmark> marks;
  std::uint64_t i = 0;
  while (i < n) {
    if (!bits[i]) {
      ++i;
      continue;
    }
    std::uint64_t j = i;
    while (j < n && bits[j]) ++j;
    if (j - i >= C1541_LANDMARK_BITS) marks.push_back(Landmark{i, j - i});
    i = j;
  }
  if (n == 0 || !bits[0] || !bits[n - 1]) return marks;
  std::uint64_t lead = 0;
  while (lead < n && bits[lead]) ++lead;
  if (lead == n) return marks;  // all ones: one landmark, no seam to cross
  std::uint64_t trail = 0;
  while (bits[n - 1 - trail]) ++trail;
  if (lead + trail < C1541_LANDMARK_BITS) return marks;
  if (!marks.empty() && marks.back().at == n - trail) marks.pop_back();
  if (!marks.empty() && marks.front().at == 0) marks.erase(marks.begin());
  marks.push_back(Landmark{n - trail, lead + trail});
  return marks;
}

// The clocked bits as the circle they were read from. The channel clocks a location from its
// start to its end, so the interval the seam cuts is clocked as two pieces, each rounded on its
// own, and the two can hold one cell fewer than the whole interval does: a block the seam cuts
// would then frame one bit out of step past the seam. Where the caller knows how many zero cells
// the channel clocks over the whole interval, the zeros after the last one bit are made that
// many less the zeros before the first; the clocked bits up to the last one bit stay as they are.
std::span<const std::uint8_t> close_circle(std::span<const std::uint8_t> bits, std::optional<std::uint64_t> seam_zeros,
                                          std::vector<std::uint8_t>& closed) {
  if (!seam_zeros) return bits;
  const auto first_one = std::find(bits.begin(), bits.end(), std::uint8_t{1});
  if (first_one == bits.end()) return bits;
  const std::uint64_t leading = static_cast<std::uint64_t>(first_one - bits.begin());
  const auto after_last = std::find(bits.rbegin(), bits.rend(), std::uint8_t{1}).base();
  const std::uint64_t kept = static_cast<std::uint64_t>(after_last - bits.begin());
  const std::uint64_t trailing = *seam_zeros > leading ? *seam_zeros - leading : 0;
  if (kept + trailing == bits.size()) return bits;
  // Never more zeros than the location holds cells: the caller's count is clocked on the same
  // circle, and one that is not does not size an allocation.
  if (trailing > bits.size()) return bits;
  closed.assign(bits.begin(), after_last);
  closed.resize(kept + trailing, 0);
  return closed;
}

}  // namespace

C1541FramedLocation c1541_frame_location(std::span<const std::uint8_t> clocked, std::uint64_t rule_resolved_cells,
                                         std::optional<std::uint64_t> seam_zero_cells) {
  C1541FramedLocation out;
  out.bits = clocked.size();
  out.resolved_cells = rule_resolved_cells;
  out.provenance = Provenance{
      C1541_PROFILE_ID,
      {format_text("resolved from the location's {} clocked bits by the family's declared group code", clocked.size())}};

  std::vector<std::uint8_t> closed;
  const std::span<const std::uint8_t> bits = close_circle(clocked, seam_zero_cells, closed);
  const std::uint64_t n = bits.size();
  const std::vector<Landmark> marks = find_landmarks(bits);
  out.alignments = marks.size();
  for (const Landmark& mark : marks) {
    out.landmark_bits += mark.length;
    if (mark.length > out.longest_landmark_bits) out.longest_landmark_bits = mark.length;
    out.facts.push_back(framing_fact(
        FramingKind::Landmark, mark.at, mark.length,
        format_text("a run of {} one bits, which is the family's declared framing landmark; byte framing resumes "
                    "after it and nothing is claimed about what follows",
                    mark.length)));
  }
  if (marks.empty()) {
    if (!clocked.empty()) {
      out.unframed_bits = clocked.size();
      out.facts.push_back(framing_fact(FramingKind::Unframed, 0, clocked.size(),
                                       "bits framing does not reach, no landmark having placed a byte boundary ahead "
                                       "of them"));
    }
    return out;
  }

  // Each framed span runs from a landmark's end to the next landmark's start; the last one runs
  // on through the seam to the first landmark, one circle on. Spans never reach 2n.
  out.records.reserve(n / C1541_GCR_GROUP_BITS);
  auto bit_at = [&](std::uint64_t p) { return bits[p >= n ? p - n : p]; };
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const std::uint64_t start = marks[k].at + marks[k].length;
    const std::uint64_t end = k + 1 < marks.size() ? marks[k + 1].at : marks[0].at + n;
    std::uint64_t j = start;
    for (; j + C1541_GCR_GROUP_BITS <= end; j += C1541_GCR_GROUP_BITS) {
      std::uint32_t group = 0;
      for (std::uint64_t b = 0; b < C1541_GCR_GROUP_BITS; ++b) group = group << 1 | bit_at(j + b);
      const std::uint8_t high = C1541_GCR_INVERSE[group >> C1541_GCR_SYMBOL_BITS];
      const std::uint8_t low = C1541_GCR_INVERSE[group & 0x1F];
      ByteRecord record;
      record.position = j;
      if (high != 0xFF && low != 0xFF) {
        record.value = static_cast<std::uint8_t>(high << 4 | low);
      } else {
        record.outcome = ByteOutcome::Unresolved;
        record.pattern = group;
        ++out.unassigned_groups;
      }
      out.records.push_back(record);
    }
    if (j < end) {
      out.unframed_bits += end - j;
      out.facts.push_back(framing_fact(FramingKind::Unframed, j, end - j,
                                       "bits no framed group covers, stated rather than padded into a byte"));
    }
  }
  return out;
}

void c1541_declare_framing_losses(LossAccount& account, const C1541FramedLocation& location) {
  if (location.landmark_bits)
    declare_loss(account, "alignment-landmark",
                 "bits forming the family's framing landmark, which say where bytes begin rather than becoming one",
                 location.landmark_bits);
  if (location.unframed_bits)
    declare_loss(account, "unframed-bits", "bits no framed group covers, which no byte carries", location.unframed_bits);
  if (location.unassigned_groups)
    declare_loss(account, "unassigned-symbol",
                 "groups holding a pattern the family's table does not assign, kept as their own bits because there "
                 "is no nearest entry",
                 location.unassigned_groups);
  if (location.resolved_cells)
    declare_loss(account, "resolved-bit-evidence",
                 "bits a declared rule resolved rather than the medium recording them, whose rule a byte does not "
                 "carry",
                 location.resolved_cells);
}

std::vector<std::string> c1541_bytestream_evidence(std::span<const std::string> bitstream_evidence) {
  std::vector<std::string> lines = {
      format_text("{}: {}", C1541_GCR_NAME, C1541_GCR_DECLARATION),
      format_text("{} bits of the recording carry {} bits of a byte", C1541_GCR_SYMBOL_BITS, C1541_GCR_DATA_BITS),
      "byte framing begins at the family's declared landmark and nowhere else",
      "a pattern the table does not assign keeps its own bits and is counted",
      "no byte here is a header, a data field, a sector or a file, and no landmark introduces one",
  };
  for (const std::string& line : bitstream_evidence) lines.push_back(format_text("the bitstream beneath it: {}", line));
  return lines;
}

Status c1541_check_bitstream_family(std::string_view profile_id) {
  if (profile_id == C1541_PROFILE_ID) return {};
  return fail(invalid_image_error_owned(
      ErrorCategory::InvalidImage, C1541_PROFILE_ID,
      format_text("the bitstream was clocked for the family '{}' and this codec is the '{}' group code; a recording "
                  "is resolved by the table its own family declares",
                  profile_id, C1541_PROFILE_ID)));
}

}  // namespace kolvatine
