// ASCII letter case, as the formats of old disks compare and show names: only A-Z and a-z
// change, every other byte (UTF-8 included) stands as it is.
#pragma once

#include <string_view>

namespace kolvatine {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Same length, and equal once ASCII letters are folded.
constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace kolvatine
