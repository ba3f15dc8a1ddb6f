// Recording the DOS layouts onto blank articles: the boot record and FAT heads against what
// mformat writes, the FAT reader's view of the result, the arc's refusals, and the recorded
// state that commit and rollback leave alone.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/fat.hpp"
#include "authored/author.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "authored/recording.hpp"
#include "session/record_as.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// Builds a medium of the named blank article kind with no coordinates stated by the author, so the
// article decides its shape; the result is a pointer into the pools and lives as long as they do.
PooledMedium* blank(SessionPools& pools, const char* kind, std::uint64_t cache_bytes = 1) {
  return *new_media(pools, *authored_kind(kind, std::nullopt), cache_bytes);
}

// Sizes the buffer from the medium's reported content size and reads it all from offset 0; a
// failed read is counted as a test failure, but the buffer is still returned.
std::vector<std::uint8_t> content_of(PooledMedium& pooled) {
  std::vector<std::uint8_t> bytes(*content_size(pooled.medium, "size"));
  EXPECT_TRUE(content_read_at(pooled.medium, 0, bytes));
  return bytes;
}

// Blanks the bytes mformat fills with its own choices: the OEM name, the serial, the label
// and the boot code.
std::vector<std::uint8_t> masked(std::vector<std::uint8_t> image) {
  // The ranges are half-open, so blank_range(3, 11) zeroes bytes 3 through 10; the image is taken
  // by value, so the caller's copy keeps its real bytes.
  auto blank_range = [&](std::size_t from, std::size_t to) { std::fill(image.begin() + from, image.begin() + to, 0); };
  blank_range(3, 11);
  blank_range(39, 54);
  // Bytes 39 to 53 hold the serial and the label together, and 62 to 509 hold the boot code, which
  // leaves the signature at 510 and 511 compared.
  blank_range(62, 510);
  return image;
}

// For each layout, mformat writes a reference image of the same size, and our recording must match
// it byte for byte outside the masked fields; our own values in those fields are then checked on
// their own.
TEST(RecordedLayouts, MatchWhatMformatWrites) {
  if (!kvtest::have_tool("mformat")) GTEST_SKIP() << "mformat is not installed";
  kvtest::TempDir dir;
  const struct {
    const char* layout;
    const char* kind;
    const char* format_size;
    const char* device;
  } rows[] = {{"dos-1.44", "flexible-3.5-hd", "1440", "pc-3.5-hd"}, {"dos-1.2", "flexible-5.25-hd", "1200", "pc-5.25-hd"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layout);
    const auto reference = dir / (std::string(row.layout) + ".img");
    // -C creates the image file and -f picks the format size in kilobytes, so the reference is
    // exactly as long as the layout's content.
    kvtest::run_ok("mformat -C -i " + kvtest::shell_quote(reference.string()) + " -f " + row.format_size + " ::");
    SessionPools pools;
    PooledMedium* pooled = blank(pools, row.kind);
    ASSERT_TRUE(medium_record_as(*pooled, *recording_layout(row.layout)));
    const std::vector<std::uint8_t> ours = content_of(*pooled);
    const std::vector<std::uint8_t> theirs = kvtest::read_file(reference);
    ASSERT_EQ(ours.size(), theirs.size());
    // Both sides are masked, so the comparison covers the boot record's parameters, both FAT heads
    // and every zero byte after them.
    EXPECT_TRUE(masked(ours) == masked(theirs));
    // What we write in the masked fields is fixed: no clock, no label, no code.
    EXPECT_EQ(std::string(ours.begin() + 3, ours.begin() + 11), "MSDOS5.0");
    EXPECT_EQ(std::string(ours.begin() + 43, ours.begin() + 54), "NO NAME    ");
    EXPECT_TRUE(std::all_of(ours.begin() + 39, ours.begin() + 43, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(ours.begin() + 62, ours.begin() + 510, [](std::uint8_t b) { return b == 0; }));
    // Recording also fixes the device that records the medium, spelled the same way as the row's
    // expected device.
    EXPECT_EQ(device_type_spelling(medium_device_type(pooled->medium)), row.device);
  }
}

TEST(RecordedLayouts, Dos144IsAFat12VolumeTheReaderOpens) {
  SessionPools pools;
  PooledMedium* pooled = blank(pools, "flexible-3.5-hd");
  ASSERT_TRUE(medium_record_as(*pooled, RecordingLayout::Dos144));
  std::vector<std::uint8_t> bytes = content_of(*pooled);
  ASSERT_EQ(bytes.size(), 1474560u);
  const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0', 0x00, 0x02, 0x01, 0x01, 0x00,
                               0x02, 0xE0, 0x00, 0x40, 0x0B, 0xF0, 0x09, 0x00, 0x12, 0x00, 0x02, 0x00, 0, 0, 0, 0,
                               0,    0,    0,    0,   0,   0,   0x29};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), bytes.begin()));
  EXPECT_EQ(std::string(bytes.begin() + 54, bytes.begin() + 62), "FAT12   ");
  EXPECT_EQ(bytes[510], 0x55);
  EXPECT_EQ(bytes[511], 0xAA);
  // Checks the first three bytes at each of the two FAT heads and then zeroes them, so that the
  // zero count below covers only what is left.
  for (std::size_t at : {512u, 5120u}) {
    EXPECT_EQ(bytes[at], 0xF0);
    EXPECT_EQ(bytes[at + 1], 0xFF);
    EXPECT_EQ(bytes[at + 2], 0xFF);
    bytes[at] = bytes[at + 1] = bytes[at + 2] = 0;
  }
  // With the boot sector and both FAT heads blanked, every one of the 1474560 bytes must be zero,
  // which proves the recording wrote nothing else: no directory entries, no data.
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 1474560);

  AuthoredMedium& a = std::get<AuthoredMedium>(pooled->medium);
  // The FAT reader is handed a device over the authored medium's cache and storage, the same path
  // the filesystem layer reads through.
  AuthoredContentDevice device(*a.cache, *a.storage);
  const FatVolume volume = *parse_fat_boot_record(device, 0);
  EXPECT_FALSE(volume.is_fat16);
  // 2880 sectors is 1474560 bytes divided by 512.
  EXPECT_EQ(volume.total_sectors, 2880u);
  // An empty root directory and no label name agree with the "NO NAME" volume label in the boot
  // record.
  EXPECT_TRUE(fat_entries(volume, device, {})->empty());
  EXPECT_FALSE(read_fat_label(volume, device)->label.name);
}

