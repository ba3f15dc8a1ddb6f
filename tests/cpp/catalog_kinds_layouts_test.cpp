// Authored kinds, recorded layouts, geometry sources and assurance conditions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/assurance_condition.hpp"
#include "catalog/authored_kinds.hpp"
#include "catalog/geometry_source.hpp"
#include "catalog/layouts.hpp"

using namespace kolvatine;

namespace {

// Each refusal of an authored kind or layout is an Io error of the Unsupported category with no
// rule, compared by its full display text.
void expect_unsupported(const Error& error, const std::string& text) {
  EXPECT_EQ(error.variant, ErrorVariant::Io);
  EXPECT_EQ(error.category, ErrorCategory::Unsupported);
  EXPECT_EQ(error.rule, nullptr);
  EXPECT_EQ(display_error(error), text);
}

}  // namespace

TEST(CatalogAuthoredKinds, Choices) {
  // The parts are sector size, cylinders, heads and sectors per track, the order in which
  // display_coordinates reads them below.
  const AuthoredCoordinates floppy{512, 80, 2, 18};
  auto chs = authored_kind("chs-disk", floppy);
  ASSERT_TRUE(chs.has_value());
  EXPECT_EQ(chs->code, AuthoredKindCode::ChsDisk);
  EXPECT_EQ(chs->coordinates, floppy);
  // Parts not given count as zero here; building the medium refuses them.
  auto partial = authored_kind("chs-disk", AuthoredCoordinates{0, 80, 2, 18});
  ASSERT_TRUE(partial.has_value());

  const std::vector<std::pair<std::string, AuthoredKindCode>> blanks = {
      {"flexible-5.25-soft", AuthoredKindCode::Flexible525Soft},
      {"flexible-5.25-hard-10", AuthoredKindCode::Flexible525Hard10},
      {"flexible-5.25-hd", AuthoredKindCode::Flexible525Hd},
      {"flexible-3.5-hd", AuthoredKindCode::Flexible35Hd},
  };
  // Blank kinds take no coordinates: each choice carries nullopt, and its record's spelling and
  // its article id both equal the kind spelling.
  for (const auto& [spelling, code] : blanks) {
    auto choice = authored_kind(spelling, std::nullopt);
    ASSERT_TRUE(choice.has_value()) << spelling;
    EXPECT_EQ(*choice, (AuthoredKindChoice{code, std::nullopt}));
    EXPECT_EQ(authored_kind_record(code).spelling, spelling);
    // Each blank kind is its own article.
    EXPECT_EQ(authored_kind_record(code).article->id, spelling);
  }
  // chs-disk instead points at the shared authored article, compared here by address.
  EXPECT_EQ(authored_kind_record(AuthoredKindCode::ChsDisk).article, &kArticleAuthored);
}

