// The raw rendition: the plan and its loss account, what the artifact holds (checked with
// fsck.fat and mtools over a recorded floppy with a file laid into it), committed state only,
// and placement that never overwrites and leaves nothing behind on a refusal.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authored/author.hpp"
#include "common/format_text.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "render/raw_rendition.hpp"
#include "authored/recording.hpp"
#include "session/record_as.hpp"
#include "support.hpp"

using namespace kolvatine;
namespace fs = std::filesystem;

namespace {

// Returns the medium even when recording fails, so callers still get a pointer after the EXPECT
// reports the failure. The cache size is passed through to new_media, and the default of 1 is the
// size the spill test below relies on.
PooledMedium* recorded_144(SessionPools& pools, std::uint64_t cache_bytes = 1) {
  PooledMedium* pooled = *new_media(pools, *authored_kind("flexible-3.5-hd", std::nullopt), cache_bytes);
  EXPECT_TRUE(medium_record_as(*pooled, RecordingLayout::Dos144));
  return pooled;
}

// With 2 heads, 9 sectors and 512 bytes, each cylinder addresses 9216 bytes, so 4 cylinders hold
// 36864. The tests below build their expected sizes from this figure.
PooledMedium* chs_disk(SessionPools& pools, std::uint32_t cylinders) {
  return *new_media(pools, *authored_kind("chs-disk", AuthoredCoordinates{512, cylinders, 2, 9}), 1);
}

// Writes a logical sector of a 1.44 MB recording at its coordinates.
void put_sector(PooledMedium& pooled, std::uint64_t lba, std::span<const std::uint8_t> bytes) {
  // A 1.44 MB recording has 18 sectors per track and 2 heads, so each cylinder holds 36 logical
  // sectors. Sector numbers are 1-based. For example, lba 19 maps to cylinder 0, head 1 (19 / 18 =
  // 1, and 1 % 2 = 1), sector 2.
  const auto cylinder = static_cast<std::uint32_t>(lba / 36);
  const auto head = static_cast<std::uint32_t>(lba / 18 % 2);
  const auto sector = static_cast<std::uint32_t>(lba % 18 + 1);
  ASSERT_TRUE(medium_write_sector(pooled, cylinder, head, sector, bytes));
}

// FAT12 packs two 12-bit entries into three bytes, so entry n starts at byte n*3/2. An even entry
// takes the whole of that byte plus the low nibble of the next one. An odd entry takes the high
// nibble of that byte plus the whole next one. For example, entry 3 starts at byte 4, and writing
// 0xFFF there sets the high nibble of byte 4 and all of byte 5.
void set_fat12(std::vector<std::uint8_t>& fat, std::uint32_t n, std::uint16_t value) {
  const std::size_t at = n * 3 / 2;
  if (n % 2 == 0) {
    fat[at] = static_cast<std::uint8_t>(value);
    // The other nibble of the shared byte belongs to the neighbouring entry, so it is masked and
    // kept rather than overwritten.
    fat[at + 1] = static_cast<std::uint8_t>((fat[at + 1] & 0xF0) | (value >> 8));
  } else {
    fat[at] = static_cast<std::uint8_t>((fat[at] & 0x0F) | ((value & 0x0F) << 4));
    fat[at + 1] = static_cast<std::uint8_t>(value >> 4);
  }
}

// Lays one file into the root of a freshly recorded dos-1.44 volume the way FAT12 places it:
// clusters from 2, the chain in both FAT copies, a directory entry in the first root slot.
void lay_file(PooledMedium& pooled, const char (&name83)[12], const std::vector<std::uint8_t>& contents) {
  // Rounds up to whole 512-byte clusters. The 1300-byte file used below needs 3 clusters.
  const std::uint32_t clusters = static_cast<std::uint32_t>((contents.size() + 511) / 512);
  // Only one FAT sector is built, so the file's chain must fit within its 512 bytes.
  std::vector<std::uint8_t> fat(512, 0);
  // Entries 0 and 1 are reserved. Byte 0 holds the media descriptor for a 1.44 MB floppy, and the
  // rest of those entries is set to all ones.
  fat[0] = 0xF0, fat[1] = 0xFF, fat[2] = 0xFF;
  // Each cluster points to the next one, and the last carries the end-of-chain mark 0xFFF. For 3
  // clusters this gives 2→3, 3→4, 4→0xFFF.
  for (std::uint32_t c = 2; c < 2 + clusters; ++c) set_fat12(fat, c, c + 1 == 2 + clusters ? 0xFFF : c + 1);
  put_sector(pooled, 1, fat);
  // The second FAT copy starts at sector 10 because each copy takes 9 sectors after the single
  // reserved sector. fsck.fat checks that the two copies agree.
  put_sector(pooled, 10, fat);
  std::vector<std::uint8_t> root(512, 0);
  std::memcpy(root.data(), name83, 11);
  // Attribute 0x20 marks an ordinary file with its archive bit set.
  root[11] = 0x20;
  // Packs a FAT date: years since 1980 go in bits 9–15, the month in bits 5–8 and the day in bits
  // 0–4. The result is stored little-endian at offset 24.
  const std::uint16_t date = ((2026 - 1980) << 9) | (12 << 5) | 14;
  root[24] = static_cast<std::uint8_t>(date), root[25] = static_cast<std::uint8_t>(date >> 8);
  // The entry's starting cluster is 2, the first one the chain above uses.
  root[26] = 2;
  const auto size = static_cast<std::uint32_t>(contents.size());
  // The file size goes at offset 28 as a little-endian 32-bit value. mdir reports it back as the
  // file's length.
  for (int i = 0; i < 4; ++i) root[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  // The root directory starts at sector 19, after 1 reserved sector and 2 FATs of 9 sectors each.
  put_sector(pooled, 19, root);
  for (std::uint32_t c = 0; c < clusters; ++c) {
    std::vector<std::uint8_t> data(512, 0);
    const std::size_t from = c * 512;
    std::copy(contents.begin() + static_cast<std::ptrdiff_t>(from),
              contents.begin() + static_cast<std::ptrdiff_t>(std::min(contents.size(), from + 512)), data.begin());
    // The data area starts at sector 33, just past the 14 root-directory sectors, so cluster 2+c
    // lands in sector 33+c. The last cluster is zero-padded past the end of the file.
    put_sector(pooled, 33 + c, data);
  }
}

// Keeps the account's order, so comparisons against a code list also check the order in which
// losses are declared.
std::vector<std::string> codes(const LossAccount& account) {
  std::vector<std::string> out;
  for (const DeclaredLoss& l : account) out.push_back(l.code);
  return out;
}

// Names in a directory that look like a rendition's temporary file.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(RawRendition, DescribesARecordedFloppyAndWhatItLoses) {
  SessionPools pools;
  PooledMedium* pooled = recorded_144(pools);
  const RawReport report = *medium_describe_raw(*pooled);
  // describe_raw plans without writing, so the report names no path.
  EXPECT_FALSE(report.path);
  // 80 cylinders × 2 heads × 18 sectors gives 2880 sectors, and at 512 bytes each that is 1474560
  // bytes.
  EXPECT_EQ(report.sectors_written, 2880u);
  EXPECT_EQ(report.artifact_bytes, 1474560u);
  EXPECT_EQ(report.geometry, (GeometryCoordinates{80, 2, 18, 512}));
  EXPECT_EQ(report.uncommitted_extents, 0u);
  const LossAccount expected = {
      {"article",
       "the article the medium is \u2014 'flexible-3.5-hd' (3.5-inch high-density flexible disk) \u2014 and every "
       "passive fact it carries; a raw artifact records bytes and no ecosystem, so a reader of the result declares "
       "the article itself",
       1},
      {"authored-provenance",
       "that an author created this medium whole as 'flexible-3.5-hd', which is the third fact class and travels no "
       "further than this session",
       1},
      {"device-type",
       "the device the content is recorded by ('pc-3.5-hd'), which a raw artifact does not state and a load of the "
       "result declares",
       1},
      {"provenance-evidence",
       "the assurance evidence the medium carries \u2014 what was established about it, and how \u2014 which a raw "
       "artifact has no room for",
       6},
      {"recorded-layout",
       "the layout its author recorded onto it ('dos-1.44'); the bytes that layout wrote are in the artifact, and the "
       "fact that a declaration rather than a disk put them there is not",
       1},
  };
  EXPECT_EQ(report.declared_loss, expected);

  // A chs-disk was recorded by no device at all.
  PooledMedium* disk = chs_disk(pools, 4);
  const RawReport chs = *medium_describe_raw(*disk);
  // Compared with the floppy, the chs-disk has no recorded-layout loss because nothing was
  // recorded onto it.
  EXPECT_EQ(codes(chs.declared_loss),
            (std::vector<std::string>{"article", "authored-provenance", "device-type", "provenance-evidence"}));
  EXPECT_EQ(chs.declared_loss[2].detail,
            "that no device recorded this content at all, which is a fact about it a raw artifact has nowhere to put");
  // Its provenance evidence counts 5 items where the recorded floppy's counts 6.
  EXPECT_EQ(chs.declared_loss[3].count, 5u);
}

TEST(RawRendition, PlanRefusals) {
  SessionPools pools;
  PooledMedium* blank = *new_media(pools, *authored_kind("flexible-3.5-hd", std::nullopt), 1);
  for (const char* verb : {"describe_raw", "write_raw"}) {
    const Result<RawPlan> plan = plan_raw_rendition(*blank, verb);
    ASSERT_FALSE(plan);
    // rfind(…, 0) == 0 checks only that the reason starts with this text.
    EXPECT_EQ(plan.error().reason.rfind(format_text("'{}' addresses content and this authored medium is a blank", verb),
                                        0),
              0u);
  }

  PooledMedium* disk = chs_disk(pools, 4);
  const Geometry stated = disk->geometry;
  // Claiming 5 cylinders addresses 5 × 9216 = 46080 bytes, which is more than the 36864 the
  // content holds. That is refused with a reason but no rule.
  disk->geometry.cylinders = 5;
  const Result<RawPlan> short_content = plan_raw_rendition(*disk, "describe_raw");
  ASSERT_FALSE(short_content);
  EXPECT_EQ(short_content.error().reason,
            "this authored medium (a blank disk in authored cylinder, head and sector coordinates) states coordinates "
            "addressing 46080 bytes and holds 36864: a raw rendition writes every sector the coordinates address, and "
            "this medium cannot be walked to the end of its own");
  EXPECT_EQ(short_content.error().rule, nullptr);

  // The product 0xFFFFFFFF³ × 512 exceeds 64 bits. The refusal is therefore Unsupported under
  // not-sector-addressed, rather than a length mismatch.
  disk->geometry.cylinders = disk->geometry.heads = disk->geometry.sectors_per_track = 0xFFFFFFFFu;
  const Result<RawPlan> overflow = plan_raw_rendition(*disk, "describe_raw");
  ASSERT_FALSE(overflow);
  EXPECT_STREQ(overflow.error().rule, "not-sector-addressed");
  EXPECT_EQ(overflow.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(overflow.error().reason,
            "this authored medium (a blank disk in authored cylinder, head and sector coordinates) states coordinates "
            "addressing more bytes than any medium can hold, so there is no artifact to write them into");

  GeometryReading a, b;
  a.at = "one source", a.sector_bytes = 512;
  b.at = "another", b.sector_bytes = 1024;
  // Two readings that disagree on sector size leave the geometry undetermined.
  disk->geometry = establish_geometry({a, b}, 36864);
  const Result<RawPlan> undetermined = plan_raw_rendition(*disk, "describe_raw");
  ASSERT_FALSE(undetermined);
  EXPECT_STREQ(undetermined.error().rule, "geometry-undetermined");
  // With no readings at all, the geometry is reported as unstated instead.
  disk->geometry = establish_geometry({}, 0);
  EXPECT_STREQ(plan_raw_rendition(*disk, "describe_raw").error().rule, "geometry-unstated");

  // Fewer cylinders than the content holds: the surplus is declared and left out.
  disk->geometry = stated;
  // With 3 cylinders the artifact is 27648 bytes, and the remaining 36864 − 27648 = 9216 content
  // bytes are declared as the count of content-past-the-coordinates.
  disk->geometry.cylinders = 3;
  const RawPlan plan = *plan_raw_rendition(*disk, "write_raw");
  EXPECT_EQ(plan.artifact_bytes, 27648u);
  EXPECT_EQ(codes(plan.declared_loss), (std::vector<std::string>{"article", "authored-provenance",
                                                                  "content-past-the-coordinates", "device-type",
                                                                  "provenance-evidence"}));
  EXPECT_EQ(plan.declared_loss[2].count, 9216u);
  std::vector<std::uint8_t> last(512, 0x3C);
  // One marker goes in the content's final sector, outside the coordinates, and one in the last
  // sector the coordinates reach. The artifact must end with the second of these.
  ASSERT_TRUE(content_write_at(disk->medium, 36864 - 512, last));
  ASSERT_TRUE(content_write_at(disk->medium, 27648 - 512, last));
  // Committed so that the rendition, which reads committed state only, sees both markers.
  ASSERT_TRUE(medium_commit(disk->medium));
  kvtest::TempDir dir;
  ASSERT_TRUE(medium_write_raw(*disk, (dir / "short.img").string()));
  const std::vector<std::uint8_t> written = kvtest::read_file(dir / "short.img");
  ASSERT_EQ(written.size(), 27648u);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), written.end() - 512));
}