TEST(RecordedLayouts, TheMediumBecomesARecording) {
  SessionPools pools;
  PooledMedium* pooled = blank(pools, "flexible-5.25-hd");
  ASSERT_TRUE(medium_record_as(*pooled, RecordingLayout::Dos12));
  const AuthoredMedium& a = std::get<AuthoredMedium>(pooled->medium);
  EXPECT_EQ(a.recorded, RecordingLayout::Dos12);
  // 1228800 is 80 cylinders times 2 heads times 15 sectors times 512 bytes.
  EXPECT_EQ(a.content_size, 1228800u);
  // Recording appends two statements to the evidence the blank already had, at indices 4 and 5;
  // the refusals below check that a refused arc leaves this list unchanged.
  ASSERT_EQ(a.assurance.evidence.size(), 6u);
  EXPECT_EQ(a.assurance.evidence[4],
            "the author recorded a layout onto the blank at record_as: " + describe_recording_layout(RecordingLayout::Dos12));
  EXPECT_EQ(a.assurance.evidence[5],
            "the medium is a recording from here on: its coordinates are the layout's, the device that records it is "
            "PC 5.25-inch high-density floppy drive (pc-5.25-hd), and the boot record just laid down is what the "
            "filesystem seam reads for itself");
  // The assurance follows the recorded content.
  EXPECT_EQ(a.assurance.readable, (std::vector<ReadableExtent>{{0, 1228800}}));
  EXPECT_EQ(a.assurance.observed_bytes, 1228800u);

  const Geometry& g = pooled->geometry;
  ASSERT_TRUE(g.determined);
  EXPECT_EQ(display_geometry(g), "80 cylinders of 2 heads at 15 sectors of 512 bytes");
  ASSERT_EQ(g.readings.size(), 1u);
  EXPECT_EQ(g.readings[0].source, GeometrySource::Recording);
  EXPECT_EQ(g.readings[0].at, "the layout the author recorded at record_as");
  EXPECT_EQ(g.readings[0].detail,
            "the author recorded dos-1.2 onto a blank article, and the layout states 80 cylinders of 2 heads at 15 "
            "sectors of 512 bytes");

  // After recording, the medium shows one direct partition over the whole content, and it bears a
  // namespace, so the FAT reader can open it.
  ASSERT_EQ(pooled->partitions.partitions.size(), 1u);
  const Partition& direct = pooled->partitions.partitions[0];
  EXPECT_EQ(direct.ordinal, 0u);
  EXPECT_EQ(direct.length_bytes, 1228800u);
  EXPECT_TRUE(direct.bears_namespace());

  // The layout is committed state: rollback keeps it, and takes back only what came after.
  EXPECT_FALSE(medium_is_modified(pooled->medium));
  const std::vector<std::uint8_t> recorded = content_of(*pooled);
  ASSERT_TRUE(medium_write_sector(*pooled, 0, 0, 2, std::vector<std::uint8_t>(512, 0x77)));
  // The two writes touch both ends of the 80-cylinder, 2-head, 15-sector grid, so rollback has to
  // undo changes at the start and at the end of the content.
  ASSERT_TRUE(medium_write_sector(*pooled, 79, 1, 15, std::vector<std::uint8_t>(512, 0x66)));
  EXPECT_NE(content_of(*pooled), recorded);
  ASSERT_TRUE(medium_rollback(pooled->medium));
  EXPECT_EQ(content_of(*pooled), recorded);
}

