// MBR disks laid out by sfdisk and read back against `sfdisk -J`; patched tables for every
// anomaly the pool reports rather than refuses; sector-0 readings, pool builders, check_type and
// the end-tuple geometry.
#include <gtest/gtest.h>

#include <sstream>

#include "partition/check_type.hpp"
#include "partition/end_tuple_geometry.hpp"
#include "partition/mbr.hpp"
#include "partition/partition_pool.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

// One partition row as `sfdisk -J` lists it. Fields are read in the order node, start, size, type,
// bootable, and start and size are counted in 512-byte sectors.
struct SfdiskRow {
  int node = 0;  // the number after the device name: 1-4 primary slots, 5 on logical
  std::uint64_t start = 0, size = 0;
  unsigned type = 0;
  bool bootable = false;
};

// Pipes sfdisk's JSON through python3, which prints one whitespace-separated line per partition:
// the trailing digits of the device node, start, size, the type as sfdisk's hex text, and bootable
// as 0 or 1. Rows keep sfdisk's own order, and the pool's ordinals are checked against that order.
std::vector<SfdiskRow> sfdisk_rows(const std::string& image) {
  const std::string out = run_ok(
      "sfdisk -J " + shell_quote(image) +
      " | python3 -c 'import json,sys,re\n"
      "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
      "  print(re.search(r\"(\\d+)$\", p[\"node\"]).group(1), p[\"start\"], p[\"size\"], p[\"type\"], "
      "int(p.get(\"bootable\", False)))'");
  std::vector<SfdiskRow> rows;
  std::istringstream in(out);
  std::string type;
  SfdiskRow r;
  // The same SfdiskRow is reused for every line, and each extraction overwrites every field.
  // Reading a bool without boolalpha accepts only 0 or 1, so any other token ends the loop.
  while (in >> r.node >> r.start >> r.size >> type >> r.bootable) {
    // sfdisk gives the type as bare hex text. For example, "e" parses to 0x0E and "83" to 0x83.
    r.type = static_cast<unsigned>(std::stoul(type, nullptr, 16));
    rows.push_back(r);
  }
  return rows;
}

// Primaries in slots 1, 3 and 4 (slot 2 empty, slot 3 a Linux type), and an extended partition
// holding a FAT16B (LBA), an NTFS and a FAT12 logical partition.
std::vector<std::uint8_t> make_disk(const kvtest::TempDir& dir) {
  const std::string img = shell_quote((dir / "hd.img").string());
  // 8 MiB is 16384 sectors. The extended partition ends at 5120 + 8000 = 13120, so every scripted
  // extent lies inside the image.
  run_ok("truncate -s 8M " + img);
  // Slot 2 is left out of the script, so it stays empty. The --no-reread flag is there because the
  // target is a plain file, not a kernel block device.
  run_ok("printf 'label: dos\\n"
         "hd.img1 : start=2048, size=2048, type=6, bootable\\n"
         "hd.img3 : start=4096, size=1024, type=83\\n"
         "hd.img4 : start=5120, size=8000, type=5\\n"
         "hd.img5 : start=5122, size=512, type=e\\n"
         "hd.img6 : start=5700, size=512, type=7\\n"
         "hd.img7 : start=6300, size=3000, type=1\\n' | sfdisk -q --no-reread " + img + " 2>/dev/null");
  // Returns the image only after sfdisk has written its tables, so the bytes include the MBR and
  // every EBR of the chain.
  return kvtest::read_file(dir / "hd.img");
}

// Reads a little-endian 32-bit field. The top byte is widened to uint32 before its 24-bit shift,
// because a byte of 0x80 or more promoted to int would shift into the sign bit. For example, bytes
// 00 14 00 00 give 0x1400 = 5120.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Writes v low byte first, the inverse of le32, so a patch can be read back with le32.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// EXPECT rather than ASSERT, because gtest's fatal assertions cannot return from a function that
// yields a value. The device length is passed on so the pool can size its extents.
PartitionPool pool_of(const std::vector<std::uint8_t>& bytes) {
  kvtest::MemoryDevice d(bytes, false);
  const Result<SectorZeroReading> r = parse_mbr(d);
  EXPECT_TRUE(r);
  return pool_from_sector_zero(*r, d.len());
}

