// Each catalog answer against its rows, written out independently of the tables the
// code keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalogs.hpp"

using namespace kolvatine;

namespace {

// The stored sentences keep wide gaps of eighteen blanks.
const std::string kGap(18, ' ');

// Copies the views into owned strings so that a whole list can be compared against std::string
// vectors and printed on failure.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Keeps absence distinct from an empty value: a missing view stays nullopt rather than becoming
// "".
std::optional<std::string> text(const std::optional<std::string_view>& view) {
  if (!view) return std::nullopt;
  return std::string(*view);
}

}  // namespace

// Rows are compared by position, so the order of the catalog's rows is part of what is checked.
// The size is asserted first so that expected[i] never runs past its end.
TEST(CatalogRows, Formats) {
  struct Expected {
    std::string spelling, name;
    std::vector<std::string> devices;
    // block_size and collection stand for the row's declares_block_size and takes_collection
    // flags. In this table only raw declares a block size and only kryoflux takes a collection.
    bool block_size, collection;
  };
  // The device list shared by mfi and hxc-mfm, compared in this order. zip and 7z list no devices
  // at all.
  const std::vector<std::string> hx = {"h37", "h37-dd48", "h37-dd", "pc-3.5-hd"};
  const std::vector<Expected> expected = {
      {"raw", "Raw disk image",
       {"mbr-sector-hd", "mbr-block-hd", "sector-floppy", "pc-3.5-hd", "pc-5.25-hd", "cdrom"}, true, false},
      {"qcow2", "QEMU copy-on-write disk image", {"mbr-sector-hd", "mbr-block-hd"}, false, false},
      {"vdi", "VirtualBox disk image", {"mbr-sector-hd", "mbr-block-hd"}, false, false},
      {"h8d", "Heathkit H8 H17 disk image", {"h17"}, false, false},
      {"imd", "ImageDisk sector image", {"h37", "sector-floppy"}, false, false},
      {"zip", "ZIP archive", {}, false, false},
      {"7z", "7z archive", {}, false, false},
      {"kryoflux", "KryoFlux capture set", {"c1541"}, false, true},
      {"mfi", "MAME floppy image", hx, false, false},
      {"hxc-mfm", "HxC Floppy Emulator MFM container", hx, false, false},
      {"p64", "P64 flux image", {"c1541"}, false, false},
  };
  const std::vector<FormatRow> rows = catalog_formats();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].spelling);
    EXPECT_EQ(rows[i].spelling, expected[i].spelling);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(strings(rows[i].devices), expected[i].devices);
    EXPECT_EQ(rows[i].declares_block_size, expected[i].block_size);
    EXPECT_EQ(rows[i].takes_collection, expected[i].collection);
  }
}

// The geometry fields must multiply out to each layout's capacity: 80 × 2 × 15 × 512 is 1,228,800
// bytes for dos-1.2, and 80 × 2 × 18 × 512 is 1,474,560 bytes for dos-1.44.
TEST(CatalogRows, Recordings) {
  const std::vector<RecordingRow> rows = catalog_recordings();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].spelling, "dos-1.2");
  EXPECT_EQ(rows[0].name, "DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors)");
  EXPECT_EQ(rows[0].article, "flexible-5.25-hd");
  EXPECT_EQ(std::make_tuple(rows[0].cylinders, rows[0].heads, rows[0].sectors_per_track, rows[0].sector_bytes),
            std::make_tuple(80u, 2u, 15u, 512ull));
  EXPECT_EQ(rows[1].spelling, "dos-1.44");
  EXPECT_EQ(rows[1].name, "DOS 1.44 MB floppy layout (FAT12, 80 cylinders, 2 heads, 18 sectors)");
  EXPECT_EQ(rows[1].article, "flexible-3.5-hd");
  EXPECT_EQ(std::make_tuple(rows[1].cylinders, rows[1].heads, rows[1].sectors_per_track, rows[1].sector_bytes),
            std::make_tuple(80u, 2u, 18u, 512ull));
}