TEST(CatalogAuthoredKinds, Refusals) {
  const std::string list = "flexible-5.25-soft, flexible-5.25-hard-10, flexible-5.25-hd, flexible-3.5-hd, chs-disk";
  struct Case {
    std::string spelling;
    std::optional<AuthoredCoordinates> coordinates;
    std::string text;
  };
  // Spellings are case-sensitive and whole. A blank kind given any coordinates, even all-zero or
  // default ones, is refused. chs-disk without coordinates is refused.
  const std::vector<Case> cases = {
      {"FLEXIBLE-3.5-HD", std::nullopt,
       "'FLEXIBLE-3.5-HD' names no medium this release authors; the kinds it authors are " + list},
      {"chs", AuthoredCoordinates{512, 1, 1, 1},
       "'chs' names no medium this release authors; the kinds it authors are " + list},
      {"flexible-3.5-hd", AuthoredCoordinates{512, 0, 0, 0},
       "the blank 3.5-inch high-density flexible disk is the article itself with nothing recorded on it, so it "
       "states no cylinder, head or sector: coordinates are authored with 'chs-disk'"},
      {"flexible-5.25-hard-10", AuthoredCoordinates{},
       "the blank 5.25-inch ten-sector hard-sectored flexible disk is the article itself with nothing recorded on "
       "it, so it states no cylinder, head or sector: coordinates are authored with 'chs-disk'"},
      {"chs-disk", std::nullopt,
       "the blank disk in authored cylinder, head and sector coordinates is its coordinates, so its declaration "
       "carries them: cylinders, heads, sectors per track and the sector size, every part stated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    auto refused = authored_kind(c.spelling, c.coordinates);
    ASSERT_FALSE(refused.has_value());
    expect_unsupported(refused.error(), c.text);
  }
}

TEST(CatalogAuthoredKinds, CoordinatesTextAndSize) {
  const AuthoredCoordinates floppy{512, 80, 2, 18};
  EXPECT_EQ(display_coordinates(floppy), "80 cylinders of 2 heads at 18 sectors of 512 bytes");
  // 80 × 2 × 18 = 2880 sectors, times 512 bytes gives 1474560.
  EXPECT_EQ(coordinates_size(floppy), 1474560u);
  const AuthoredCoordinates huge{4294967295u, 4294967295u, 4294967295u, 4294967295u};
  // A product that overflows 64 bits yields nullopt rather than a wrapped value.
  EXPECT_EQ(coordinates_size(huge), std::nullopt);
  // The product of the three counts fits; the sector size pushes it past 64 bits.
  EXPECT_EQ(coordinates_size(AuthoredCoordinates{1ull << 40, 1u << 16, 1u << 8, 1}), std::nullopt);
  // 2^39 × 2^16 × 2^8 × 1 = 2^63, which fits in 64 bits and is returned exactly.
  EXPECT_EQ(coordinates_size(AuthoredCoordinates{1ull << 39, 1u << 16, 1u << 8, 1}), 1ull << 63);
}

TEST(CatalogLayouts, RowsAndParameters) {
  struct Expected {
    std::string spelling, article, device;
    AuthoredCoordinates coordinates;
    std::uint64_t total_sectors, content_bytes;
    unsigned reserved, fat_copies, sectors_per_fat, root_entries, sectors_per_cluster, media;
  };
  // The table follows recording_layouts() order, dos-1.2 first. Total sectors is cylinders × heads
  // × sectors (80 × 2 × 15 = 2400), and content bytes is that times the sector size (2400 × 512 =
  // 1228800).
  const std::vector<Expected> expected = {
      {"dos-1.2", "flexible-5.25-hd", "pc-5.25-hd", {512, 80, 2, 15}, 2400, 1228800, 1, 2, 7, 224, 1, 0xF9},
      {"dos-1.44", "flexible-3.5-hd", "pc-3.5-hd", {512, 80, 2, 18}, 2880, 1474560, 1, 2, 9, 224, 1, 0xF0},
  };
  ASSERT_EQ(recording_layouts().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(want.spelling);
    const RecordingLayoutRecord& got = recording_layouts()[i];
    EXPECT_EQ(got.spelling, want.spelling);
    EXPECT_EQ(got.article->id, want.article);
    EXPECT_EQ(device_type_spelling(got.device), want.device);
    const RecordingParameters& p = got.parameters;
    EXPECT_EQ(p.coordinates, want.coordinates);
    EXPECT_EQ(p.total_sectors(), want.total_sectors);
    EXPECT_EQ(p.content_bytes(), want.content_bytes);
    EXPECT_EQ(p.reserved_sectors, want.reserved);
    EXPECT_EQ(p.fat_copies, want.fat_copies);
    EXPECT_EQ(p.sectors_per_fat, want.sectors_per_fat);
    EXPECT_EQ(p.root_entries, want.root_entries);
    EXPECT_EQ(p.sectors_per_cluster, want.sectors_per_cluster);
    EXPECT_EQ(p.media_descriptor, want.media);
    auto parsed = recording_layout(want.spelling);
    ASSERT_TRUE(parsed.has_value());
    // recording_layout_record hands back the very row held in recording_layouts(), compared by
    // address.
    EXPECT_EQ(&recording_layout_record(*parsed), &got);
  }
}

TEST(CatalogLayouts, Descriptions) {
  // Every layout description ends with this sentence; the media descriptor is printed in
  // lower-case hex.
  const std::string tail =
      "; the boot record carries the parameter block and the signature with zero code bytes, and the volume serial "
      "is zero because no clock was consulted";
  EXPECT_EQ(describe_recording_layout(RecordingLayout::Dos144),
            "dos-1.44 (DOS 1.44 MB floppy layout (FAT12, 80 cylinders, 2 heads, 18 sectors)): 80 cylinders of 2 heads "
            "at 18 sectors of 512 bytes \xE2\x80\x94 media descriptor 0xf0, 1 reserved sector(s), 2 FAT copies of 9 "
            "sectors, a root directory of 224 entries, 1 sector(s) to a cluster" +
                tail);
  EXPECT_EQ(describe_recording_layout(RecordingLayout::Dos12),
            "dos-1.2 (DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors)): 80 cylinders of 2 heads "
            "at 15 sectors of 512 bytes \xE2\x80\x94 media descriptor 0xf9, 1 reserved sector(s), 2 FAT copies of 7 "
            "sectors, a root directory of 224 entries, 1 sector(s) to a cluster" +
                tail);
}

TEST(CatalogLayouts, UnknownSpellings) {
  // Layout spellings match exactly and whole. A case change, a truncation, a trailing space, the
  // empty string and an unclaimed layout are all refused with the same list of two layouts.
  for (const std::string text : {"DOS-1.44", "dos-1.4", "dos-1.44 ", "", "dos-720"}) {
    auto refused = recording_layout(text);
    ASSERT_FALSE(refused.has_value()) << text;
    expect_unsupported(refused.error(),
                       "'" + text + "' names no layout this release records; the layouts it records are dos-1.2, dos-1.44");
  }
}

TEST(CatalogSpellings, GeometrySourcesAndConditionsByCode) {
  const char* sources[] = {"format-declaration", "boot-record", "partition-table",
                           "extent-arithmetic",  "authorship",  "recording"};
  // kGeometrySources holds the six sources in code order, so entry i has value i, and code i
  // spells as sources[i].
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<int>(kGeometrySources[i]), i);
    EXPECT_EQ(geometry_source_spelling(static_cast<GeometrySource>(i)), sources[i]);
  }
  // A condition's rule is a C string, compared by content with EXPECT_STREQ; its display text is
  // the same spelling.
  EXPECT_STREQ(assurance_condition_rule(AssuranceCondition::SourceTruncated), "source-truncated");
  EXPECT_STREQ(assurance_condition_rule(AssuranceCondition::EvidenceConflict), "evidence-conflict");
  EXPECT_EQ(display_assurance_condition(AssuranceCondition::EvidenceConflict), "evidence-conflict");
  EXPECT_EQ(static_cast<int>(AssuranceCondition::EvidenceConflict), 1);
}
