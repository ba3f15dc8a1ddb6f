/*
 * Tests assure_open, which weighs a raw-like container's presented size against the total sectors
 * its FAT boot record declares. The outcome is Verified, Degraded (source truncated, forced
 * read-only, with evidence lines), or a refusal when the boot record's own fields conflict and the
 * source falls short. open_bytes builds OpenEvidence over an in-memory image, with a sector-0
 * reader that counts its calls. A fixture formats one 1.44 MB floppy with mformat per suite. The
 * remaining tests check the narrowing and refusal builders derived from an assurance, and the
 * spelling functions, by their exact message text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/format_text.hpp"
#include "open/assurance.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// The largest 64-bit value, used where an offset plus a length overflows and the checker is
// expected to clamp the end to this value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::vector<std::string> kAdapterLines = {"adapter line one", "adapter line two"};
// The sentence expected as the fourth evidence line of every truncated open in
// TruncatedFloppyOpensDegradedWithItsShortfall.
constexpr const char* kWithheld =
    "write authority is withheld for this session's whole life; only a new open over a whole source establishes it "
    "again";

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
// Writes the low `width` bytes of v little-endian at `at`, overwriting a boot-record field in
// place. For example, 5760 (0x1680) at width 4 writes 0x80, 0x16, 0x00, 0x00.
void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
bool pow2(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The FAT reader's own total-sector check, as discovery hands it to the open.
std::optional<BootRecordTotals> fat_totals(std::span<const std::uint8_t, 512> s) { return check_fat_total_sectors(s); }

// Pairs the open's result with how often sector 0 was read, so tests can show that short or
// non-raw sources are never read.
struct Opened {
  Result<Assurance> result;
  int sector_reads = 0;
};

// Opens `bytes` as a just-recognised container, reading sector 0 from them.
Opened open_bytes(const std::vector<std::uint8_t>& bytes, bool raw_like = true,
                  AccessMode access = AccessMode::ReadWrite, ClaimKind claim = ClaimKind::LibraryOpened) {
  // Starts from a default Assurance so `out` is constructible before assure_open replaces the
  // result.
  Opened out{Assurance{}, 0};
  OpenEvidence e;
  e.presented_size = bytes.size();
  e.raw_like = raw_like;
  // Captures `bytes` and `out` by reference, so it is only valid while assure_open runs inside
  // this function. A source under 512 bytes fails as an I/O error, yet the 511-byte and empty
  // cases expect zero reads.
  e.read_sector_zero = [&](std::span<std::uint8_t, 512> buf) -> Status {
    ++out.sector_reads;
    if (bytes.size() < 512) return fail_io(ErrorCategory::Io, "read past end of image");
    std::memcpy(buf.data(), bytes.data(), 512);
    return {};
  };
  // Hands the open the FAT reader's real total-sector check, so declarations come from genuine
  // boot-record parsing.
  e.check_boot_record = fat_totals;
  e.adapter_evidence = kAdapterLines;
  e.access = access;
  e.claim = claim;
  out.result = assure_open(std::move(e));
  return out;
}

// Truncates, or zero-pads, a copy of an image. Padding past the declared size is how the "padded"
// case grows a floppy by one sector.
std::vector<std::uint8_t> resized(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// Appends the adapter lines after the assurance's own lines, the order in which degraded evidence
// is expected.
std::vector<std::string> with_adapter(std::vector<std::string> lines) {
  lines.insert(lines.end(), kAdapterLines.begin(), kAdapterLines.end());
  return lines;
}

// Builds one formatted floppy image for the whole suite and shares it read-only. Tests copy it
// before altering bytes.
class AssuranceFloppy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without mformat, floppy_ stays null and SetUp skips every test in the suite instead of
    // failing.
    if (!kvtest::have_tool("mformat")) return;
    kvtest::TempDir dir;
    const auto path = dir / "fd.img";
    // -f 1440 formats a 1.44 MB floppy: 2880 sectors of 512 bytes.
    kvtest::run_ok("mformat -C -i " + kvtest::shell_quote(path.string()) + " -f 1440 ::");
    // Heap-allocated so it outlives the TempDir, and freed in TearDownTestSuite.
    floppy_ = new std::vector<std::uint8_t>(kvtest::read_file(path));
  }
  static void TearDownTestSuite() {
    delete floppy_;
    floppy_ = nullptr;
  }
  void SetUp() override {
    if (floppy_ == nullptr) GTEST_SKIP() << "mformat is not installed";
    // 1474560 = 2880 × 512, the size the boot record declares, so every truncation case below is
    // measured against it.
    ASSERT_EQ(floppy_->size(), 1474560u);
  }
  static std::vector<std::uint8_t>* floppy_;
};
std::vector<std::uint8_t>* AssuranceFloppy::floppy_ = nullptr;

}  // namespace

// Every raw-like source that does not fall short of a declaration opens Verified. It keeps the
// caller's claim and read-write access, and its readable extent is the whole presented size.
TEST_F(AssuranceFloppy, VerifiedOpensCoverTheWholeSource) {
  // A whole floppy, one padded past its declaration, a 511-byte head (never weighed), and a
  // sector 0 that is no boot record.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int sector_reads;
  };
  // Seeded random bytes, so sector 0 parses as no boot record, nothing is declared, and nothing
  // can fall short.
  std::vector<std::uint8_t> not_fat = kvtest::random_bytes(4096, 7);
  const Case cases[] = {
      {"whole", *floppy_, 1},
      {"padded", resized(*floppy_, 1474560 + 512), 1},
      {"511 bytes", resized(*floppy_, 511), 0},
      {"empty", {}, 0},
      {"no boot record", not_fat, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = open_bytes(c.bytes, true, AccessMode::ReadWrite, ClaimKind::CallerOpened);
    ASSERT_TRUE(o.result.has_value()) << display_error(o.result.error());
    const Assurance& a = *o.result;
    // Sector 0 is read once when the source holds at least 512 bytes, and not at all otherwise.
    EXPECT_EQ(o.sector_reads, c.sector_reads);
    EXPECT_EQ(a.outcome, AssuranceOutcome::Verified);
    EXPECT_FALSE(a.condition.has_value());
    // A verified open records no declared size even when a boot record declared one.
    EXPECT_FALSE(a.declared_bytes.has_value());
    EXPECT_FALSE(a.first_unavailable_byte.has_value());
    EXPECT_EQ(a.observed_bytes, c.bytes.size());
    EXPECT_EQ(a.readable, (std::vector<ReadableExtent>{{0, c.bytes.size()}}));
    EXPECT_EQ(a.access, AccessMode::ReadWrite);
    EXPECT_EQ(a.claim, ClaimKind::CallerOpened);
    EXPECT_EQ(a.evidence, kAdapterLines);
    // The narrowing of a verified open admits the entire source, so a read of all of it passes.
    EXPECT_TRUE(check_readable_extent(readable_narrowing(a), 0, c.bytes.size()).has_value());
    EXPECT_FALSE(degraded_write_refusal(a, "fd.img").has_value());
  }
}

TEST_F(AssuranceFloppy, TruncatedFloppyOpensDegradedWithItsShortfall) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> evidence;
  };
  // Shortfalls are 1474560 minus the size; for example, 4096 leaves 1470464. The leading
  // structures end at 16896 = 33 sectors × 512, and a fifth line appears only when the source ends
  // before that byte.
  const Case cases[] = {
      // Half the volume: the leading structures are all held, so four lines.
      {737280,
       with_adapter({"the boot record declares 2880 sectors of 512 bytes: 1474560 bytes",
                     "the source holds 737280 bytes, 737280 short",
                     "bytes 0..737280 read; byte 737280 is the first the source does not hold", kWithheld})},
      // 4096 bytes end inside the FATs, which end with the root directory at byte 16896.
      {4096,
       with_adapter({"the boot record declares 2880 sectors of 512 bytes: 1474560 bytes",
                     "the source holds 4096 bytes, 1470464 short",
                     "bytes 0..4096 read; byte 4096 is the first the source does not hold", kWithheld,
                     "the interpretation's own leading structures end at byte 16896, past what the source holds, so "
                     "no entry is addressable"})},
      // Exactly at the end of the leading structures: held, so no fifth line.
      {16896,
       with_adapter({"the boot record declares 2880 sectors of 512 bytes: 1474560 bytes",
                     "the source holds 16896 bytes, 1457664 short",
                     "bytes 0..16896 read; byte 16896 is the first the source does not hold", kWithheld})},
      // One byte short.
      {1474559,
       with_adapter({"the boot record declares 2880 sectors of 512 bytes: 1474560 bytes",
                     "the source holds 1474559 bytes, 1 short",
                     "bytes 0..1474559 read; byte 1474559 is the first the source does not hold", kWithheld})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A read-write claim still yields a read-only assurance.
    const Opened o = open_bytes(resized(*floppy_, c.size), true, AccessMode::ReadWrite);
    ASSERT_TRUE(o.result.has_value()) << display_error(o.result.error());
    const Assurance& a = *o.result;
    EXPECT_EQ(a.outcome, AssuranceOutcome::Degraded);
    EXPECT_EQ(a.condition, AssuranceCondition::SourceTruncated);
    EXPECT_EQ(a.declared_bytes, 1474560u);
    EXPECT_EQ(a.observed_bytes, c.size);
    // The first unavailable byte is the observed size, since bytes 0..size-1 are held.
    EXPECT_EQ(a.first_unavailable_byte, c.size);
    EXPECT_EQ(a.readable, (std::vector<ReadableExtent>{{0, c.size}}));
    EXPECT_EQ(a.access, AccessMode::ReadOnly);
    EXPECT_EQ(a.claim, ClaimKind::LibraryOpened);
    EXPECT_EQ(a.evidence, c.evidence);
  }
}

// For a half floppy, the narrowing admits reads ending at or before byte 737280 and refuses
// anything crossing it. Writes are refused outright, with the path named.
TEST_F(AssuranceFloppy, DegradedHalfReadsItsHeldBytesAndRefusesTheRest) {
  const Opened o = open_bytes(resized(*floppy_, 737280));
  ASSERT_TRUE(o.result.has_value());
  const ReadableNarrowing n = readable_narrowing(*o.result);
  EXPECT_EQ(n.held, 737280u);
  EXPECT_EQ(n.declared, 1474560u);
  EXPECT_TRUE(check_readable_extent(n, 0, 737280).has_value());
  // The last held byte alone is still readable.
  EXPECT_TRUE(check_readable_extent(n, 737279, 1).has_value());

  // 737279 + 2 = 737281 crosses the held end by one byte. The message quotes the span with an
  // exclusive end.
  const Status across = check_readable_extent(n, 737279, 2);
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error(),
            Error::io(ErrorCategory::Unavailable,
                      "bytes 737279..737281 are outside this medium's readable extent: the source holds 737280 bytes "
                      "where 1474560 were declared, so nothing from byte 737280 on is available to read",
                      "source-truncated"));

  const auto write = degraded_write_refusal(*o.result, "/media/fd.img");
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(*write, Error::io(ErrorCategory::ReadOnly,
                              "'/media/fd.img' opened degraded (source-truncated) and is read-only for this session's "
                              "whole life: the source holds 737280 bytes where 1474560 were declared, so write "
                              "authority was never established",
                              "source-truncated"));
}

// When the boot record contradicts itself, the open is refused only if the source holds less than
// the larger bound. A source that holds the whole bound opens Verified despite the conflict.
TEST_F(AssuranceFloppy, ConflictingBootRecordsAreRefusedOnlyWhenTheSourceFallsShort) {
  // Both total-sector fields set and different: the larger (5760 sectors) is the bound.
  std::vector<std::uint8_t> two_totals = *floppy_;
  // Offset 32 is the FAT 32-bit total-sector field. The 16-bit field at 19 still says 2880, so
  // both are set, and 5760 × 512 = 2949120 becomes the bound.
  put_le(two_totals, 32, 5760, 4);
  // A volume smaller than its own leading structures (20 sectors against 33).
  std::vector<std::uint8_t> short_volume = *floppy_;
  // Offset 19 is the 16-bit total-sector field. 20 sectors × 512 = 10240 bytes, less than the
  // 16896 the leading structures need.
  put_le(short_volume, 19, 20, 2);

  const std::string two_totals_sentence =
      "the boot record's two total-sector fields disagree: 2880 in the 16-bit field and 5760 in the 32-bit one, where "
      "the format requires exactly one of them to be zero";
  const std::string short_volume_sentence =
      "the boot record's own reserved, FAT and root-directory areas end at byte 16896 of a volume it declares to be "
      "10240 bytes long";
  const std::string tail =
      ", and no safe bound can be stated for the difference, so this medium is refused rather than read in part";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string refusal;  // empty: verified
  };
  // The whole 1474560-byte floppy holds the 10240 declared by short_volume and verifies. 8192
  // falls short of 10240 and is refused. 1474560 falls short of 2949120 and is refused, while
  // 2949120 exactly verifies.
  const Case cases[] = {
      {"two totals, source short", two_totals,
       two_totals_sentence + "; the source holds 1474560 bytes against a declared 2949120" + tail},
      {"two totals, source holds the larger", resized(two_totals, 2949120), ""},
      {"short volume, whole floppy", short_volume, ""},
      {"short volume, source short", resized(short_volume, 8192),
       short_volume_sentence + "; the source holds 8192 bytes against a declared 10240" + tail},
      {"short volume, source exactly L", resized(short_volume, 10240), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = open_bytes(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(o.result.has_value()) << display_error(o.result.error());
      EXPECT_EQ(o.result->outcome, AssuranceOutcome::Verified);
      EXPECT_EQ(o.result->evidence, kAdapterLines);
      continue;
    }
    ASSERT_FALSE(o.result.has_value());
    // The refusal is an invalid-image error for "fat" whose rule is set to evidence-conflict, so
    // the displayed text is the prefix plus the refusal sentence.
    Error expected = invalid_image_error(ErrorCategory::InvalidImage, "fat", c.refusal);
    expected.rule = "evidence-conflict";
    EXPECT_EQ(o.result.error(), expected);
    EXPECT_EQ(display_error(o.result.error()), "invalid fat disk image: " + c.refusal);
  }
}

// A source that is not raw-like skips the weighing entirely. Even a truncated FAT payload opens
// Verified with the requested read-write access.
TEST_F(AssuranceFloppy, OnlyRawLikeContainersAreWeighed) {
  // A qcow2, VDI or IMD whose content is a truncated FAT volume: sector 0 is not even read.
  const Opened o = open_bytes(resized(*floppy_, 4096), /*raw_like=*/false, AccessMode::ReadWrite);
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.sector_reads, 0);
  EXPECT_EQ(o.result->outcome, AssuranceOutcome::Verified);
  EXPECT_EQ(o.result->access, AccessMode::ReadWrite);
}