// Every kind names an article equal to its own spelling except chs-disk. That kind names the
// article "authored" and is the only one that takes coordinates.
TEST(CatalogRows, NewMediaKinds) {
  struct Expected {
    std::string spelling, name, article;
    bool coordinates;
  };
  const std::vector<Expected> expected = {
      {"flexible-5.25-soft", "blank 5.25-inch soft-sectored flexible disk", "flexible-5.25-soft", false},
      {"flexible-5.25-hard-10", "blank 5.25-inch ten-sector hard-sectored flexible disk", "flexible-5.25-hard-10",
       false},
      {"flexible-5.25-hd", "blank 5.25-inch high-density flexible disk", "flexible-5.25-hd", false},
      {"flexible-3.5-hd", "blank 3.5-inch high-density flexible disk", "flexible-3.5-hd", false},
      {"chs-disk", "blank disk in authored cylinder, head and sector coordinates", "authored", true},
  };
  const std::vector<NewMediaKindRow> rows = catalog_new_media_kinds();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].spelling);
    EXPECT_EQ(rows[i].spelling, expected[i].spelling);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].article, expected[i].article);
    EXPECT_EQ(rows[i].takes_coordinates, expected[i].coordinates);
  }
}

// The same declarations as the partition-type test, reached through the catalog. Here they are
// compared as whole NamedSpelling pairs.
TEST(CatalogRows, PartitionTypesAndSchemes) {
  const std::vector<NamedSpelling> types = catalog_partition_types();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], (NamedSpelling{"dos-primary", "a DOS data partition"}));
  EXPECT_EQ(types[1], (NamedSpelling{"dos-extended", "a DOS extended partition"}));
  const std::vector<NamedSpelling> schemes = catalog_partition_schemes();
  ASSERT_EQ(schemes.size(), 1u);
  EXPECT_EQ(schemes[0], (NamedSpelling{"mbr", "MBR partition table"}));
}

// Both lists are compared in order, as plain strings.
TEST(CatalogRows, GeometrySourcesAndAssuranceConditions) {
  EXPECT_EQ(strings(catalog_geometry_sources()),
            (std::vector<std::string>{"format-declaration", "boot-record", "partition-table", "extent-arithmetic",
                                      "authorship", "recording"}));
  EXPECT_EQ(strings(catalog_assurance_conditions()),
            (std::vector<std::string>{"source-truncated", "evidence-conflict"}));
}

