/*
 * Declares the IBM MFM and FM encodings as constants and maps drive profile ids to one of them
 * through a fixed five-entry table. Every lookup returns a reference or pointer to one of these
 * static constants, so callers may keep the result.
 */
#include "flux/ibm/encoding.hpp"

#include <array>
#include <utility>

namespace kolvatine {

namespace {

constexpr IbmEncoding kMfm{
    "ibm-mfm", "IBM System 34 modified frequency modulation",
    "declared from the published System 34 conventions: two cells to a data bit with a clock cell only between two "
    "zeroes, and fields introduced by three A1 bytes recorded with one clock suppressed — a pattern no lawful "
    "encoding of any byte produces",
    true};

constexpr IbmEncoding kFm{
    "ibm-fm", "IBM System 3740 frequency modulation",
    "declared from the published System 3740 conventions: two cells to a data bit with a clock cell before every "
    "one, and fields introduced by marks whose own clock cells are deliberately incomplete",
    false};

constexpr std::array<std::pair<std::string_view, const IbmEncoding*>, 5> kByProfile{{
    {"pc-3.5-hd", &kMfm},
    {"pc-5.25-hd", &kMfm},
    {"heath-h17-4-soft", &kMfm},
    {"heath-h17-1-soft-dd", &kMfm},
    {"heath-h17-1-soft", &kFm},
}};

}  // namespace

const IbmEncoding& ibm_mfm_encoding() { return kMfm; }
const IbmEncoding& ibm_fm_encoding() { return kFm; }

// Searches the table in order; an id not in the table gives nullptr. For example,
// "heath-h17-1-soft" gives FM, while "heath-h17-1-soft-dd" gives MFM.
const IbmEncoding* ibm_encoding_of(std::string_view profile_id) {
  for (const auto& [id, encoding] : kByProfile) {
    if (id == profile_id) return encoding;
  }
  return nullptr;
}

}  // namespace kolvatine
