// Comparisons of names under ASCII letter case, the way the flat catalogs match a path.
#pragma once

#include <string_view>

namespace kolvatine {

// Equal length, and A to Z compared as a to z; every other byte compared as it is.
inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace kolvatine
