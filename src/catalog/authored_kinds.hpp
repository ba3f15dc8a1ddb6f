// The kinds of medium a session authors whole: four blank articles, and a disk
// whose facts are the author's own coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "catalog/articles.hpp"
#include "catalog/authored_coordinates.hpp"
#include "common/error.hpp"

namespace kolvatine {

enum class AuthoredKindCode : std::uint8_t {
  Flexible525Soft = 0,
  Flexible525Hard10 = 1,
  Flexible525Hd = 2,
  Flexible35Hd = 3,
  ChsDisk = 4,
};

struct AuthoredKind {
  AuthoredKindCode code;
  std::string_view spelling;
  std::string_view name;
  const Article* article;
  // Set when the kind's declaration carries coordinates.
  bool takes_coordinates;
};

struct AuthoredKindChoice {
  AuthoredKindCode code = AuthoredKindCode::Flexible525Soft;
  // Present exactly for chs-disk.
  std::optional<AuthoredCoordinates> coordinates;

  bool operator==(const AuthoredKindChoice&) const = default;
};

// The five kinds, in catalog order.
std::span<const AuthoredKind> authored_kinds();
const AuthoredKind& authored_kind_record(AuthoredKindCode code);
// The kind with exactly this spelling, or nullptr.
const AuthoredKind* find_authored_kind(std::string_view spelling);

// The kind a new medium is, with the coordinates the author stated (a part not given
// counts as zero, and is refused when the medium is built).
Result<AuthoredKindChoice> authored_kind(std::string_view spelling, std::optional<AuthoredCoordinates> coordinates);

}  // namespace kolvatine
