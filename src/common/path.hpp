// Paths and names as this library splits, joins and shows them: a catalog path's components,
// an artifact name's extension, and the quoted name a refusal gives an artifact.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

using PathComponents = std::span<const std::string>;

// Splits at "/" and "\", dropping empty and "." components.
std::vector<std::string> split_path_components(std::string_view path);
// The same, refusing any ".." component.
Result<std::vector<std::string>> split_catalog_path(std::string_view path);
// The components joined with "/", as refusals name a path.
std::string join_path_components(PathComponents components);

// The extension of an optional artifact name's final component, ASCII-lowercased; none where
// the name has none.
std::optional<std::string> lowercase_extension(const std::optional<std::string>& name);

inline constexpr const char kUnnamedMedium[] = "this medium (its source handle has no recoverable name)";
// "'{path}'", or the unnamed-medium text.
std::string quoted_name(const std::optional<std::string>& path);

}  // namespace kolvatine
