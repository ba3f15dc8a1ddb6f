/*
 * Tests the error, loss-account, provenance and quoting helpers: how each Error constructor fills
 * variant, category, name and rule, and the display and debug text each variant renders. It also
 * covers the category name tables, track location text, merging and sorting of declared losses,
 * statement chaining, and how quote_text escapes strings.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/loss.hpp"

using namespace kolvatine;

TEST(Error, DisplayFormsPerVariant) {
  // An Io error displays as its bare reason; the other two variants prefix "invalid <name> disk
  // image:" or "invalid <name> archive:".
  EXPECT_EQ(display_error(Error::io(ErrorCategory::NotFound, "this medium was released")), "this medium was released");
  EXPECT_EQ(display_error(invalid_image_error(ErrorCategory::Unsupported, "qcow2", "snapshots are not served")),
            "invalid qcow2 disk image: snapshots are not served");
  EXPECT_EQ(display_error(archive_error(ErrorCategory::InvalidImage, "zip", "no end record")),
            "invalid zip archive: no end record");
  // Runs of spaces in a reason are kept byte for byte.
  EXPECT_EQ(display_error(Error::io(ErrorCategory::Io, "a  b   c")), "a  b   c");
}

TEST(Error, ConstructorsSetVariantCategoryAndNoRule) {
  const Error d = invalid_image_error_default("fat", std::string("bad boot record"));
  EXPECT_EQ(d.variant, ErrorVariant::InvalidImage);
  // The default constructor's category is index 1, which the name tables below spell InvalidImage.
  EXPECT_EQ(static_cast<int>(d.category), 1);
  EXPECT_EQ(d.rule, nullptr);
  const Error o = invalid_image_error_owned(ErrorCategory::Io, "vdi", std::string("x"));
  EXPECT_EQ(o.category, ErrorCategory::Io);
  EXPECT_EQ(o.name, "vdi");
  const Error a = archive_error_owned(ErrorCategory::Unsupported, "7z", std::string("y"));
  EXPECT_EQ(a.variant, ErrorVariant::Archive);
  EXPECT_EQ(a.rule, nullptr);
}

TEST(Error, CloneIsDeep) {
  Error original = invalid_image_error(ErrorCategory::InvalidImage, "mbr", "reason text");
  original.rule = "source-truncated";
  // A copy must own separate reason storage, so changing the copy leaves the original's text
  // untouched.
  Error clone = original;
  EXPECT_EQ(clone, original);
  EXPECT_NE(clone.reason.data(), original.reason.data());
  clone.reason[0] = 'R';
  EXPECT_EQ(original.reason, "reason text");
}

TEST(Error, DebugForm) {
  // The debug form lists fields in a fixed order per variant, shows a rule as None or Some("..."),
  // and escapes quotes inside the reason.
  EXPECT_EQ(debug_error(Error::io(ErrorCategory::NotFound, "gone")),
            "Io { category: NotFound, rule: None, reason: \"gone\" }");
  EXPECT_EQ(debug_error(Error::io(ErrorCategory::Unavailable, "cut \"short\"", "source-truncated")),
            "Io { category: Unavailable, rule: Some(\"source-truncated\"), reason: \"cut \\\"short\\\"\" }");
  EXPECT_EQ(debug_error(archive_error(ErrorCategory::Locked, "zip", "r")),
            "Archive { category: Locked, rule: None, archive: \"zip\", reason: \"r\" }");
  EXPECT_EQ(debug_error(invalid_image_error(ErrorCategory::Io, "imd", "r")),
            "InvalidImage { category: Io, rule: None, format: \"imd\", reason: \"r\" }");
}

TEST(Error, CategoryNamesInIndexOrder) {
  const char* debug[] = {"Locked", "InvalidImage", "Unsupported", "ReadOnly", "NotFound",
                         "NotDirectory", "IsDirectory", "NoSpace", "Unavailable", "Io"};
  const char* spelling[] = {"locked", "invalid-image", "unsupported", "read-only", "not-found",
                            "not-directory", "is-directory", "no-space", "unavailable", "io"};
  // Categories are indexed from 0 to kErrorCategoryCount − 1, and both arrays list names in that
  // index order, so the count must not exceed their ten entries.
  for (int i = 0; i < kErrorCategoryCount; ++i) {
    EXPECT_EQ(category_debug_name(static_cast<ErrorCategory>(i)), debug[i]);
    EXPECT_EQ(category_spelling(static_cast<ErrorCategory>(i)), spelling[i]);
  }
}

TEST(Error, TrackDisplay) {
  // A denominator of 1 prints a whole track; otherwise the position prints as
  // numerator/denominator.
  EXPECT_EQ(display_location(36, 1), "track 36");
  EXPECT_EQ(display_location(71, 2), "track 71/2");
  EXPECT_EQ(display_location(0, 1), "track 0");
}

TEST(LossAccount, MergesByCodeKeepingFirstDetail) {
  LossAccount account;
  // Entries merge by code: the second "a" adds its count, 3 + 2 = 5, and keeps the first detail
  // "X". A zero count still makes its own entry.
  declare_loss(account, "a", "X", 3);
  declare_loss(account, "a", "Y", 2);
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0], (DeclaredLoss{"a", "X", 5}));
  declare_loss(account, "zero", "nothing", 0);
  ASSERT_EQ(account.size(), 2u);
  EXPECT_EQ(account[1].count, 0u);
}

TEST(LossAccount, SortsBytewiseAndStably) {
  LossAccount account;
  declare_loss(account, "b", "", 1);
  declare_loss(account, "ab", "", 1);
  declare_loss(account, "a", "", 1);
  declare_loss(account, "c", "", 1);
  declare_loss(account, "\xC3\xA9", "", 1);  // high bytes sort after ASCII
  // Codes compare byte by byte, so "a" precedes "ab" and the two-byte "é" comes last; an empty or
  // one-entry account comes back unchanged.
  const LossAccount sorted = sort_declared_loss(account);
  std::vector<std::string> codes;
  for (const auto& e : sorted) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"a", "ab", "b", "c", "\xC3\xA9"}));
  EXPECT_TRUE(sort_declared_loss({}).empty());
  const LossAccount one{{"x", "d", 1}};
  EXPECT_EQ(sort_declared_loss(one), one);
}

TEST(Provenance, ChainsStatementsInOrder) {
  Provenance p{"mfi", {}};
  EXPECT_TRUE(p.statements.empty());
  // Each call takes the Provenance moved in and returns it with one statement appended, so nested
  // calls keep statements in the order they were added.
  p = with_statement_str(with_statement(std::move(p), "first"), "second");
  EXPECT_STREQ(p.id, "mfi");
  EXPECT_EQ(p.statements, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(entry_fact("k", ""), (EntryFact{"k", ""}));
}

#include "common/quote.hpp"

TEST(Quote, EscapesAsTheTextFormsShowThem) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain  text", "\"plain  text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\t\n\r", 4), "\"\\0\\t\\n\\r\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // printable non-ASCII stays
      {"e\xCC\x81", "\"e\\u{301}\""},                 // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},              // zero-width space
      {"\xFF", "\"\xEF\xBF\xBD\""},                   // invalid UTF-8 shows as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(kolvatine::quote_text(c.in), c.out) << c.out;
  // A missing value prints as None and a present one as Some around its quoted text.
  EXPECT_EQ(kolvatine::quote_optional(std::nullopt), "None");
  EXPECT_EQ(kolvatine::quote_optional(std::string("x")), "Some(\"x\")");
}