// Both tools are needed, because sfdisk_rows pipes sfdisk's JSON through python3.
bool have_tools() { return kvtest::have_tool("sfdisk") && kvtest::have_tool("python3"); }

}  // namespace

TEST(PartitionMbr, PoolMatchesSfdisk) {
  if (!have_tools()) GTEST_SKIP() << "sfdisk or python3 missing";
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> bytes = make_disk(dir);
  const std::vector<SfdiskRow> expected = sfdisk_rows((dir / "hd.img").string());
  // Six rows: three primaries (slots 1, 3 and 4) and three logicals. The empty slot 2 is not
  // listed.
  ASSERT_EQ(expected.size(), 6u);
  const PartitionPool pool = pool_of(bytes);
  EXPECT_EQ(pool.scheme, "mbr");
  EXPECT_EQ(pool.scheme_evidence,
            std::vector<std::string>{"sector 0 carries the boot signature and parses as an MBR partition table"});
  EXPECT_EQ(pool.content, ContentOutcome::Schema);
  ASSERT_EQ(pool.partitions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const SfdiskRow& e = expected[i];
    const Partition& p = pool.partitions[i];
    SCOPED_TRACE("sfdisk node " + std::to_string(e.node));
    // The empty slot takes no ordinal: ordinals run over the rows sfdisk lists, in its order.
    EXPECT_EQ(p.ordinal, i + 1);
    // sfdisk numbers the primary slots 1-4 and the logicals from 5, so the node alone tells the
    // placement.
    EXPECT_EQ(p.placement, e.node <= 4 ? PartitionPlacement::Primary : PartitionPlacement::Logical);
    EXPECT_EQ(p.type_byte, e.type);
    // sfdisk reports sectors and the pool reports bytes. For example, start 2048 becomes 1048576.
    EXPECT_EQ(p.start_bytes, e.start * 512);
    EXPECT_EQ(p.length_bytes, e.size * 512);
    EXPECT_EQ(p.active, e.bootable);
    // The entry number in the evidence is the ordinal, not the slot. The Linux partition in slot 3
    // reads "primary entry 2".
    EXPECT_EQ(p.evidence, std::vector<std::string>{"declared by the MBR partition table at " +
                                                   std::string(e.node <= 4 ? "primary" : "extended-chain") +
                                                   " entry " + std::to_string(i + 1)});
    EXPECT_FALSE(p.provenance);
    // Only these four FAT type bytes make a row addressable with a FAT determination. Types 0x83
    // and 0x07 are rows without a volume.
    const bool fat = e.type == 0x01 || e.type == 0x04 || e.type == 0x06 || e.type == 0x0E;
    EXPECT_EQ(p.is_addressable, fat);
    EXPECT_EQ(p.determination, fat ? Determination::Fat : Determination::None);
    // A row's volume id is 2 << 56 plus its ordinal. For example, ordinal 1 gives
    // 0x0200000000000001.
    EXPECT_EQ(p.volume_id, fat ? std::optional<std::uint64_t>((std::uint64_t{2} << 56) + i + 1) : std::nullopt);
    // An extended entry (0x05) is Structure and still counts as claimed. Every other row is Data.
    EXPECT_EQ(p.role, e.type == 0x05 ? PartitionRole::Structure : PartitionRole::Data);
    EXPECT_EQ(p.is_claimed, fat || e.type == 0x05);
    EXPECT_EQ(p.type_reading.has_value(), true);
  }
  // The foreign types are reported with their issue; the extended row carries none.
  const Partition& linux_row = pool.partitions[1];
  // Index 1 is slot 3, because the empty slot 2 takes no row.
  ASSERT_TRUE(linux_row.issue);
  EXPECT_EQ(linux_row.issue->category, ErrorCategory::Unsupported);
  EXPECT_EQ(display_error(*linux_row.issue), "invalid mbr disk image: partition type 0x83 is outside this release's "
                                             "claim; the row is reported and no volume is read from it");
  EXPECT_EQ(linux_row.type_reading, "a Linux filesystem");
  EXPECT_FALSE(pool.partitions[2].issue);
  EXPECT_EQ(pool.partitions[2].type_reading, "an extended partition, CHS-addressed");
  // Index 4 is sfdisk node 6. A logical row's message says "logical partition type", where the
  // primary Linux row's message did not.
  const Partition& ntfs = pool.partitions[4];
  ASSERT_TRUE(ntfs.issue);
  EXPECT_EQ(display_error(*ntfs.issue), "invalid mbr disk image: logical partition type 0x07 is outside this "
                                        "release's claim; the row is reported and no volume is read from it");
  EXPECT_EQ(pool.partitions[5].type_reading, "FAT12");
}

