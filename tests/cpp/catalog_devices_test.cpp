// Articles, device types, attachable devices and attachment identities.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "catalog/articles.hpp"
#include "catalog/attachment.hpp"
#include "catalog/device_types.hpp"

using namespace kolvatine;

namespace {

// Listed in claim order: the first eight are class 0 (floppy) types, the next three class 1 (hard
// drive) and the last class 2 (optical). ParseDeviceTypeIsExact derives each expected DeviceType
// from its position here, and AccessorsAndDescriptions matches the slot rows against it, so
// reordering breaks both.
const std::vector<std::string> kDeviceSpellings = {"c1541",      "h17",           "h37",           "h37-dd48",
                                                   "h37-dd",     "pc-3.5-hd",     "pc-5.25-hd",    "sector-floppy",
                                                   "mbr-sector-hd", "mbr-block-hd", "gpt-hd",       "cdrom"};

// device_type_spellings yields string_views; copying them into owned strings lets a test compare
// the result, in the order accepting_devices returned it, with a plain vector of std::string.
std::vector<std::string> spellings(const std::vector<DeviceType>& types) {
  std::vector<std::string> out;
  for (std::string_view s : device_type_spellings(types)) out.emplace_back(s);
  return out;
}

// Every refusal these catalog tests check is an Io error of the Unsupported category with no rule
// attached. Its displayed text is compared whole, so changing a single word of a message fails the
// test.
void expect_unsupported(const Error& error, const std::string& text) {
  EXPECT_EQ(error.variant, ErrorVariant::Io);
  EXPECT_EQ(error.category, ErrorCategory::Unsupported);
  EXPECT_EQ(error.rule, nullptr);
  EXPECT_EQ(display_error(error), text);
}

}  // namespace

TEST(CatalogArticles, NamesAndFacts) {
  struct Expected {
    std::string id, name;
    ArticleKind kind;
  };
  // The table must follow kArticles order, because the loop pairs entries by index after the size
  // check. The hard-sectored 5.25-inch disk differs from the soft-sectored one only by its first
  // fact, 10 instead of 0.
  const std::vector<Expected> expected = {
      {"flexible-5.25-soft", "5.25-inch soft-sectored flexible disk", FlexibleFacts{0, 300, 48, 1}},
      {"flexible-5.25-hard-10", "5.25-inch ten-sector hard-sectored flexible disk", FlexibleFacts{10, 300, 48, 1}},
      {"flexible-5.25-hd", "5.25-inch high-density flexible disk", FlexibleFacts{0, 600, 96, 1}},
      {"flexible-3.5-hd", "3.5-inch high-density flexible disk", FlexibleFacts{0, 720, 135, 0}},
      {"logical-block-512", "512-byte logical-block medium", LogicalBlockFacts{512}},
      {"optical-120-pressed", "120 mm pressed optical disc", OpticalFacts{1600, 780}},
      {"virtual", "virtual medium", VirtualFacts{"namespace"}},
      {"authored", "authored medium", VirtualFacts{"space"}},
  };
  ASSERT_EQ(kArticles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Article& got = *kArticles[i];
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(got.id, expected[i].id);
    EXPECT_EQ(got.name, expected[i].name);
    // Matching the variant index first means both sides hold the same alternative, so the std::get
    // calls on the expected side below cannot throw.
    ASSERT_EQ(got.kind.index(), expected[i].kind.index());
    if (const auto* f = std::get_if<FlexibleFacts>(&got.kind)) {
      const auto& w = std::get<FlexibleFacts>(expected[i].kind);
      EXPECT_EQ(std::make_tuple(f->sector_holes, f->oersted, f->tracks_per_inch, f->index_holes),
                std::make_tuple(w.sector_holes, w.oersted, w.tracks_per_inch, w.index_holes));
    } else if (const auto* b = std::get_if<LogicalBlockFacts>(&got.kind)) {
      EXPECT_EQ(b->block_bytes, std::get<LogicalBlockFacts>(expected[i].kind).block_bytes);
    } else if (const auto* o = std::get_if<OpticalFacts>(&got.kind)) {
      EXPECT_EQ(o->spiral_pitch_nm, std::get<OpticalFacts>(expected[i].kind).spiral_pitch_nm);
      EXPECT_EQ(o->read_wavelength_nm, std::get<OpticalFacts>(expected[i].kind).read_wavelength_nm);
    } else {
      EXPECT_EQ(std::get<VirtualFacts>(got.kind).grammar, std::get<VirtualFacts>(expected[i].kind).grammar);
    }
    // find_article returns the very pointer stored in kArticles, not an equal copy.
    EXPECT_EQ(find_article(expected[i].id), kArticles[i]);
  }
  // Lookup is case-sensitive: "Virtual" differs from "virtual" only in case and finds nothing.
  EXPECT_EQ(find_article("Virtual"), nullptr);
  // The archive article's sentence keeps its wide gaps.
  const std::string gap(18, ' ');
  EXPECT_EQ(kArticleVirtual.declaration, "declared from what an archive is rather than from a published" + gap +
                                             "article: independent recorded state held by no drive, whose" + gap +
                                             "grammar names its content and whose bytes are its encoding");
}

