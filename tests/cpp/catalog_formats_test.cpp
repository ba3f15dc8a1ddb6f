// Format declarations: every accepted form and every refusal, with its exact text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/device_types.hpp"
#include "catalog/format_registry.hpp"

using namespace kolvatine;

namespace {

// These separator bytes appear inside the archive and collection texts below; keeping them in one
// constant keeps those expected strings byte-exact.
const std::string kDash = "\xE2\x80\x94";

// Turns a test-case spelling into declare_format's optional device argument. A null pointer means
// the declaration names no device. A spelling that fails to parse is reported as a test failure
// but still yields a default DeviceType, so the declaration under test still runs.
std::optional<DeviceType> device(const char* spelling) {
  if (!spelling) return std::nullopt;
  auto parsed = parse_device_type(spelling);
  EXPECT_TRUE(parsed.has_value()) << spelling;
  return parsed.value_or(DeviceType{});
}

// Refusals from declare_format and check_device_for_format share one shape: an Io error of the
// Unsupported category with no rule, and an exact display text.
void expect_unsupported(const Error& error, const std::string& text) {
  EXPECT_EQ(error.variant, ErrorVariant::Io);
  EXPECT_EQ(error.category, ErrorCategory::Unsupported);
  EXPECT_EQ(error.rule, nullptr);
  EXPECT_EQ(display_error(error), text);
}

}  // namespace