TEST(PartitionMbr, AnomaliesAreReportedOnRows) {
  if (!have_tools()) GTEST_SKIP() << "sfdisk or python3 missing";
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> disk = make_disk(dir);
  // The partition table starts at byte 446 with 16-byte entries, so slot 4 begins at 494. The
  // 32-bit start sector sits at offset 8 within an entry. The scripted extended start makes
  // chain_base 5120.
  const std::uint32_t chain_base = le32(disk, 494 + 8);  // slot 4 holds the extended entry
  const std::uint32_t first_ebr = chain_base;
  // In each EBR the second entry (byte 462) is the link. Its start is relative to chain_base, the
  // extended partition's start, not to the current EBR.
  const std::uint32_t second_ebr = chain_base + le32(disk, first_ebr * 512 + 462 + 8);
  const std::uint32_t third_ebr = chain_base + le32(disk, second_ebr * 512 + 462 + 8);
  struct Case {
    std::string what;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    std::size_t rows;
    std::size_t issue_row;  // index of the row that carries the issue
    std::string issue;
    ErrorCategory category;
  };
  // Each chain failure is reported on the extended row (index 2). Rows read before the failure
  // stay, so a break at the second EBR keeps 3 primaries + 1 logical = 4 rows. The self-link
  // yields 3 + 128 rows before the link limit stops it. The nested extended sits in the second
  // EBR's logical slot, so its issue lands on that row (index 4) and the third logical is still
  // read.
  const std::vector<Case> cases = {
      {"self-linked EBR",
       [&](auto& b) { put32(b, third_ebr * 512 + 462 + 8, third_ebr - chain_base), b[third_ebr * 512 + 462 + 4] = 0x05; },
       3 + 128, 2,
       "invalid mbr disk image: extended partition chain does not terminate within 128 links; its remaining logical "
       "partitions are not read",
       ErrorCategory::InvalidImage},
      {"missing signature", [&](auto& b) { b[second_ebr * 512 + 511] = 0; }, 4, 2,
       "invalid mbr disk image: extended boot record at sector " + std::to_string(second_ebr) +
           " is missing its signature; the chain's remaining logical partitions are not read",
       ErrorCategory::InvalidImage},
      {"link past the end", [&](auto& b) { put32(b, first_ebr * 512 + 462 + 8, 0xFFFFFFF0u); }, 4, 2,
       // Summed in 64 bits: the sector named lies past 2^32, not wrapped round below it.
       "invalid mbr disk image: extended boot record at sector " + std::to_string(std::uint64_t{chain_base} + 0xFFFFFFF0u) +
           " could not be read (read past the end of the memory device); the chain's remaining logical partitions "
           "are not read",
       ErrorCategory::InvalidImage},
      {"foreign type in the link slot", [&](auto& b) { b[first_ebr * 512 + 462 + 4] = 0x83; }, 4, 2,
       "invalid mbr disk image: type 0x83 in the extended chain's link slot where an extended type or an empty "
       "entry belongs; the chain's remaining logical partitions are not read",
       ErrorCategory::InvalidImage},
      {"extended nested in the logical slot", [&](auto& b) { b[second_ebr * 512 + 446 + 4] = 0x0F; }, 6, 4,
       "invalid mbr disk image: an extended partition nested in the chain's logical slot; the row is reported and "
       "no volume is read from it",
       ErrorCategory::InvalidImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh copy, so no patch leaks into the next case.
    std::vector<std::uint8_t> b = disk;
    c.patch(b);
    const PartitionPool pool = pool_of(b);
    ASSERT_EQ(pool.partitions.size(), c.rows);
    // Ordinals stay consecutive from 1 whatever the chain does, counting the 128 rows of the
    // self-linked chain too.
    for (std::size_t i = 0; i < pool.partitions.size(); ++i) EXPECT_EQ(pool.partitions[i].ordinal, i + 1);
    const Partition& row = pool.partitions[c.issue_row];
    ASSERT_TRUE(row.issue);
    EXPECT_EQ(display_error(*row.issue), c.issue);
    EXPECT_EQ(row.issue->category, c.category);
    EXPECT_FALSE(row.is_addressable);
    EXPECT_FALSE(row.volume_id);
    // The first logical row read before any chain failure keeps its place.
    EXPECT_EQ(pool.partitions[3].placement, PartitionPlacement::Logical);
    // A logical start is its EBR's sector plus that EBR's first-entry start. As scripted, 5120 + 2
    // = 5122, or 2622464 bytes. Row 3 comes from the first EBR, which no case breaks before it is
    // read.
    EXPECT_EQ(pool.partitions[3].start_bytes, (std::uint64_t{first_ebr} + le32(disk, first_ebr * 512 + 446 + 8)) * 512);
  }
  // An extended entry in an earlier slot is the first one: its chain is the one followed (here
  // into a sector with no signature), and the table's own extended entry becomes the second.
  {
    std::vector<std::uint8_t> b = disk;
    // Byte 462 is slot 2, empty until now. Here it becomes a 10-sector extended entry at sector
    // 100. That sector lies before every scripted partition and carries no signature.
    b[462 + 4] = 0x0F;
    put32(b, 462 + 8, 100);
    put32(b, 462 + 12, 10);
    const PartitionPool pool = pool_of(b);
    // Four primary rows and no logicals. The slot 2 chain fails at once, and the slot 4 chain is
    // not followed.
    ASSERT_EQ(pool.partitions.size(), 4u);
    // Slot 2 now holds an entry, so it takes index 1, and the Linux and original extended rows
    // shift to indices 2 and 3.
    EXPECT_EQ(pool.partitions[1].type_byte, 0x0F);
    EXPECT_EQ(display_error(*pool.partitions[1].issue),
              "invalid mbr disk image: extended boot record at sector 100 is missing its signature; the chain's "
              "remaining logical partitions are not read");
    EXPECT_EQ(display_error(*pool.partitions[3].issue),
              "invalid mbr disk image: a second extended partition; an MBR holds at most one, and only the first "
              "chain's logical partitions are read");
    EXPECT_EQ(pool.partitions[3].issue->category, ErrorCategory::InvalidImage);
    EXPECT_EQ(pool.partitions[3].role, PartitionRole::Structure);
  }
  // A status byte other than 0x80 is simply not active.
  std::vector<std::uint8_t> b = disk;
  // Byte 446 is slot 1's status byte. The test expects only 0x80 to mark a row active, and any
  // other value to raise no issue.
  b[446] = 0x81;
  const Partition first = pool_of(b).partitions[0];
  EXPECT_FALSE(first.active);
  EXPECT_FALSE(first.issue);
}

TEST(PartitionMbr, SectorZeroReadings) {
  // A minimal FAT boot sector at the usual BPB offsets: jump byte 0xEB, bytes per sector 0x0200 =
  // 512 at 11-12, one sector per cluster at 13, two FATs at 16.
  std::vector<std::uint8_t> fat(512, 0);
  fat[0] = 0xEB;
  fat[11] = 0x00, fat[12] = 0x02;  // 512 bytes per sector
  fat[13] = 1;
  fat[16] = 2;
  std::vector<std::uint8_t> fat_signed = fat;
  fat_signed[510] = 0x55, fat_signed[511] = 0xAA;
  std::vector<std::uint8_t> data(512, 0);
  // Only the 446 bootstrap bytes are filled. The table area stays zero, so the signed copy parses
  // as a table with no rows.
  std::fill(data.begin(), data.begin() + 446, 0x11);
  std::vector<std::uint8_t> signed_data = data;
  signed_data[510] = 0x55, signed_data[511] = 0xAA;
  const std::string unsigned_note =
      "sector 0 carries data but no boot signature: neither a blank disk, a supported filesystem boot record, nor a "
      "partition table — corruption, or a format outside this release's claim";
  const std::string signed_note =
      "sector 0 carries a boot signature and no filesystem boot record, and the device that recorded this medium "
      "declares no partition scheme: whatever the sector is, it is not read as a table nobody declared";
  // Folds each reading into a short string, so both readers' results can be compared in one table.
  auto describe = [](const Result<SectorZeroReading>& r) -> std::string {
    if (!r) return "error: " + display_error(r.error());
    if (std::holds_alternative<BlankSector>(*r)) return "blank";
    if (std::holds_alternative<FilesystemBootRecord>(*r)) return "boot record";
    if (const auto* n = std::get_if<SectorNote>(&*r)) return "note: " + n->text;
    return "table of " + std::to_string(std::get<MbrTable>(*r).rows.size());
  };
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string unschemed, mbr;
  };
  // "unschemed" is what classify_sector_zero gives and "mbr" is what parse_mbr gives. They differ
  // in two cases. An unsigned boot record is accepted without a scheme but is only a note under
  // MBR. Signed data is a note without a scheme but an empty table under MBR.
  const std::vector<Case> cases = {
      {"all zero", std::vector<std::uint8_t>(512, 0), "blank", "blank"},
      {"boot record, signed", fat_signed, "boot record", "boot record"},
      {"boot record, unsigned", fat, "boot record", "note: " + unsigned_note},
      {"data, signed", signed_data, "note: " + signed_note, "table of 0"},
      {"data, unsigned", data, "note: " + unsigned_note, "note: " + unsigned_note},
      {"511 bytes", std::vector<std::uint8_t>(511, 0), "error: invalid mbr disk image: device too small for a boot sector",
       "error: invalid mbr disk image: device too small for a boot sector"},
  };
  for (const Case& c : cases) {
    kvtest::MemoryDevice d(c.bytes, false);
    EXPECT_EQ(describe(classify_sector_zero(d)), c.unschemed) << c.what;
    EXPECT_EQ(describe(parse_mbr(d)), c.mbr) << c.what;
  }
  // Under MBR a reading that is no table gives the unschemed pool.
  kvtest::MemoryDevice unsigned_fat(fat, false);
  // parse_mbr yields a note here, not a table, so pool_from_sector_zero builds a pool with no
  // scheme.
  const PartitionPool fallback = pool_from_sector_zero(*parse_mbr(unsigned_fat), 512);
  EXPECT_FALSE(fallback.scheme);
  EXPECT_EQ(fallback.content, ContentOutcome::UnknownNonblank);
  EXPECT_EQ(fallback.content_reason, unsigned_note);
  EXPECT_FALSE(fallback.partitions.at(0).volume_id);
}

