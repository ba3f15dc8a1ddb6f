/*
 * Decodes and encodes UTF-8 one code point at a time; decode_utf8_char is the decoder that
 * validation, lossy decoding and trimming build on. On a bad byte it answers U+FFFD and consumes
 * only the lead and the valid continuations before it. The failing byte is then read again as the
 * next lead.
 */
#include "common/utf8.hpp"

namespace kolvatine {

DecodedChar decode_utf8_char(std::span<const std::uint8_t> bytes) {
  DecodedChar out{0xFFFD, 1, false};
  if (bytes.empty()) return {0, 0, false};
  const std::uint8_t b0 = bytes[0];
  // ASCII is its own code point, one byte long.
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  // The second byte's admissible range excludes overlong forms and surrogates, so an invalid
  // sequence is cut at its maximal valid prefix, as the Unicode replacement practice asks.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out, since they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // E0 needs A0 or more (no overlong form below U+0800); ED stops at 9F (no surrogates D800 to
    // DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    // F0 needs 90 or more (nothing below U+10000); F4 stops at 8F (nothing past U+10FFFF).
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuations 0x80 to 0xC1 and leads 0xF5 to 0xFF each become one U+FFFD byte.
    return out;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // Length counts the lead and the continuations accepted so far: for E2 82 41, two bytes become
    // U+FFFD and 41 decodes next.
    if (i >= bytes.size()) return {0xFFFD, i, false};
    const std::uint8_t b = bytes[i];
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, i, false};
    // For E2 82 AC: 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DecodedChar c = decode_utf8_char(bytes);
    if (!c.valid || c.length == 0) return false;
    bytes = bytes.subspan(c.length);
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Only a lower bound: each replaced byte or cut sequence grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const DecodedChar d = decode_utf8_char(bytes.subspan(i));
    append_utf8(out, d.code);
    i += d.length;
  }
  return out;
}

namespace {

// Unicode White_Space: the listed points plus U+2000 to U+200A.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_end_whitespace(std::string_view text) {
  // Walk forward so multi-byte characters are recognised whole; remember where the
  // trailing run of white space began.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0, keep = 0;
  while (i < text.size()) {
    const DecodedChar d = decode_utf8_char(std::span<const std::uint8_t>(bytes + i, text.size() - i));
    i += d.length;
    // keep ends after the last non-space character, and U+FFFD counts as one, so invalid bytes are
    // kept; all white space leaves keep at 0 and the view empty.
    if (!is_white_space(d.code)) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t start = 0;
  while (start < text.size()) {
    const DecodedChar d = decode_utf8_char(std::span<const std::uint8_t>(bytes + start, text.size() - start));
    if (!is_white_space(d.code)) break;
    start += d.length;
  }
  // The leading run is skipped, then the end is trimmed on what remains; the returned view points
  // into the caller's text.
  return trim_end_whitespace(text.substr(start));
}

}  // namespace kolvatine
