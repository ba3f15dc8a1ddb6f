/*
 * Holds the five authored kinds in a table indexed by their code and checks requested spellings
 * against it. authored_kind first resolves the spelling. It then requires coordinates exactly when
 * the kind takes them: only chs-disk does, and the four blank flexible kinds refuse them. Every
 * refusal is an Unsupported error that names what the caller may use instead.
 */
#include "catalog/authored_kinds.hpp"

#include <array>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::array<AuthoredKind, 5> kKinds = {{
    {AuthoredKindCode::Flexible525Soft, "flexible-5.25-soft", "blank 5.25-inch soft-sectored flexible disk",
     &kArticleFlexible525Soft, false},
    {AuthoredKindCode::Flexible525Hard10, "flexible-5.25-hard-10",
     "blank 5.25-inch ten-sector hard-sectored flexible disk", &kArticleFlexible525Hard10, false},
    {AuthoredKindCode::Flexible525Hd, "flexible-5.25-hd", "blank 5.25-inch high-density flexible disk",
     &kArticleFlexible525Hd, false},
    {AuthoredKindCode::Flexible35Hd, "flexible-3.5-hd", "blank 3.5-inch high-density flexible disk",
     &kArticleFlexible35Hd, false},
    {AuthoredKindCode::ChsDisk, "chs-disk", "blank disk in authored cylinder, head and sector coordinates",
     &kArticleAuthored, true},
}};

// Compile-time proof that each row sits at the index of its own code, which lets
// authored_kind_record index the table directly.
constexpr bool codes_follow_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].code) != i) return false;
  }
  return true;
}
static_assert(codes_follow_order());

}  // namespace

std::span<const AuthoredKind> authored_kinds() { return kKinds; }

const AuthoredKind& authored_kind_record(AuthoredKindCode code) {
  // The modulo keeps an out-of-range code inside the array, so a code of 5 would read row 0.
  return kKinds[static_cast<std::size_t>(code) % kKinds.size()];
}

const AuthoredKind* find_authored_kind(std::string_view spelling) {
  for (const AuthoredKind& kind : kKinds) {
    // Exact, case-sensitive match; the five spellings are distinct, so at most one row can match.
    if (kind.spelling == spelling) return &kind;
  }
  return nullptr;
}

Result<AuthoredKindChoice> authored_kind(std::string_view spelling, std::optional<AuthoredCoordinates> coordinates) {
  const AuthoredKind* kind = find_authored_kind(spelling);
  if (!kind) {
    // The refusal lists all five spellings in table order, separated by commas.
    std::string list;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (i != 0) list += ", ";
      list += kKinds[i].spelling;
    }
    return fail_io(ErrorCategory::Unsupported,
                   format_text("'{}' names no medium this release authors; the kinds it authors are {}", spelling,
                               list));
  }
  // Only presence is tested here; the coordinate values are not examined, so parts left at zero
  // pass.
  if (!kind->takes_coordinates && coordinates) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("the {} is the article itself with nothing recorded on it, so it states no cylinder, "
                               "head or sector: coordinates are authored with '{}'",
                               kind->name, authored_kind_record(AuthoredKindCode::ChsDisk).spelling));
  }
  if (kind->takes_coordinates && !coordinates) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("the {} is its coordinates, so its declaration carries them: cylinders, heads, "
                               "sectors per track and the sector size, every part stated",
                               kind->name));
  }
  return AuthoredKindChoice{kind->code, coordinates};
}

}  // namespace kolvatine