// Each slot is checked field by field against a hand-written row; optional fields compare as Opt
// so that an absent value differs from an empty one. The archive row is the only one with no
// device class, article, scheme, addressing or provenance.
TEST(CatalogRows, DeviceSlots) {
  using Opt = std::optional<std::string>;
  struct Expected {
    std::string id, name;
    Opt device_class;
    std::string slot_prefix;
    Opt article, flux_path, scheme, addressing, provenance;
  };
  // A default-constructed optional, used wherever a slot states nothing.
  const Opt none;
  // Spliced in with + because the em dash must sit inside a std::string expression; adjacent
  // literals alone could not join it to kGap pieces.
  const std::string dash = "\xE2\x80\x94";  // an em dash
  const std::vector<Expected> expected = {
      {"c1541", "Commodore 1541", "floppy", "cbmfloppy", "flexible-5.25-soft", "c1541", none, "sector",
       "declared from the same published 1541 conventions the drive profile is: a single-surface drive served "
       "soft-sectored 5.25-inch media, with a claimed physical recording path"},
      {"h17", "Heathkit H-17 floppy drive", "floppy", "heathfloppy", "flexible-5.25-hard-10", none, none, "sector",
       "declared from the published H17 conventions the H8D image format is written against: a single-surface "
       "drive served ten-sector hard-sectored 5.25-inch media, the medium's own holes dividing the revolution"},
      {"h37", "Heathkit H-37 floppy drive", "floppy", "heathfloppy", "flexible-5.25-soft", "heath-h17-1-soft", none,
       "sector",
       "declared from the published H37 conventions: the soft-sectored Heathkit controller, served the same "
       "5.25-inch soft-sectored article a 1541 is and recording it in its own discipline " +
           dash + " which is why a 1541 refuses an H37 disk it could physically hold but never serve"},
      {"h37-dd48", "Heathkit H-37 floppy drive, single-sided unit at double density", "floppy", "heathfloppy",
       "flexible-5.25-soft", "heath-h17-1-soft-dd", none, "sector",
       "measured from a recording of the configuration rather than declared" + kGap +
           "from convention: the soft-sectored controller driving the" + kGap +
           "single-sided 48 TPI unit at double density, which the published" + kGap +
           "descriptions do not enumerate separately and which an artifact showed" + kGap + "to exist"},
      {"h37-dd", "Heathkit H-37 floppy drive, double-density unit", "floppy", "heathfloppy", "flexible-5.25-soft",
       "heath-h17-4-soft", none, "sector",
       "declared from the published H37 conventions and Heath's own drive" + kGap +
           "descriptions: the soft-sectored controller driving the double-sided" + kGap +
           "96 TPI unit, recording double density on the same 5.25-inch" + kGap +
           "soft-sectored article the single-density unit takes"},
      {"pc-3.5-hd", "PC 3.5-inch high-density floppy drive", "floppy", "pcfloppy", "flexible-3.5-hd", "pc-3.5-hd",
       none, "sector",
       "declared from the PC floppy controller's published high-density conventions: a two-head drive served "
       "3.5-inch high-density media and recording it at 500 kbit/s MFM, confirmed against an IBM PC DOS 7 "
       "distribution disk"},
      {"pc-5.25-hd", "PC 5.25-inch high-density floppy drive", "floppy", "pcfloppy", "flexible-5.25-hd",
       "pc-5.25-hd", none, "sector",
       "declared from the PC AT floppy controller's published high-density conventions: a two-head drive served "
       "5.25-inch high-density media and recording it at 500 kbit/s MFM over a 360 RPM revolution"},
      {"sector-floppy", "sector floppy drive", "floppy", "floppy", "flexible-5.25-soft", none, none, "sector",
       "declared from what the granularity rule leaves when no product class is asserted: sector-addressed "
       "flexible recording with geometry per-media, the geometry arriving as discovered evidence rather than as "
       "a fact of the type"},
      {"mbr-sector-hd", "MBR sector-addressed hard drive", "hard-drive", "hdd", "logical-block-512", none, "mbr",
       "sector",
       "declared from the published MBR conventions and the CHS command set the scheme grew up on: a drive "
       "addressed by cylinder, head and sector, its partitions laid out under the MBR table its spec carries"},
      {"mbr-block-hd", "MBR block-addressed hard drive", "hard-drive", "hdd", "logical-block-512", none, "mbr",
       "block",
       "declared from the published MBR conventions over logical block addressing: a drive addressed by block "
       "number, its partitions laid out under the MBR table its spec carries"},
      {"gpt-hd", "GPT hard drive", "hard-drive", "hdd", "logical-block-512", none, "gpt", "block",
       "declared from the published GPT specification, which defines the scheme over logical block addressing " +
           dash +
           " GPT implies block addressing by its own definition, so no sector-addressed sibling exists to "
           "enumerate"},
      {"cdrom", "CD-ROM drive", "optical", "cdrom", "optical-120-pressed", none, none, "block",
       "declared from the published compact-disc data conventions the drive's block reads are defined against: "
       "a drive served the pressed 120-millimetre disc, addressing the user data of a data track by logical "
       "block, and reading rather than writing the article it holds"},
      {"archive", "archive receiver", none, "arc", none, none, none, none, none},
  };
  // The count 13 equals the rows in expected, so indexing expected[i] inside the loop stays in
  // range.
  const std::vector<DeviceSlot> slots = catalog_device_slots();
  ASSERT_EQ(slots.size(), 13u);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Expected& want = expected[i];
    SCOPED_TRACE(want.id);
    const DeviceSlot& got = slots[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    // The receiver is no device type: it answers none where a device type answers its own spelling.
    EXPECT_EQ(text(got.device_type), want.device_class ? Opt(want.id) : none);
    // device_class is compared as stated, while device_type was derived above from whether a class
    // exists.
    EXPECT_EQ(text(got.device_class), want.device_class);
    EXPECT_EQ(got.slot_prefix, want.slot_prefix);
    // Only c1541 and the Heathkit and PC floppy slots name a flux path; every other slot must
    // answer none.
    EXPECT_EQ(text(got.article), want.article);
    EXPECT_EQ(text(got.flux_path), want.flux_path);
    EXPECT_EQ(text(got.scheme), want.scheme);
    EXPECT_EQ(text(got.addressing), want.addressing);
    EXPECT_EQ(text(got.provenance), want.provenance);
  }
}