TEST(PartitionMbr, DirectPartitionVariants) {
  // 1474560 bytes is 2880 sectors of 512.
  const std::uint64_t len = 1474560;
  struct Case {
    std::string what;
    PartitionPool pool;
    bool extent, volume;
    Determination determination;
    ContentOutcome content;
    std::string provenance_start;
  };
  const std::vector<Case> cases = {
      {"unschemed boot record", direct_partition_unschemed(FilesystemBootRecord{}, len), true, true, Determination::None,
       ContentOutcome::DirectVolume, "the library's own composition of the whole content: this medium records no"},
      {"unschemed blank", direct_partition_unschemed(BlankSector{}, len), true, false, Determination::None,
       ContentOutcome::Blank, "the library's own composition of the whole content: this medium records no"},
      {"floppy", direct_partition_floppy(len, "dos-1.44"), true, true, Determination::Fat, ContentOutcome::DirectVolume,
       "the library's own composition of the whole recording: a floppy"},
      {"flux", direct_partition_flux(), false, false, Determination::None, ContentOutcome::DirectVolume,
       "the library's own composition of the whole recording: a flux medium"},
      {"namespace", direct_partition_namespace(), false, false, Determination::Native, ContentOutcome::DirectVolume,
       "the library's own composition of the whole content: this medium's native vantage is a namespace"},
      {"authored coordinates", direct_partition_authored_coordinates(len), true, false, Determination::None,
       ContentOutcome::Blank, "the library's own composition of the whole content: this medium was authored"},
      {"authored article", direct_partition_authored_article(), false, false, Determination::None, ContentOutcome::Blank,
       "the library's own composition of the whole medium: this blank was authored as an article"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.pool.partitions.size(), 1u);
    const Partition& p = c.pool.partitions[0];
    // A direct partition always has ordinal 0. Table rows start at 1.
    EXPECT_EQ(p.ordinal, 0u);
    EXPECT_EQ(p.placement, PartitionPlacement::Direct);
    EXPECT_TRUE(p.is_direct());
    EXPECT_FALSE(p.type_byte);
    EXPECT_FALSE(p.type_reading);
    EXPECT_TRUE(p.evidence.empty());
    EXPECT_FALSE(p.active || p.is_claimed || p.issue);
    // Only variants given a byte length have an extent, and the test expects addressability to
    // follow the extent exactly.
    EXPECT_EQ(p.start_bytes.has_value(), c.extent);
    EXPECT_EQ(p.is_addressable, c.extent);
    if (c.extent) EXPECT_EQ(p.length_bytes, len);
    // With ordinal 0 the volume id is 2 << 56 itself, the same base the table rows add their
    // ordinals to.
    EXPECT_EQ(p.volume_id, c.volume ? std::optional<std::uint64_t>(std::uint64_t{2} << 56) : std::nullopt);
    EXPECT_EQ(p.determination, c.determination);
    EXPECT_EQ(c.pool.content, c.content);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(p.provenance->rfind(c.provenance_start, 0), 0u) << *p.provenance;
    EXPECT_NE(p.provenance->find("— synthetic, and never evidence"), std::string::npos);
  }
  EXPECT_EQ(direct_partition_floppy(len, "dos-1.2").scheme_evidence,
            std::vector<std::string>{"the author recorded the 'dos-1.2' layout onto this blank article, which lays a "
                                     "FAT12 volume over the whole of it and no partition table at all"});
}

