// The readings of MBR type bytes and the partition-type declarations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "partition/partition_types.hpp"

using namespace kolvatine;

TEST(CatalogPartitionTypes, EveryByteReads) {
  const std::map<int, std::string> readings = {
      {0x00, "an unused entry"},
      {0x01, "FAT12"},
      {0x04, "FAT16, under 32 MB"},
      {0x05, "an extended partition, CHS-addressed"},
      {0x06, "FAT16B"},
      {0x07, "NTFS or exFAT"},
      {0x0B, "FAT32, CHS-addressed"},
      {0x0C, "FAT32, LBA-addressed"},
      {0x0E, "FAT16B, LBA-addressed"},
      {0x0F, "an extended partition, LBA-addressed"},
      {0x11, "a hidden FAT12"},
      {0x14, "a hidden FAT16, under 32 MB"},
      {0x16, "a hidden FAT16B"},
      {0x17, "a hidden NTFS or exFAT"},
      {0x1B, "a hidden FAT32, CHS-addressed"},
      {0x1C, "a hidden FAT32, LBA-addressed"},
      {0x1E, "a hidden FAT16B, LBA-addressed"},
      {0x82, "Linux swap, or a Solaris slice"},
      {0x83, "a Linux filesystem"},
      {0x8E, "a Linux LVM physical volume"},
      {0xA5, "a FreeBSD slice"},
      {0xA6, "an OpenBSD slice"},
      {0xA8, "a macOS UFS volume"},
      {0xAF, "an HFS or HFS+ volume"},
      {0xEE, "that the whole disk is GPT rather than MBR, this entry being the protective placeholder GPT writes"},
      {0xEF, "an EFI system partition"},
      {0xFD, "a Linux RAID autodetect member"},
  };
  // A std::map built from an initializer list keeps only the first of any duplicate keys, so
  // checking for 27 entries catches a duplicated byte that would otherwise silently drop a row.
  ASSERT_EQ(readings.size(), 27u);
  // The counter is an int so it can reach 256 and stop; a std::uint8_t counter would wrap from 255
  // to 0 and never end. Each byte absent from the map must read as the fallback sentence.
  for (int type = 0; type < 256; ++type) {
    SCOPED_TRACE(type);
    const auto row = readings.find(type);
    const std::string want = row != readings.end() ? row->second : "no type this release has a reading for";
    EXPECT_EQ(type_reading(static_cast<std::uint8_t>(type)), want);
    // Only these four bytes count as readable FAT; the FAT32 bytes 0x0B and 0x0C and every hidden
    // variant have readings but must be absent from kReadableFatTypes.
    const bool fat = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
    const bool extended = type == 0x05 || type == 0x0F;
    EXPECT_EQ(std::find(kReadableFatTypes.begin(), kReadableFatTypes.end(), type) != kReadableFatTypes.end(), fat);
    EXPECT_EQ(is_extended_type(static_cast<std::uint8_t>(type)), extended);
  }
}

// Each declared spelling must parse, give back its own spelling and name, and list its type bytes
// in exactly this order, since the two vectors are compared element by element.
TEST(CatalogPartitionTypes, DeclaredReadings) {
  auto primary = parse_type_reading("dos-primary");
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(type_reading_text(*primary), "dos-primary");
  EXPECT_EQ(type_reading_name(*primary), "a DOS data partition");
  const auto primary_bytes = type_reading_bytes(*primary);
  EXPECT_EQ(std::vector<std::uint8_t>(primary_bytes.begin(), primary_bytes.end()),
            (std::vector<std::uint8_t>{0x01, 0x04, 0x06, 0x0E}));

  auto extended = parse_type_reading("dos-extended");
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(type_reading_text(*extended), "dos-extended");
  EXPECT_EQ(type_reading_name(*extended), "a DOS extended partition");
  const auto extended_bytes = type_reading_bytes(*extended);
  EXPECT_EQ(std::vector<std::uint8_t>(extended_bytes.begin(), extended_bytes.end()),
            (std::vector<std::uint8_t>{0x05, 0x0F}));

  // Matching is exact: a different letter case, a trailing blank, a bare prefix and the empty
  // string are all refused. Each refusal is an Io error of the Unsupported category with no rule
  // attached, and its message lists the declared spellings in declaration order.
  for (const std::string text : {"DOS-PRIMARY", "dos-primary ", "dos", ""}) {
    auto refused = parse_type_reading(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().variant, ErrorVariant::Io);
    EXPECT_EQ(refused.error().category, ErrorCategory::Unsupported);
    EXPECT_EQ(refused.error().rule, nullptr);
    EXPECT_EQ(display_error(refused.error()),
              "'" + text + "' names no partition type this release declares; it declares dos-primary, dos-extended");
  }
}

// Exactly one partition scheme is declared.
TEST(CatalogPartitionTypes, Schemes) {
  ASSERT_EQ(partition_schemes().size(), 1u);
  EXPECT_EQ(partition_schemes()[0].spelling, "mbr");
  EXPECT_EQ(partition_schemes()[0].name, "MBR partition table");
}