TEST(RawRendition, ARecordedFloppyWithAFileIsAcceptedByFsckAndMtools) {
  for (const char* tool : {"fsck.fat", "mdir", "mtype"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  kvtest::TempDir dir;
  SessionPools pools;
  PooledMedium* pooled = recorded_144(pools);
  const std::vector<std::uint8_t> notes = kvtest::random_bytes(1300, 7);
  lay_file(*pooled, "NOTES   TXT", notes);
  // Committed so that the laid-out file is part of what write_raw renders.
  ASSERT_TRUE(medium_commit(pooled->medium));

  const std::string path = (dir / "floppy.img").string();
  const RawReport report = *medium_write_raw(*pooled, path);
  EXPECT_EQ(report.path, path);
  EXPECT_EQ(report.artifact_bytes, 1474560u);
  std::vector<std::uint8_t> content(1474560);
  ASSERT_TRUE(content_read_at(pooled->medium, 0, content));
  // The artifact must match the committed content byte for byte.
  EXPECT_EQ(kvtest::read_file(path), content);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // -n makes fsck.fat check without repairing, so a zero status means the volume was already
  // consistent.
  EXPECT_EQ(kvtest::run("fsck.fat -n " + kvtest::shell_quote(path) + " >/dev/null").status, 0);
  const std::string listing = kvtest::run_ok("mdir -i " + kvtest::shell_quote(path) + " ::");
  // mdir shows the 8.3 name with blank padding and the size taken from the directory entry.
  EXPECT_NE(listing.find("NOTES    TXT      1300"), std::string::npos) << listing;
  const kvtest::CommandResult typed = kvtest::run("mtype -i " + kvtest::shell_quote(path) + " ::NOTES.TXT");
  EXPECT_EQ(typed.status, 0);
  // mtype reads the file by following the FAT chain, so matching bytes confirm the chain and
  // cluster placement.
  EXPECT_EQ(std::vector<std::uint8_t>(typed.out.begin(), typed.out.end()), notes);

  // A second rendition to the same path is refused and leaves the first as it was.
  const Result<RawReport> again = medium_write_raw(*pooled, path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, "cannot write '" + path +
                                      "': something is already there, and a destination this library did not create "
                                      "is never overwritten");
  EXPECT_EQ(again.error().category, ErrorCategory::Io);
  EXPECT_EQ(kvtest::read_file(path), content);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(RawRendition, RendersCommittedStateAndCountsWhatIsLeftBehind) {
  kvtest::TempDir dir;
  SessionPools pools;
  PooledMedium* pooled = recorded_144(pools, 1);  // one extent: further writes spill
  // Takes a snapshot of the committed bytes before any of the uncommitted writes that follow.
  const std::vector<std::uint8_t> committed = [&] {
    std::vector<std::uint8_t> bytes(1474560);
    EXPECT_TRUE(content_read_at(pooled->medium, 0, bytes));
    return bytes;
  }();
  const std::vector<std::uint8_t> fill(512, 0xA5);
  ASSERT_TRUE(medium_write_sector(*pooled, 10, 0, 1, fill));
  ASSERT_TRUE(medium_write_sector(*pooled, 40, 1, 5, fill));
  ASSERT_TRUE(medium_write_sector(*pooled, 40, 1, 6, fill));  // the same extent again
  // Cylinder 10, the pair at cylinder 40 and the last sector at cylinder 79 make three extents.
  ASSERT_TRUE(medium_write_sector(*pooled, 79, 1, 18, fill));
  EXPECT_TRUE(std::get<AuthoredMedium>(pooled->medium).cache->has_spill());

  const RawReport report = *medium_write_raw(*pooled, (dir / "a.img").string());
  EXPECT_EQ(report.uncommitted_extents, 3u);
  // The artifact equals the snapshot, so none of the 0xA5 fill written since reached it.
  EXPECT_EQ(kvtest::read_file(dir / "a.img"), committed);
  EXPECT_EQ(medium_describe_raw(*pooled)->uncommitted_extents, 3u);
  // Neither verb changed the medium: the buffered sector still reads.
  std::vector<std::uint8_t> sector(512);
  ASSERT_TRUE(medium_read_sector(*pooled, 40, 1, 5, sector));
  EXPECT_EQ(sector, fill);

  // Rolling back discards the spilled extents, so the count returns to 0.
  ASSERT_TRUE(medium_rollback(pooled->medium));
  EXPECT_EQ(medium_describe_raw(*pooled)->uncommitted_extents, 0u);
}

// A device whose reads fail wherever they touch one byte, naming the span asked for.
class FailingDevice final : public Device {
 public:
  FailingDevice(std::uint64_t len, std::uint64_t bad) : len_(len), bad_(bad) {}
  std::uint64_t len() const override { return len_; }
  // Any read whose span covers byte bad_ fails, and the error names the offset and length asked
  // for. All other reads fill the buffer with 0x11, which lets the happy path check every byte.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset <= bad_ && bad_ < offset + buffer.size())
      return fail_io(ErrorCategory::Io, format_text("unreadable at {} length {}", offset, buffer.size()));
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0x11});
    return {};
  }
  // Writes always fail, so a rendition may read this device but never write to it.
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return fail_io(ErrorCategory::Io, "no"); }
  Status flush() override { return {}; }

 private:
  std::uint64_t len_, bad_;
};