TEST(PartitionMbr, CheckTypeAgainstDeclarations) {
  MbrEntry ntfs{1, MbrPlacement::Primary, false, 0x07, std::nullopt, std::nullopt, 512, 512};
  MbrEntry extended{2, MbrPlacement::Primary, false, 0x0F, "extended (LBA)", std::nullopt, 1024, 512};
  MbrEntry fat{3, MbrPlacement::Primary, false, 0x0E, "FAT16B (LBA)", std::nullopt, 2048, 512};
  MbrEntry none{4, MbrPlacement::Primary, false, 0xFF, std::nullopt, std::nullopt, 4096, 512};
  // Used as a partition with no type byte, which check_type must reject with its own rule.
  const Partition direct = direct_partition_unschemed(BlankSector{}, 512).partitions[0];
  struct Case {
    Partition partition;
    PartitionTypeReading reading;
    const char* rule;  // nullptr when the check passes
    ErrorCategory category;
    std::string text;
  };
  const std::vector<Case> cases = {
      {describe_mbr_entry(ntfs), PartitionTypeReading::DosPrimary, "partition-type-disagrees", ErrorCategory::InvalidImage,
       "partition 1 records type 0x07, which declares NTFS or exFAT; 'dos-primary' names a DOS data partition and is "
       "borne by 0x01, 0x04, 0x06, 0x0e"},
      {describe_mbr_entry(extended), PartitionTypeReading::DosExtended, nullptr, ErrorCategory::Io, ""},
      {describe_mbr_entry(fat), PartitionTypeReading::DosPrimary, nullptr, ErrorCategory::Io, ""},
      {describe_mbr_entry(fat), PartitionTypeReading::DosExtended, "partition-type-disagrees", ErrorCategory::InvalidImage,
       "partition 3 records type 0x0e, which declares FAT16B, LBA-addressed; 'dos-extended' names a DOS extended "
       "partition and is borne by 0x05, 0x0f"},
      {describe_mbr_entry(none), PartitionTypeReading::DosPrimary, "partition-type-disagrees", ErrorCategory::InvalidImage,
       "partition 4 records type 0xff, which declares no type this release has a reading for; 'dos-primary' names a "
       "DOS data partition and is borne by 0x01, 0x04, 0x06, 0x0e"},
      {direct, PartitionTypeReading::DosPrimary, "no-declared-type", ErrorCategory::Unsupported,
       "partition 0 is the direct partition — the library's own composition of the whole content — and records no "
       "type for 'dos-primary' to be checked against"},
  };
  for (const Case& c : cases) {
    const Status s = check_type(c.partition, c.reading);
    // For passing cases only the null rule matters. Their category and text fields are not read.
    if (!c.rule) {
      EXPECT_TRUE(s) << c.partition.ordinal;
      continue;
    }
    ASSERT_FALSE(s);
    // Every failing check has the Io variant, while the category (InvalidImage or Unsupported)
    // tells the kinds apart.
    EXPECT_EQ(s.error().variant, ErrorVariant::Io);
    EXPECT_STREQ(s.error().rule, c.rule);
    EXPECT_EQ(s.error().category, c.category);
    EXPECT_EQ(display_error(s.error()), c.text);
  }
  // Readings are matched case-sensitively: the upper-case spelling is rejected, and the error
  // lists the lower-case names.
  const Result<PartitionTypeReading> upper = parse_type_reading("DOS-PRIMARY");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), Error::io(ErrorCategory::Unsupported, "'DOS-PRIMARY' names no partition type this release "
                                                                 "declares; it declares dos-primary, dos-extended"));
  EXPECT_EQ(*parse_type_reading("dos-extended"), PartitionTypeReading::DosExtended);
}