TEST(RecordedLayouts, TheArcIsRefusedWhereItDoesNotApply) {
  SessionPools pools;
  PooledMedium* soft = blank(pools, "flexible-5.25-soft");
  PooledMedium* three = blank(pools, "flexible-3.5-hd");
  // A chs-disk medium whose authored coordinates are 512-byte sectors, 80 cylinders, 2 heads and
  // 18 sectors, which is the 1.44 MB size.
  PooledMedium* disk = *new_media(pools, *authored_kind("chs-disk", AuthoredCoordinates{512, 80, 2, 18}), 1);
  // 'three' is recorded first so that the rows below can test recording over a medium that has
  // already been recorded onto; 'fresh' is a second, untouched blank of the same kind.
  ASSERT_TRUE(medium_record_as(*three, RecordingLayout::Dos144));
  PooledMedium* fresh = blank(pools, "flexible-3.5-hd");

  const struct {
    PooledMedium* medium;
    RecordingLayout layout;
    const char* text;
  } rows[] = {
      {fresh, RecordingLayout::Dos12,
       "the DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors) is recorded onto the article "
       "'flexible-5.25-hd' and this medium is a 3.5-inch high-density flexible disk ('flexible-3.5-hd'): a layout "
       "declares the article it fits, and this release does not lay it onto another"},
      {soft, RecordingLayout::Dos12,
       "the DOS 1.2 MB floppy layout (FAT12, 80 cylinders, 2 heads, 15 sectors) is recorded onto the article "
       "'flexible-5.25-hd' and this medium is a 5.25-inch soft-sectored flexible disk ('flexible-5.25-soft')"},
      {three, RecordingLayout::Dos144,
       "this authored medium (a blank 3.5-inch high-density flexible disk) already carries the dos-1.44 layout, "
       "recorded onto it by its author; the arc records onto a blank article once, and a medium that has been "
       "recorded onto is read through the namespace it now bears rather than recorded over"},
      {three, RecordingLayout::Dos12, "already carries the dos-1.44 layout"},
      // Even where the coordinates are the layout's own.
      {disk, RecordingLayout::Dos144,
       "this authored medium (a blank disk in authored cylinder, head and sector coordinates) states the author's "
       "own coordinates, and a layout is recorded onto a manufactured article rather than onto coordinates somebody "
       "already stated: the arc takes a blank article kind, which is the article and nothing else"},
  };
  // Every refusal must be Unsupported, name no rule, carry the row's text in its reason and leave
  // the medium's evidence exactly as it was before the call.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const std::vector<std::string> before = std::get<AuthoredMedium>(row.medium->medium).assurance.evidence;
    const Status done = medium_record_as(*row.medium, row.layout);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().category, ErrorCategory::Unsupported);
    EXPECT_EQ(done.error().rule, nullptr);
    EXPECT_NE(done.error().reason.find(row.text), std::string::npos) << done.error().reason;
    EXPECT_EQ(std::get<AuthoredMedium>(row.medium->medium).assurance.evidence, before);
  }
  // The refusal of the wrong-article row left 'fresh' blank: no content size, no recorded layout
  // and no stated geometry.
  EXPECT_FALSE(std::get<AuthoredMedium>(fresh->medium).content_size);
  EXPECT_FALSE(std::get<AuthoredMedium>(fresh->medium).recorded);
  EXPECT_EQ(geometry_state(fresh->geometry), "unstated");

  // Layout names are matched exactly, so the upper-case spelling is refused, and the error lists
  // the lower-case names that are accepted.
  const Result<RecordingLayout> upper = recording_layout("DOS-1.44");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().reason,
            "'DOS-1.44' names no layout this release records; the layouts it records are dos-1.2, dos-1.44");
}

TEST(RecordedLayouts, AFailedWriteEndsTheBootRecord) {
  // The writer is the layout's only way out: the sectors it is handed, and its refusal returned.
  std::vector<std::uint64_t> offsets;
  // The writer callback is the only output path here: the boot record writer hands it each
  // 512-byte sector together with its byte offset.
  const Status all = write_fat12_boot_record(recording_layout_record(RecordingLayout::Dos12).parameters,
                                             [&](std::uint64_t at, std::span<const std::uint8_t> sector) -> Status {
                                               EXPECT_EQ(sector.size(), 512u);
                                               offsets.push_back(at);
                                               return {};
                                             });
  ASSERT_TRUE(all);
  // For dos-1.2 the boot record takes three sector writes: offset 0, the sector right after it,
  // and 4096.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 512, 4096}));
  int calls = 0;
  const Status failed = write_fat12_boot_record(recording_layout_record(RecordingLayout::Dos144).parameters,
                                                [&](std::uint64_t, std::span<const std::uint8_t>) -> Status {
                                                  // Failing the second write must stop the writer at
                                                  // once: it returns the callback's own error, and no
                                                  // third call is made.
                                                  if (++calls == 2) return fail_io(ErrorCategory::Io, "no room");
                                                  return {};
                                                });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "no room");
  EXPECT_EQ(calls, 2);
}

}  // namespace
