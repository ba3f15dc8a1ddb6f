#include "common/quote.hpp"

#include <cstdint>

#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that do not print: controls, format characters, separators other than the
// space, surrogates, private use and noncharacters.
constexpr Range kNonPrinting[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// Combining marks, which would otherwise attach themselves to the quote before them.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// A linear scan over the small table; true when any range holds c, with both ends inclusive.
template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  for (const Range& r : table)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  // Only a lower bound: each escape adds bytes, so the string may still grow.
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedChar d = decode_utf8_char(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + i, text.size() - i));
    const char32_t c = d.code;
    // decode_utf8_char takes at least one byte while input remains, so the loop always advances.
    i += d.length;
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (in(kNonPrinting, c) || in(kCombining, c)) {
      out += format_text("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string quote_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quote_text(*text) + ")";
}

std::string hex_text(std::span<const std::uint8_t> bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    // High nibble first: 0xA5 gives "a5".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace kolvatine