TEST(CatalogDevices, ParseDeviceTypeIsExact) {
  for (std::size_t i = 0; i < kDeviceSpellings.size(); ++i) {
    auto parsed = parse_device_type(kDeviceSpellings[i]);
    ASSERT_TRUE(parsed.has_value()) << kDeviceSpellings[i];
    // Spelling the parsed value gives back the input text, so parsing and spelling are inverses
    // over every claimed name.
    EXPECT_EQ(device_type_spelling(*parsed), kDeviceSpellings[i]);
    // The index counts within its class. For example, "h37-dd48" at i=3 gives {0, 3},
    // "mbr-sector-hd" at i=8 gives {1, 0}, "gpt-hd" at i=10 gives {1, 2} and "cdrom" at i=11 gives
    // {2, 0}.
    const DeviceType want = i < 8 ? DeviceType{0, static_cast<std::uint8_t>(i)}
                            : i < 11 ? DeviceType{1, static_cast<std::uint8_t>(i - 8)}
                                     : DeviceType{2, 0};
    EXPECT_EQ(*parsed, want);
  }
  // The refusal names every claimed spelling, comma separated, in the same order as
  // kDeviceSpellings.
  const std::string list =
      "c1541, h17, h37, h37-dd48, h37-dd, pc-3.5-hd, pc-5.25-hd, sector-floppy, mbr-sector-hd, mbr-block-hd, "
      "gpt-hd, cdrom";
  // Each text fails differently: "archive" is not a plain device type, "CDROM" changes case,
  // "c1541 " has a trailing space, "" is empty and "pc-3.5" is a prefix of a real spelling. None
  // of them is trimmed or case-folded before matching.
  for (const std::string text : {"archive", "CDROM", "c1541 ", "", "pc-3.5"}) {
    auto refused = parse_device_type(text);
    ASSERT_FALSE(refused.has_value()) << text;
    expect_unsupported(refused.error(), "no device type named '" + text + "' is claimed; this release claims " + list);
  }
}

TEST(CatalogDevices, ParseAttachableDevice) {
  // "archive" parses to an empty AttachableDevice, which stands for the archive receiver rather
  // than a device type.
  auto receiver = parse_attachable_device("archive");
  ASSERT_TRUE(receiver.has_value());
  EXPECT_FALSE(receiver->has_value());
  auto hd = parse_attachable_device("gpt-hd");
  ASSERT_TRUE(hd.has_value());
  // gpt-hd is third in the hard-drive class, hence {1, 2}.
  EXPECT_EQ(*hd, (DeviceType{1, 2}));
  auto refused = parse_attachable_device("Archive");
  ASSERT_FALSE(refused.has_value());
  // For this text the attachable parser refuses with exactly the device-type message; "archive" is
  // matched only in lowercase.
  EXPECT_EQ(refused.error(), parse_device_type("Archive").error());
}