TEST(PartitionMbr, EndTupleGeometry) {
  // Packs a CHS end tuple into bytes 5-7. The head goes in byte 5. The sector's low 6 bits and the
  // cylinder's bits 8-9 (moved to 6-7) go in byte 6. The cylinder's low byte goes in byte 7. For
  // example, C1023 S63 gives 0xFF and 0xFF.
  auto entry = [](std::vector<std::uint8_t>& b, int slot, std::uint8_t type, std::uint32_t c, std::uint32_t h,
                  std::uint32_t s, std::uint32_t start, std::uint32_t count) {
    std::uint8_t* e = b.data() + 446 + 16 * slot;
    e[4] = type;
    e[5] = static_cast<std::uint8_t>(h);
    e[6] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    e[7] = static_cast<std::uint8_t>(c);
    put32(b, 446 + 16 * slot + 8, start);
    put32(b, 446 + 16 * slot + 12, count);
  };
  std::vector<std::uint8_t> b(512, 0);
  b[510] = 0x55, b[511] = 0xAA;
  // The block of C1023 H254 S63 under 255 heads of 63 sectors is (c·255 + h)·63 + (s − 1) =
  // 16450559.
  const std::uint32_t last = (1023u * 255 + 254) * 63 + 62;
  // A start of 63 and a count of last − 62 make the extent end exactly at last.
  entry(b, 1, 0x06, 1023, 254, 63, 63, last - 63 + 1);  // slot 0 empty: this is ordinal 1
  entry(b, 2, 0x83, 1, 0, 1, 0, 1);                      // ends at block 0: no geometry puts C1 H0 S1 there
  entry(b, 3, 0x06, 0, 0, 0, 100, 100);                  // sector 0: skipped
  kvtest::MemoryDevice d(b, false);
  const std::vector<EndTupleReading> r = mbr_end_tuple_geometry(d);
  // Only slot 1 yields a reading. Slot 0 is empty, slot 2's tuple fits no geometry, and slot 3's
  // tuple names sector 0.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ordinal, 1u);
  EXPECT_EQ(r[0].heads, 255u);
  EXPECT_EQ(r[0].sectors_per_track, 63u);
  EXPECT_EQ(r[0].statement, "the entry's end tuple names cylinder 1023, head 254, sector 63, and the extent the same "
                            "entry declares ends at block " + std::to_string(last) +
                                ": 255 heads of 63 sectors is the one geometry within the field widths that puts the "
                                "first where the second is");
  // An end tuple two geometries fit gives no reading: block 35 at C1 H0 S1 fits 7 x 5 and 5 x 7.
  std::vector<std::uint8_t> two(512, 0);
  two[510] = 0x55, two[511] = 0xAA;
  // Start 0 and count 36 end at block 35. C1 H0 S1 is block heads × sectors, and 35 factors two
  // ways.
  entry(two, 0, 0x06, 1, 0, 1, 0, 36);
  kvtest::MemoryDevice ambiguous(two, false);
  EXPECT_TRUE(mbr_end_tuple_geometry(ambiguous).empty());
  // A FAT boot record with a signature yields nothing, whatever its table bytes say.
  b[0] = 0xEB, b[11] = 0, b[12] = 2, b[13] = 1, b[16] = 2;
  // The same table as before, now behind a signed FAT boot record.
  kvtest::MemoryDevice boot(b, false);
  EXPECT_TRUE(mbr_end_tuple_geometry(boot).empty());
  // Too short for a sector: mbr_end_tuple_geometry returns empty here rather than an error.
  kvtest::MemoryDevice tiny(std::vector<std::uint8_t>(100, 0), false);
  EXPECT_TRUE(mbr_end_tuple_geometry(tiny).empty());
}

