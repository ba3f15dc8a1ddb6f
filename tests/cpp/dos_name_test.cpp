/*
 * Tests validate_dos_name, which packs a name into the 11-byte field of a DOS 8.3 directory entry
 * or refuses it with a named rule and a message, and dos_name_text, which turns a stored field
 * back into text. Accepted names are checked by their packed field, refusals by error variant,
 * category, rule and exact display text, and decoding by the text each field yields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/dos_name.hpp"
#include "common/error.hpp"

using namespace kolvatine;

namespace {

// Reads the packed field back as a string so it compares against the readable expected fields: 8
// base bytes, then 3 extension bytes, space-padded.
std::string field_text(const DosName& n) { return std::string(n.field.begin(), n.field.end()); }

// Copies the first 11 bytes of a test string into the array dos_name_text takes, so every case
// string must be at least 11 bytes long.
std::string decode(const std::string& field) {
  std::array<std::uint8_t, 11> bytes{};
  for (std::size_t i = 0; i < 11; ++i) bytes[i] = static_cast<std::uint8_t>(field[i]);
  return dos_name_text(bytes);
}

}  // namespace

TEST(DosName, AcceptedNamesPackIntoTheField) {
  // Each pair is a name and its expected field: letters are upper-cased, the separator is dropped,
  // and the base is padded to 8 and the extension to 3 with spaces, so "readme.txt" gives
  // "README", two spaces, then "TXT". COM0, LPT10 and CONSOLE are accepted because they are not
  // among the device names that the refusal cases reserve.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"readme.txt", "README  TXT"}, {"A", "A          "},         {"COM0", "COM0       "},
      {"LPT10", "LPT10      "},      {"CONSOLE", "CONSOLE    "},   {"ab-cd_ef.x~1", "AB-CD_EFX~1"},
      {"{}!#$%&'.()@", "{}!#$%&'()@"}, {"12345678.9^`", "123456789^`"},
  };
  for (const auto& [name, field] : cases) {
    const Result<DosName> r = validate_dos_name(name);
    // Stops at the first refusal, since *r below needs a value to read.
    ASSERT_TRUE(r) << name << ": " << display_error(r.error());
    EXPECT_EQ(field_text(*r), field) << name;
  }
}

TEST(DosName, EachRuleRefusesWithItsText) {
  struct Case {
    std::string name;
    const char* rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"A.B.C", "separator",
       "'A.B.C' has 2 separators; a DOS 8.3 name has at most one, between the base and the extension"},
      {"A.", "separator",
       "'A.' ends in the separator, which has nothing to separate; a DOS 8.3 name with no extension carries none"},
      {".PROFILE", "empty-base",
       "'.PROFILE' has an empty base name; a DOS 8.3 name needs at least one character before the separator"},
      {"", "empty-base", "'' has an empty base name; a DOS 8.3 name needs at least one character before the separator"},
      {".", "empty-base", "'.' has an empty base name; a DOS 8.3 name needs at least one character before the separator"},
      {"ABCDEFGHI.TXT", "base-too-long", "'ABCDEFGHI.TXT' has a 9-character base name; a DOS 8.3 name allows at most 8"},
      {"ABC.TEXT", "extension-too-long", "'ABC.TEXT' has a 4-character extension; a DOS 8.3 name allows at most 3"},
      {" AB.TXT", "surrounding-space",
       "' AB.TXT' has a leading or trailing space in its base name; a DOS 8.3 name allows none, the format's padding "
       "being spaces itself"},
      {"AB.TX ", "surrounding-space",
       "'AB.TX ' has a leading or trailing space in its extension; a DOS 8.3 name allows none, the format's padding "
       "being spaces itself"},
      {"MY FILE.TXT", "excluded-character", "'MY FILE.TXT' contains ' ', which the DOS 8.3 namespace excludes"},
      {"A*B", "excluded-character", "'A*B' contains '*', which the DOS 8.3 namespace excludes"},
      {"\xC3\x89T\xC3\x89.TXT", "excluded-character",
       "'\xC3\x89T\xC3\x89.TXT' contains '\xC3\x89', which the DOS 8.3 namespace excludes"},
      {"A\tB", "excluded-character", "'A\tB' contains '\\t', which the DOS 8.3 namespace excludes"},
      {"A\"B", "excluded-character", "'A\"B' contains '\\\"', which the DOS 8.3 namespace excludes"},
      {"A\\B", "excluded-character", "'A\\B' contains '\\\\', which the DOS 8.3 namespace excludes"},
      {std::string("A\0B", 3), "excluded-character",
       std::string("'A") + '\0' + "B' contains '\\0', which the DOS 8.3 namespace excludes"},
      {"A\x7F", "excluded-character", "'A\x7F' contains '\\u{7f}', which the DOS 8.3 namespace excludes"},
      {"A\xC2\x85", "excluded-character", "'A\xC2\x85' contains '\\u{85}', which the DOS 8.3 namespace excludes"},
      {"con.txt", "reserved-device-name",
       "'con.txt' names the reserved device 'CON', which DOS resolves ahead of any file on a volume, extension or not"},
      {"Com1", "reserved-device-name",
       "'Com1' names the reserved device 'COM1', which DOS resolves ahead of any file on a volume, extension or not"},
      {"LPT9.DOC", "reserved-device-name",
       "'LPT9.DOC' names the reserved device 'LPT9', which DOS resolves ahead of any file on a volume, extension or "
       "not"},
      // Checks run in order: the length rule fires before the character rule.
      {"ABCDEFGH*.TXT", "base-too-long", "'ABCDEFGH*.TXT' has a 9-character base name; a DOS 8.3 name allows at most 8"},
  };
  for (const Case& c : cases) {
    const Result<DosName> r = validate_dos_name(c.name);
    ASSERT_FALSE(r) << c.name;
    // Every refusal is an Io error in both variant and category, not an invalid-image one.
    EXPECT_EQ(r.error().variant, ErrorVariant::Io) << c.name;
    EXPECT_EQ(r.error().category, ErrorCategory::Io) << c.name;
    // rule is a C string; a missing rule fails here with its own message before the texts are
    // compared.
    ASSERT_NE(r.error().rule, nullptr) << c.name;
    EXPECT_STREQ(r.error().rule, c.rule) << c.name;
    EXPECT_EQ(display_error(r.error()), c.text) << c.name;
  }
}

TEST(DosName, LengthsCountCharactersNotBytes) {
  // Three characters in five bytes: within the base limit, so the character rule answers.
  const Result<DosName> r = validate_dos_name("\xC3\x89T\xC3\x89");
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().rule, "excluded-character");
  // Nine two-byte characters make 18 bytes. The limit of 8 counts characters, so this fails on
  // length and the message reports 9, not 18.
  const Result<DosName> nine = validate_dos_name("\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89");
  ASSERT_FALSE(nine);
  EXPECT_STREQ(nine.error().rule, "base-too-long");
  EXPECT_NE(display_error(nine.error()).find("a 9-character base name"), std::string::npos);
}

TEST(DosName, StoredFieldsDecode) {
  // Decoding trims trailing white space from the base and the extension and joins them with "."
  // only when the extension is non-empty, so an empty base gives ".TXT". The "." and ".." entries
  // come back as they are, interior spaces stay, and bytes that are not valid UTF-8 become U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"README  TXT", "README.TXT"},
      {"A          ", "A"},
      {"        TXT", ".TXT"},
      {"SUB        ", "SUB"},
      {".          ", "."},
      {"..         ", ".."},
      {"\x05" "BC     TXT", "\xEF\xBF\xBD" "BC.TXT"},  // 0x05 stands for 0xE5, which alone is no UTF-8
      {"A\xFF      B  ", "A\xEF\xBF\xBD.B"},
      {"\xC3\xA9T\xC3\xA9   DOC", "\xC3\xA9T\xC3\xA9.DOC"},
      {"AB\t     X\t ", "AB.X"},  // trailing white space goes, not only spaces
      {"A B     C D", "A B.C D"},
  };
  // decode reads exactly 11 bytes, so each field above is laid out as 8 + 3. For example, "A\xFF"
  // plus six spaces fills the base and "B" plus two spaces fills the extension.
  for (const auto& [field, text] : cases) EXPECT_EQ(decode(field), text) << field;
}