// Builds a plan directly, without planning from a medium. The sector product is taken in 64 bits
// so that the cylinder, head and sector values cannot overflow 32 bits.
RawPlan plan_of(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors, std::uint64_t bytes) {
  RawPlan plan;
  plan.coordinates = {cylinders, heads, sectors, bytes};
  plan.sectors = std::uint64_t{cylinders} * heads * sectors;
  plan.artifact_bytes = plan.sectors * bytes;
  return plan;
}

TEST(RawRendition, RefusalsLeaveNothingBehind) {
  kvtest::TempDir dir;
  // 160 × 2 × 18 = 5760 sectors, and at 512 bytes each that is 2949120 bytes.
  const RawPlan plan = plan_of(160, 2, 18, 512);  // 2.8 MiB, so a piece holds many sectors
  // A sector that cannot be read in the middle of a piece answers as that sector's own read.
  FailingDevice failing(plan.artifact_bytes, 2'000'000);
  const std::string dest = (dir / "bad.img").string();
  const Status bad = render_raw(dest, plan, failing);
  ASSERT_FALSE(bad);
  // Byte 2,000,000 falls in sector 3906, since 3906 × 512 = 1999872, and the error names exactly
  // that sector's span.
  EXPECT_EQ(bad.error().reason, "unreadable at 1999872 length 512");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // Something already there is never overwritten.
  const fs::path kept = dir / "kept.img";
  kvtest::write_file(kept, {'k', 'e', 'e', 'p'});
  // bad_ is the largest 64-bit value, beyond any span this plan reads, so every read succeeds.
  FailingDevice fine(plan.artifact_bytes, ~std::uint64_t{0});
  const Status exists = render_raw(kept.string(), plan, fine);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().reason, "cannot write '" + kept.string() +
                                       "': something is already there, and a destination this library did not create "
                                       "is never overwritten");
  EXPECT_EQ(kvtest::read_file(kept), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));

  // Nor is one that appears while the artifact is written: the move refuses, and the written
  // artifact goes.
  const fs::path raced = dir / "raced.img";
  // The hook receives the temporary path once the artifact is fully written and before it is moved
  // into place. Creating the destination at that moment makes the move find something already
  // there.
  const Status lost = detail::render_raw(raced.string(), plan, fine, [&](const std::string& temp) {
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(fs::file_size(temp), plan.artifact_bytes);
    kvtest::write_file(raced, {'m', 'i', 'n', 'e'});
  });
  ASSERT_FALSE(lost);
  // Only the prefix is checked, because the text after ': ' is not fixed by this test.
  EXPECT_EQ(lost.error().reason.rfind("cannot put the written artifact in place at '" + raced.string() + "': ", 0), 0u);
  EXPECT_EQ(kvtest::read_file(raced), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // A directory that is not there: the temporary file cannot be made, and nothing is.
  const Status nowhere = render_raw((dir / "missing" / "x.img").string(), plan, fine);
  ASSERT_FALSE(nowhere);
  // The temporary file is a hidden ".x.img.part-" name in the destination's own directory. A
  // missing directory therefore fails at creation, before anything is written.
  EXPECT_EQ(nowhere.error().reason.rfind("cannot create '" + (dir / "missing").string() + "/.x.img.part-", 0), 0u)
      << nowhere.error().reason;

  // The happy path of the same plan, for contrast: every byte the device holds, in order.
  const Status ok = render_raw((dir / "good.img").string(), plan, fine);
  ASSERT_TRUE(ok);
  const std::vector<std::uint8_t> good = kvtest::read_file(dir / "good.img");
  EXPECT_EQ(good.size(), plan.artifact_bytes);
  // Every byte is 0x11, so the whole device was read and no region was skipped or zero-filled.
  EXPECT_EQ(std::count(good.begin(), good.end(), 0x11), static_cast<std::ptrdiff_t>(good.size()));
}

}  // namespace