TEST(PartitionMbr, EndTuplesOfAnSfdiskDiskAgreeWithItsGeometry) {
  if (!have_tools()) GTEST_SKIP() << "sfdisk or python3 missing";
  kvtest::TempDir dir;
  const std::string img = shell_quote((dir / "big.img").string());
  // Large enough that the entries end past cylinder 0; only sector 0 is read back.
  run_ok("truncate -s 200M " + img + " && printf 'label: dos\\n,60M,6\\n,60M,e\\n,,83\\n' | sfdisk -q " + img);
  // sfdisk's own geometry is taken as the reference, and the assert below makes sure it is the 255
  // × 63 the readings are held to.
  const std::string geometry = run_ok("sfdisk --show-geometry " + img);
  ASSERT_NE(geometry.find("255 heads, 63 sectors/track"), std::string::npos) << geometry;
  // Only sector 0 reaches the device, so the readings rest on the table's tuples and extents
  // alone.
  run_ok("head -c 512 " + img + " > " + shell_quote((dir / "sector0").string()));
  const std::vector<std::uint8_t> sector = kvtest::read_file(dir / "sector0");
  kvtest::MemoryDevice d(sector, false);
  const std::vector<EndTupleReading> readings = mbr_end_tuple_geometry(d);
  // Not empty: the 60M and larger entries end past cylinder 0, so at least one end tuple fits a
  // single geometry.
  ASSERT_FALSE(readings.empty());
  for (const EndTupleReading& r : readings) {
    EXPECT_EQ(r.heads, 255u) << r.statement;
    EXPECT_EQ(r.sectors_per_track, 63u) << r.statement;
  }
}