TEST(CatalogDevices, AccessorsAndDescriptions) {
  // A default AttachableDevice holds no device type, and every accessor below answers for the
  // archive receiver.
  const AttachableDevice receiver;
  EXPECT_EQ(device_type_spelling(receiver), "archive");
  EXPECT_EQ(device_type_name(receiver), "archive receiver");
  EXPECT_EQ(device_bay_prefix(receiver), "arc");
  EXPECT_EQ(describe_device_type(receiver), "archives, which no device recorded");

  // A device type's description joins its name, its spelling in parentheses and the name of the
  // article it records on.
  EXPECT_EQ(describe_device_type(device_types::pc_35_hd),
            "PC 3.5-inch high-density floppy drive (pc-3.5-hd) recordings, on 3.5-inch high-density flexible disk");
  EXPECT_EQ(describe_device_type(device_types::cdrom), "CD-ROM drive (cdrom) recordings, on 120 mm pressed optical disc");
  EXPECT_EQ(describe_device_type(device_types::h17),
            "Heathkit H-17 floppy drive (h17) recordings, on 5.25-inch ten-sector hard-sectored flexible disk");

  // mbr-sector-hd and c1541 address by sector and mbr-block-hd by block.
  EXPECT_EQ(device_addressing(device_types::mbr_sector_hd), "sector");
  EXPECT_EQ(device_addressing(device_types::mbr_block_hd), "block");
  EXPECT_EQ(device_addressing(device_types::c1541), "sector");
  // The optical class has one type: its class alone names it.
  const DeviceType other_optical{2, 3};
  EXPECT_EQ(device_type_spelling(other_optical), "cdrom");
  EXPECT_EQ(device_article(other_optical), "optical-120-pressed");
  EXPECT_EQ(device_addressing(other_optical), "block");
  // Class 0 holds indices 0 to 7 and class 1 holds 0 to 2, so {0, 8} and {1, 3} find no record:
  // unlike the optical class, these classes do not fall back to a single type.
  EXPECT_EQ(find_device_type_record(DeviceType{0, 8}), nullptr);
  EXPECT_EQ(find_device_type_record(DeviceType{1, 3}), nullptr);

  // The rows are the twelve claimed device types in kDeviceSpellings order, followed by the
  // receiver, 13 in all.
  const std::vector<AttachableDevice> rows = device_slot_rows();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_FALSE(rows.back().has_value());
  // i + 1 < size stops before the last row, the receiver, which has no entry in kDeviceSpellings.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(device_type_spelling(rows[i]), kDeviceSpellings[i]);
}

TEST(CatalogDevices, AcceptingDevicesByArticle) {
  // Five devices accept the soft-sectored 5.25-inch article, listed in claim order; each other
  // flexible article is accepted by exactly one drive.
  EXPECT_EQ(spellings(accepting_devices(kArticleFlexible525Soft)),
            (std::vector<std::string>{"c1541", "h37", "h37-dd48", "h37-dd", "sector-floppy"}));
  EXPECT_EQ(spellings(accepting_devices(kArticleFlexible525Hard10)), (std::vector<std::string>{"h17"}));
  EXPECT_EQ(spellings(accepting_devices(kArticleFlexible525Hd)), (std::vector<std::string>{"pc-5.25-hd"}));
  EXPECT_EQ(spellings(accepting_devices(kArticleFlexible35Hd)), (std::vector<std::string>{"pc-3.5-hd"}));
  EXPECT_EQ(spellings(accepting_devices(kArticleLogicalBlock512)),
            (std::vector<std::string>{"mbr-sector-hd", "mbr-block-hd", "gpt-hd"}));
  EXPECT_EQ(spellings(accepting_devices(kArticleOptical120Pressed)), (std::vector<std::string>{"cdrom"}));
  // No device type accepts the virtual or the authored article.
  EXPECT_TRUE(accepting_devices(kArticleVirtual).empty());
  EXPECT_TRUE(accepting_devices(kArticleAuthored).empty());
  // Articles compare by spelling, not by which record holds it.
  const Article copy{"flexible-3.5-hd", "", "", VirtualFacts{}};
  // The copy has an empty name and VirtualFacts, yet it still matches pc-3.5-hd, so neither the
  // name nor the facts take part in the match.
  EXPECT_EQ(spellings(accepting_devices(copy)), (std::vector<std::string>{"pc-3.5-hd"}));
}