TEST(CatalogFormats, AcceptedDeclarations) {
  struct Case {
    const char* format;
    const char* device;
    std::optional<std::uint64_t> block;
    Format want;
  };
  // Each Format value carries the recorded device in its own shape. Raw holds the full {class,
  // index} pair plus the block size. Qcow2, vdi, imd, mfi, hxc-mfm and kryoflux hold only an index
  // inside their class, so Imd{7} is sector-floppy {0, 7} and Qcow2{1} is mbr-block-hd {1, 1}.
  // H8d, p64, zip and 7z hold nothing. Declaring kryoflux, h8d or p64 with no device still
  // succeeds.
  const std::vector<Case> cases = {
      {"raw", "pc-3.5-hd", 512, format::Raw{{0, 5}, 512}},
      {"raw", "cdrom", 2048, format::Raw{{2, 0}, 2048}},
      {"raw", "mbr-sector-hd", 512, format::Raw{{1, 0}, 512}},
      {"raw", "sector-floppy", 256, format::Raw{{0, 7}, 256}},
      {"qcow2", "mbr-block-hd", std::nullopt, format::Qcow2{1}},
      {"vdi", "mbr-sector-hd", std::nullopt, format::Vdi{0}},
      {"h8d", nullptr, std::nullopt, format::H8d{}},
      {"h8d", "h17", std::nullopt, format::H8d{}},
      {"imd", "h37", std::nullopt, format::Imd{2}},
      {"imd", "sector-floppy", std::nullopt, format::Imd{7}},
      {"zip", nullptr, std::nullopt, format::Zip{}},
      {"7z", nullptr, std::nullopt, format::SevenZip{}},
      {"kryoflux", nullptr, std::nullopt, format::Kryoflux{0}},
      {"kryoflux", "c1541", std::nullopt, format::Kryoflux{0}},
      {"mfi", "h37-dd48", std::nullopt, format::Mfi{3}},
      {"mfi", "pc-3.5-hd", std::nullopt, format::Mfi{5}},
      {"hxc-mfm", "h37-dd", std::nullopt, format::HxcMfm{4}},
      {"hxc-mfm", "h37", std::nullopt, format::HxcMfm{2}},
      {"p64", nullptr, std::nullopt, format::P64{}},
      {"p64", "c1541", std::nullopt, format::P64{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + (c.device ? c.device : "(no device)"));
    auto declared = declare_format(c.format, device(c.device), c.block);
    ASSERT_TRUE(declared.has_value()) << display_error(declared.error());
    EXPECT_EQ(declared->format, c.want);
    EXPECT_EQ(format_spelling(declared->format), c.format);
    // Only a raw declaration reports a block size, the one it was given; every other format
    // answers nullopt.
    EXPECT_EQ(declared->block_bytes(), c.format == std::string("raw") ? c.block : std::nullopt);
    // Every value declare_format accepts also passes the separate membership check.
    EXPECT_TRUE(check_device_for_format(declared->format).has_value());
  }
}

TEST(CatalogFormats, RefusedDeclarations) {
  struct Case {
    const char* format;
    const char* device;
    std::optional<std::uint64_t> block;
    std::string text;
  };
  // The refusal for an unknown spelling names every claimed format spelling, comma separated.
  const std::string unknown_tail =
      " names no format this release loads; the declarations it claims are raw, qcow2, vdi, h8d, imd, zip, 7z, "
      "kryoflux, mfi, hxc-mfm, p64";
  // The cases below fix several orderings. An unknown spelling is refused before anything else. A
  // format with several devices refuses a missing device, even when a block size is given. A
  // device of the wrong class is refused before the block size is (qcow2 with h17 and 512). Raw
  // requires a block size; every other format refuses one. Each format's device list keeps its own
  // order, not claim order.
  const std::vector<Case> cases = {
      // Spellings match exactly and whole.
      {"RAW", "pc-3.5-hd", 512, "'RAW'" + unknown_tail},
      {"raw ", "pc-3.5-hd", 512, "'raw '" + unknown_tail},
      {"qcow", nullptr, std::nullopt, "'qcow'" + unknown_tail},
      {"", nullptr, std::nullopt, "''" + unknown_tail},
      // Raw declares its device first, then its block size.
      {"raw", nullptr, 512,
       "the Raw disk image records more than one device type, so a load declares which: it records mbr-sector-hd, "
       "mbr-block-hd, sector-floppy, pc-3.5-hd, pc-5.25-hd, cdrom"},
      {"raw", nullptr, std::nullopt,
       "the Raw disk image records more than one device type, so a load declares which: it records mbr-sector-hd, "
       "mbr-block-hd, sector-floppy, pc-3.5-hd, pc-5.25-hd, cdrom"},
      {"raw", "pc-3.5-hd", std::nullopt,
       "a raw image records no addressable unit, so its declaration carries the block size"},
      {"raw", "gpt-hd", 512,
       "no adapter in this release records a GPT hard drive (gpt-hd) as a Raw disk image; the raw records "
       "mbr-sector-hd and mbr-block-hd and sector-floppy and pc-3.5-hd and pc-5.25-hd and cdrom"},
      {"raw", "h17", 256,
       "no adapter in this release records a Heathkit H-17 floppy drive (h17) as a Raw disk image; the raw records "
       "mbr-sector-hd and mbr-block-hd and sector-floppy and pc-3.5-hd and pc-5.25-hd and cdrom"},
      // Hard-disk image formats.
      {"qcow2", nullptr, std::nullopt,
       "the QEMU copy-on-write disk image records more than one device type, so a load declares which: it records "
       "mbr-sector-hd and mbr-block-hd"},
      {"qcow2", "h17", std::nullopt, "the QEMU copy-on-write disk image records a hard drive, and 'h17' is a floppy device"},
      {"qcow2", "h17", 512, "the QEMU copy-on-write disk image records a hard drive, and 'h17' is a floppy device"},
      {"vdi", "cdrom", std::nullopt, "the VirtualBox disk image records a hard drive, and 'cdrom' is a optical device"},
      {"qcow2", "gpt-hd", std::nullopt,
       "no adapter in this release records a GPT hard drive (gpt-hd) as a QEMU copy-on-write disk image; the qcow2 "
       "records mbr-sector-hd and mbr-block-hd"},
      {"vdi", "gpt-hd", std::nullopt,
       "no adapter in this release records a GPT hard drive (gpt-hd) as a VirtualBox disk image; the vdi records "
       "mbr-sector-hd and mbr-block-hd"},
      {"qcow2", "mbr-block-hd", 512,
       "the QEMU copy-on-write disk image records its own addressable unit, so a declared block size would be a "
       "second answer about one disk"},
      // Floppy formats.
      {"imd", nullptr, std::nullopt,
       "the ImageDisk sector image records more than one device type, so a load declares which: it records h37 and "
       "sector-floppy"},
      {"imd", "c1541", std::nullopt,
       "no adapter in this release records a Commodore 1541 (c1541) as a ImageDisk sector image; the imd records "
       "h37 and sector-floppy"},
      {"imd", "mbr-sector-hd", std::nullopt,
       "the ImageDisk sector image records a floppy drive, and 'mbr-sector-hd' is a hard-drive device"},
      {"mfi", "cdrom", std::nullopt, "the MAME floppy image records a floppy drive, and 'cdrom' is a optical device"},
      {"mfi", nullptr, std::nullopt,
       "the MAME floppy image records more than one device type, so a load declares which: it records h37 and "
       "h37-dd48 and h37-dd and pc-3.5-hd"},
      {"hxc-mfm", nullptr, std::nullopt,
       "the HxC Floppy Emulator MFM container records more than one device type, so a load declares which: it "
       "records h37 and h37-dd48 and h37-dd and pc-3.5-hd"},
      {"mfi", "pc-5.25-hd", std::nullopt,
       "no adapter in this release records a PC 5.25-inch high-density floppy drive (pc-5.25-hd) as a MAME floppy "
       "image; the mfi records h37 and h37-dd48 and h37-dd and pc-3.5-hd"},
      {"hxc-mfm", "h17", std::nullopt,
       "no adapter in this release records a Heathkit H-17 floppy drive (h17) as a HxC Floppy Emulator MFM "
       "container; the hxc-mfm records h37 and h37-dd48 and h37-dd and pc-3.5-hd"},
      {"imd", "h37", 512,
       "the ImageDisk sector image records its own addressable unit, so a declared block size would be a second "
       "answer about one disk"},
      // One-device formats: the class check, then the block size, then the one device.
      {"kryoflux", "h37", std::nullopt,
       "the KryoFlux capture set records a Commodore 1541 (c1541) and nothing else, so a declaration naming 'h37' "
       "names a recording it never made"},
      {"kryoflux", "mbr-block-hd", std::nullopt,
       "the KryoFlux capture set records a floppy drive, and 'mbr-block-hd' is a hard-drive device"},
      {"kryoflux", "h37", 512,
       "the KryoFlux capture set records its own addressable unit, so a declared block size would be a second "
       "answer about one disk"},
      {"kryoflux", nullptr, 512,
       "the KryoFlux capture set records its own addressable unit, so a declared block size would be a second "
       "answer about one disk"},
      {"h8d", "cdrom", std::nullopt,
       "the Heathkit H8 H17 disk image records a Heathkit H-17 floppy drive (h17) and nothing else, so a "
       "declaration naming 'cdrom' names a recording it never made"},
      {"h8d", "c1541", std::nullopt,
       "the Heathkit H8 H17 disk image records a Heathkit H-17 floppy drive (h17) and nothing else, so a "
       "declaration naming 'c1541' names a recording it never made"},
      {"h8d", nullptr, 256,
       "the Heathkit H8 H17 disk image records its own addressable unit, so a declared block size would be a "
       "second answer about one disk"},
      {"p64", "mbr-block-hd", std::nullopt,
       "the P64 flux image records a Commodore 1541 (c1541) and nothing else, so a declaration naming "
       "'mbr-block-hd' names a recording it never made"},
      {"p64", "h37", std::nullopt,
       "the P64 flux image records a Commodore 1541 (c1541) and nothing else, so a declaration naming 'h37' names "
       "a recording it never made"},
      // Archives: a device is refused before a block size is.
      {"zip", "pc-3.5-hd", std::nullopt,
       "the ZIP archive records no device at all " + kDash + " an archive was written by none " + kDash +
           " so a declaration naming one names a recording that never happened"},
      {"7z", "cdrom", 512,
       "the 7z archive records no device at all " + kDash + " an archive was written by none " + kDash +
           " so a declaration naming one names a recording that never happened"},
      {"zip", nullptr, 512,
       "the ZIP archive records its own addressable unit, so a declared block size would be a second answer about "
       "one disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.format + "' " + (c.device ? c.device : "(no device)"));
    auto declared = declare_format(c.format, device(c.device), c.block);
    ASSERT_FALSE(declared.has_value());
    expect_unsupported(declared.error(), c.text);
  }
}

TEST(CatalogFormats, RecordedDeviceOfEachValue) {
  struct Case {
    Format format;
    std::optional<DeviceType> device;
  };
  // format_recorded_device rebuilds a full DeviceType from each value, with each index-only format
  // supplying its class: Qcow2{1} gives {1, 1} and Mfi{4} gives {0, 4}. H8d gives h17 {0, 1} and
  // P64 gives c1541 {0, 0}. Archives give no device.
  const std::vector<Case> cases = {
      {format::Raw{{0, 6}, 512}, DeviceType{0, 6}}, {format::Qcow2{1}, DeviceType{1, 1}},
      {format::Vdi{0}, DeviceType{1, 0}},            {format::H8d{}, DeviceType{0, 1}},
      {format::Imd{7}, DeviceType{0, 7}},            {format::Zip{}, std::nullopt},
      {format::SevenZip{}, std::nullopt},            {format::Kryoflux{0}, DeviceType{0, 0}},
      {format::Mfi{4}, DeviceType{0, 4}},            {format::HxcMfm{3}, DeviceType{0, 3}},
      {format::P64{}, DeviceType{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(format_spelling(c.format)));
    EXPECT_EQ(format_recorded_device(c.format), c.device);
  }
}

TEST(CatalogFormats, MembershipCheckOnValuesTheRouterIsHanded) {
  // Accepted: on the list, an optical device against the optical entry, and archives.
  EXPECT_TRUE(check_device_for_format(format::Raw{{2, 0}, 2048}).has_value());
  EXPECT_TRUE(check_device_for_format(format::Zip{}).has_value());
  EXPECT_TRUE(check_device_for_format(format::SevenZip{}).has_value());
  EXPECT_TRUE(check_device_for_format(format::Mfi{5}).has_value());

  // Values built directly bypass declare_format, so this check is what refuses them. Raw naming
  // c1541 {0, 0} is refused because c1541 is not on raw's list.
  auto refused = check_device_for_format(format::Raw{{0, 0}, 512});
  ASSERT_FALSE(refused.has_value());
  expect_unsupported(refused.error(),
                     "no adapter in this release records a Commodore 1541 (c1541) as a Raw disk image; the raw records "
                     "mbr-sector-hd and mbr-block-hd and sector-floppy and pc-3.5-hd and pc-5.25-hd and cdrom");
  refused = check_device_for_format(format::Qcow2{2});
  ASSERT_FALSE(refused.has_value());
  expect_unsupported(refused.error(),
                     "no adapter in this release records a GPT hard drive (gpt-hd) as a QEMU copy-on-write disk "
                     "image; the qcow2 records mbr-sector-hd and mbr-block-hd");
  // Kryoflux{2} reads as floppy index 2, which is h37. It is refused against kryoflux's one-entry
  // list, with a different text from declare_format's "and nothing else" refusal.
  refused = check_device_for_format(format::Kryoflux{2});
  ASSERT_FALSE(refused.has_value());
  expect_unsupported(refused.error(),
                     "no adapter in this release records a Heathkit H-37 floppy drive (h37) as a KryoFlux capture "
                     "set; the kryoflux records c1541");
}

TEST(CatalogFormats, SourceShapes) {
  // Checked row by row over the whole registry, kryoflux alone has the collection shape and every
  // other format has one artifact.
  const std::string collection = "a declared collection of sources " + kDash +
                                 " one disk spread over a stream per head per step position";
  for (const FormatRegistryRow& entry : format_registry()) {
    SCOPED_TRACE(std::string(entry.spelling));
    EXPECT_EQ(format_source_shape(entry), entry.spelling == "kryoflux" ? collection : std::string("one artifact"));
  }
  // find_format matches the spelling exactly, so "P64" finds nothing; a found row carries the
  // format's display name.
  ASSERT_NE(find_format("p64"), nullptr);
  EXPECT_EQ(find_format("p64")->name, "P64 flux image");
  EXPECT_EQ(find_format("P64"), nullptr);
}
