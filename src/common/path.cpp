/*
 * Splits paths into components, refuses parent references for catalog lookups, joins components
 * back with '/', and derives a lowercase extension and a quoted display name from an optional
 * path.
 */
#include "common/path.hpp"

#include "common/ascii.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

std::vector<std::string> split_path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Running to i == size emits the final part; '/' and '\\' both split, and empty and "." parts
  // are dropped: "a//./b\\c/" gives a, b, c.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = i + 1;
  }
  return out;
}

Result<std::vector<std::string>> split_catalog_path(std::string_view path) {
  std::vector<std::string> parts = split_path_components(path);
  for (const std::string& p : parts)
    if (p == "..") return fail_io(ErrorCategory::Io, format_text("path '{}' may not contain '..'", path));
  return parts;
}

std::string join_path_components(PathComponents components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Always joins with '/', whichever separator the input used.
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

std::optional<std::string> lowercase_extension(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // The final component as a path reads it: trailing separators and "." components do not count.
  const std::vector<std::string> components = split_path_components(*name);
  if (components.empty() || components.back() == "..") return std::nullopt;
  const std::string& component = components.back();
  const std::size_t dot = component.rfind('.');
  // A leading dot gives no extension (".profile"), nor does a trailing one ("a." leaves ext empty
  // and is refused below).
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = component.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

std::string quoted_name(const std::optional<std::string>& path) {
  // An absent path shows kUnnamedMedium; a present one is wrapped in single quotes without
  // escaping.
  return path ? format_text("'{}'", *path) : std::string(kUnnamedMedium);
}

}  // namespace kolvatine
