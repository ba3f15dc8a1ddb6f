/*
 * Validates caller-supplied names against DOS 8.3 rules and packs them into the 11-byte
 * space-padded field, turns a stored field back into text, and renders single characters for
 * refusal messages. validate_dos_name decodes UTF-8 into code points, upper-cases ASCII letters
 * and splits at the one allowed dot. It then applies its rules in a fixed order, so the first rule
 * broken names the refusal. escape_character builds the excluded-character message, so any code
 * point appears there in a readable form.
 */
#include "filesystem/dos_name.hpp"

#include <algorithm>
#include <vector>

#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

// Sixteen punctuation marks, all ASCII. admitted() consults this only for code points below 0x80,
// so the narrowing cast cannot map a wider character onto one of them.
constexpr std::string_view kAdmittedPunctuation = "!#$%&'()-@^_`{}~";

// Compared against the whole upper-cased base only. So 'con' and 'CON.TXT' are refused while
// 'CONX' passes.
constexpr std::array<std::string_view, 22> kReservedDevices = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Lower-case letters are absent because validate_dos_name has already folded them. A space is not
// admitted either, so an interior space ends at the excluded-character rule.
bool admitted(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c < 0x80 && kAdmittedPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Characters shown escaped because they would not read as themselves: controls, the invisible
// format and separator characters, and combining marks that would attach to the quote before them.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if (c >= 0x300 && c <= 0x36F) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF0 && c <= 0xFFF8) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  // From 0xF0000 upward, the supplementary private-use planes, everything is escaped, like the
  // private-use block tested above.
  if (c >= 0xF0000) return false;
  return true;
}

// Every refusal is an Io-category error carrying one of the rule strings the header lists
// alongside the human-readable reason.
Error name_refusal(const char* rule, std::string reason) { return Error::io(ErrorCategory::Io, std::move(reason), rule); }

// Yields one entry per decoded character; the byte count is an upper bound for the reservation.
// The loop ends only because each decode step advances i by a nonzero length, malformed bytes
// included.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedChar d = decode_utf8_char(std::span<const std::uint8_t>(bytes + i, text.size() - i));
    out.push_back(d.code);
    i += d.length;
  }
  return out;
}

}  // namespace

std::string escape_character(char32_t c) {
  switch (c) {
    case 0: return "\\0";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\'': return "\\'";
    case '\\': return "\\\\";
    default: break;
  }
  if (!printable(c)) return format_text("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  std::string out;
  append_utf8(out, c);
  return out;
}

Result<DosName> validate_dos_name(std::string_view name) {
  // Only ASCII a-z is folded. Other letters keep their case and later fail the excluded-character
  // rule.
  std::vector<char32_t> chars = code_points(name);
  for (char32_t& c : chars)
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';

  // first_separator defaults to the end, so a dotless name's base is the whole string. Counting
  // every dot before any other rule lets 'A.B.C' be refused as having 3 separators rather than for
  // its lengths.
  std::size_t separators = 0, first_separator = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != '.') continue;
    if (separators++ == 0) first_separator = i;
  }
  if (separators >= 2)
    return fail(name_refusal("separator", format_text("'{}' has {} separators; a DOS 8.3 name has at most one, "
                                                      "between the base and the extension",
                                                      name, separators)));
  // For 'readme.txt' the dot sits at index 6: the base is 'README' and the extension is 'TXT'.
  const std::vector<char32_t> base(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(first_separator));
  const std::vector<char32_t> extension =
      separators ? std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(first_separator) + 1, chars.end())
                 : std::vector<char32_t>{};
  // Covers both an empty input and a name starting with the dot, such as '.profile'.
  if (base.empty())
    return fail(name_refusal("empty-base", format_text("'{}' has an empty base name; a DOS 8.3 name needs at least "
                                                       "one character before the separator",
                                                       name)));
  if (separators && extension.empty())
    return fail(name_refusal("separator", format_text("'{}' ends in the separator, which has nothing to separate; "
                                                      "a DOS 8.3 name with no extension carries none",
                                                      name)));
  // Lengths count code points, not bytes, so a base of nine accented letters is reported as 9
  // characters.
  if (base.size() > 8)
    return fail(name_refusal("base-too-long", format_text("'{}' has a {}-character base name; a DOS 8.3 name "
                                                          "allows at most 8",
                                                          name, base.size())));
  if (extension.size() > 3)
    return fail(name_refusal("extension-too-long", format_text("'{}' has a {}-character extension; a DOS 8.3 "
                                                               "name allows at most 3",
                                                               name, extension.size())));
  // Checked before the character rule, so a padded name reports the space rule rather than
  // excluded-character. front() and back() are safe here because an empty base was refused above.
  const char* spaced_part = nullptr;
  if (base.front() == ' ' || base.back() == ' ')
    spaced_part = "base name";
  else if (!extension.empty() && (extension.front() == ' ' || extension.back() == ' '))
    spaced_part = "extension";
  if (spaced_part)
    return fail(name_refusal("surrounding-space", format_text("'{}' has a leading or trailing space in its {}; a "
                                                              "DOS 8.3 name allows none, the format's padding "
                                                              "being spaces itself",
                                                              name, spaced_part)));
  for (const auto* part : {&base, &extension})
    for (char32_t c : *part)
      if (!admitted(c))
        return fail(name_refusal("excluded-character", format_text("'{}' contains '{}', which the DOS 8.3 "
                                                                   "namespace excludes",
                                                                   name, escape_character(c))));
  // Only admitted characters remain, all ASCII.
  std::string base_text(base.begin(), base.end());
  // Only the base is compared, so adding an extension does not get a device name past this rule.
  for (std::string_view reserved : kReservedDevices)
    if (base_text == reserved)
      return fail(name_refusal("reserved-device-name",
                               format_text("'{}' names the reserved device '{}', which DOS resolves ahead of any "
                                           "file on a volume, extension or not",
                                           name, reserved)));
  // Filling with spaces first means a base 'A' occupies byte 0, with bytes 1-7 left as spaces.
  DosName out;
  out.field.fill(' ');
  // The length rules above keep the base within 8 and the extension within 3.
  for (std::size_t i = 0; i < 8 && i < base.size(); ++i) out.field[i] = static_cast<std::uint8_t>(base[i]);
  for (std::size_t i = 0; i < 3 && i < extension.size(); ++i) out.field[8 + i] = static_cast<std::uint8_t>(extension[i]);
  return out;
}

// The two parts are decoded leniently and trimmed separately. The dot appears only when the
// extension is non-empty after trimming, so an all-space extension yields the base alone, e.g.
// 'README'.
std::string dos_name_text(std::span<const std::uint8_t, 11> field) {
  std::array<std::uint8_t, 8> base;
  std::copy(field.begin(), field.begin() + 8, base.begin());
  if (base[0] == 0x05) base[0] = 0xE5;
  const std::string base_text = decode_utf8_lossy(base);
  const std::string ext_text = decode_utf8_lossy(field.subspan<8, 3>());
  const std::string_view b = trim_end_whitespace(base_text);
  const std::string_view e = trim_end_whitespace(ext_text);
  if (e.empty()) return std::string(b);
  std::string out(b);
  out += '.';
  out += e;
  return out;
}

}  // namespace kolvatine
