// How stored name and label bytes become text: no code page, invalid UTF-8 shown as U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kolvatine {

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
// Removes trailing Unicode white space (ASCII and the other White_Space characters).
std::string_view trim_end_whitespace(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);

// One decoded code point and the bytes it took; invalid input answers U+FFFD.
struct DecodedChar {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
DecodedChar decode_utf8_char(std::span<const std::uint8_t> bytes);
// Whether the bytes are well-formed UTF-8 throughout (no overlong forms, no surrogates).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
void append_utf8(std::string& out, char32_t code);

}  // namespace kolvatine