// A failed sector-0 read is returned unchanged as the open's error, and the boot-record check must
// not run on an unread buffer.
TEST(Assurance, FailedSectorZeroReadRefusesTheOpenWithThatError) {
  OpenEvidence e;
  e.presented_size = 4096;
  e.raw_like = true;
  const Error failure = Error::io(ErrorCategory::Io, "failed to read 'x.img': Input/output error");
  e.read_sector_zero = [&](std::span<std::uint8_t, 512>) -> Status { return fail(failure); };
  e.check_boot_record = [](std::span<const std::uint8_t, 512>) -> std::optional<BootRecordTotals> {
    ADD_FAILURE() << "a sector that was not read is weighed";
    return std::nullopt;
  };
  const auto r = assure_open(std::move(e));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), failure);
}

// A span is admitted when offset plus length is at most the held size. Without a condition,
// everything is admitted.
TEST(Assurance, ReadableExtentChecks) {
  // Fields are held bytes, declared bytes and condition. Both narrowings produce the same sentence
  // and differ only in the error's rule.
  const ReadableNarrowing truncated{1000, 2000, AssuranceCondition::SourceTruncated};
  const ReadableNarrowing conflict{1000, 2000, AssuranceCondition::EvidenceConflict};
  const ReadableNarrowing whole{0, 0, std::nullopt};
  struct Case {
    const ReadableNarrowing* narrowing;
    std::uint64_t offset, length;
    const char* what;  // null: allowed
  };
  // An empty span at 1000 passes but one at 1001 does not, so position matters even for zero
  // length. kMax - 1 + 4 overflows, and its end is reported as kMax.
  const Case cases[] = {
      {&truncated, 0, 1000, nullptr},
      {&truncated, 1000, 0, nullptr},
      {&truncated, 999, 2, "bytes 999..1001"},
      {&truncated, 1001, 0, "bytes 1001..1001"},
      // An end past 64 bits is checked as the largest 64-bit value.
      {&truncated, kMax - 1, 4, "bytes 18446744073709551614..18446744073709551615"},
      {&truncated, 0, kMax, "bytes 0..18446744073709551615"},
      {&conflict, 500, 501, "bytes 500..1001"},
      // Without a condition nothing is narrowed, whatever the span.
      {&whole, kMax - 1, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_text("{}+{}", c.offset, c.length));
    const Status s = check_readable_extent(*c.narrowing, c.offset, c.length);
    if (c.what == nullptr) {
      EXPECT_TRUE(s.has_value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::io(ErrorCategory::Unavailable,
                                   std::string(c.what) +
                                       " are outside this medium's readable extent: the source holds 1000 bytes where "
                                       "2000 were declared, so nothing from byte 1000 on is available to read",
                                   assurance_condition_rule(*c.narrowing->condition)));
  }
}

// reach_refusal opens its message with the caller's own description of the operation and the byte
// it reaches, then appends the shared shortfall tail.
TEST(Assurance, RefusalBuildersTakeTheCallersDescription) {
  const ReadableNarrowing n{737280, 1474560, AssuranceCondition::SourceTruncated};
  const std::string tail =
      ": the source holds 737280 bytes where 1474560 were declared, so nothing from byte 737280 on is available to "
      "read";
  EXPECT_EQ(reach_refusal(n, "'read_file' of 'BIG.BIN'", 800000),
            Error::io(ErrorCategory::Unavailable,
                      "'read_file' of 'BIG.BIN' reaches byte 800000, past this medium's readable extent" + tail,
                      "source-truncated"));
}

// degraded_write_refusal describes an unnamed medium generically. Without a declared size, it
// states a general shortfall instead of byte counts.
TEST(Assurance, DegradedWriteRefusalNamesTheMediumAndItsShortfall) {
  Assurance a;
  a.outcome = AssuranceOutcome::Degraded;
  a.condition = AssuranceCondition::SourceTruncated;
  a.observed_bytes = 10;
  a.declared_bytes = 20;
  const std::string middle = " opened degraded (source-truncated) and is read-only for this session's whole life: ";
  const std::string end = ", so write authority was never established";

  auto e = degraded_write_refusal(a, std::nullopt);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->reason, "this medium (its source handle has no recoverable name)" + middle +
                           "the source holds 10 bytes where 20 were declared" + end);
  EXPECT_EQ(e->category, ErrorCategory::ReadOnly);
  EXPECT_STREQ(e->rule, "source-truncated");

  // With the declared size cleared, the sentence can no longer quote "where N were declared".
  a.declared_bytes.reset();
  a.condition = AssuranceCondition::EvidenceConflict;
  e = degraded_write_refusal(a, "d.img");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->reason, "'d.img' opened degraded (evidence-conflict) and is read-only for this session's whole life: "
                       "the evidence beneath it falls short of its declaration" + end);
  EXPECT_STREQ(e->rule, "evidence-conflict");
}

// kAssuranceConditions lists source-truncated first and evidence-conflict second.
TEST(Assurance, Spellings) {
  EXPECT_EQ(display_assurance_condition(kAssuranceConditions[0]), "source-truncated");
  EXPECT_EQ(display_assurance_condition(kAssuranceConditions[1]), "evidence-conflict");
  EXPECT_EQ(claim_kind_spelling(ClaimKind::LibraryOpened), "library-opened");
  EXPECT_EQ(claim_kind_spelling(ClaimKind::CallerOpened), "caller-opened");
  EXPECT_EQ(claim_kind_spelling(ClaimKind::Authored), "authored");
  EXPECT_EQ(assurance_outcome_spelling(AssuranceOutcome::Verified), "verified");
  EXPECT_EQ(assurance_outcome_spelling(AssuranceOutcome::Degraded), "degraded");
  EXPECT_EQ(assurance_access_spelling(AccessMode::ReadWrite), "read-write");
  EXPECT_EQ(assurance_access_spelling(AccessMode::ReadOnly), "read-only");
}