TEST(CatalogAttachments, AcceptedIdentities) {
  struct Case {
    std::string text, prefix;
    std::uint32_t index;
    std::string display;
  };
  // The digits after the prefix are read as a decimal slot index. Leading zeros are accepted and
  // dropped on display, so "hdd007" shows as "hdd7" and "hdd00" as "hdd0". 4294967295, the largest
  // 32-bit value, is still accepted.
  const std::vector<Case> cases = {
      {"hdd0", "hdd", 0, "hdd0"},
      {"hdd007", "hdd", 7, "hdd7"},
      {"hdd00", "hdd", 0, "hdd0"},
      {"arc0", "arc", 0, "arc0"},
      {"cdrom2", "cdrom", 2, "cdrom2"},
      {"cbmfloppy1", "cbmfloppy", 1, "cbmfloppy1"},
      {"heathfloppy3", "heathfloppy", 3, "heathfloppy3"},
      {"pcfloppy0", "pcfloppy", 0, "pcfloppy0"},
      {"floppy9", "floppy", 9, "floppy9"},
      {"hdd4294967295", "hdd", 4294967295u, "hdd4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_attachment(c.text);
    ASSERT_TRUE(parsed.has_value()) << display_error(parsed.error());
    EXPECT_EQ(parsed->prefix, c.prefix);
    EXPECT_EQ(parsed->index, c.index);
    EXPECT_EQ(display_attachment(*parsed), c.display);
    // display_device_at puts "the device at " before the displayed identity.
    EXPECT_EQ(display_device_at(*parsed), "the device at " + c.display);
  }
}

TEST(CatalogAttachments, RefusedIdentities) {
  // The claimed prefixes are listed alphabetically, not in device claim order; "arc" is the
  // receiver's bay prefix.
  const std::string slots = "arc, cbmfloppy, cdrom, floppy, hdd, heathfloppy, pcfloppy";
  struct Case {
    std::string text, refusal;
  };
  // The cases pin down the order of checks. Text with no digit at all is refused as not an
  // identity. Otherwise the prefix (everything before the first digit) must be claimed exactly, so
  // "0" has an empty prefix and "HDD0" fails on case. Only then must the rest be all digits within
  // 32 bits, so "1a", "0 " and "4294967296" (one past the largest) are refused as slots.
  const std::vector<Case> cases = {
      {"hdd", "'hdd' is not an attachment identity; one reads like 'hdd0'"},
      {"", "'' is not an attachment identity; one reads like 'hdd0'"},
      {"0", "no device this release claims takes the slot prefix ''; the claimed slots are " + slots},
      {"xyz1", "no device this release claims takes the slot prefix 'xyz'; the claimed slots are " + slots},
      {"HDD0", "no device this release claims takes the slot prefix 'HDD'; the claimed slots are " + slots},
      {"hd0", "no device this release claims takes the slot prefix 'hd'; the claimed slots are " + slots},
      {"archive0", "no device this release claims takes the slot prefix 'archive'; the claimed slots are " + slots},
      {"hdd1a", "'hdd1a' is not an attachment identity; '1a' is not a slot"},
      {"hdd99999999999", "'hdd99999999999' is not an attachment identity; '99999999999' is not a slot"},
      {"hdd4294967296", "'hdd4294967296' is not an attachment identity; '4294967296' is not a slot"},
      {"hdd0 ", "'hdd0 ' is not an attachment identity; '0 ' is not a slot"},
      // The prefix runs to the first digit, so a sign belongs to it.
      {"hdd-1", "no device this release claims takes the slot prefix 'hdd-'; the claimed slots are " + slots},
      {"hdd+1", "no device this release claims takes the slot prefix 'hdd+'; the claimed slots are " + slots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_attachment(c.text);
    ASSERT_FALSE(parsed.has_value());
    expect_unsupported(parsed.error(), c.refusal);
  }
}
