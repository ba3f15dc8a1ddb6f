// ImageDisk artifacts made by dsktrans read as the raw floppies they came from, and the FAT
// volume on them lists and reads as mtools says; floptool's own ImageDisk reader agrees with
// ours on artifacts built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/format_text.hpp"
#include "filesystem/fat_catalog.hpp"
#include "image/imd_adapter.hpp"
#include "image/imd_image.hpp"
#include "image/recognition.hpp"
#include "imd_test_image.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::TempDir;

// Quotes a path for the shell commands built below.
std::string q(const std::filesystem::path& p) { return kvtest::shell_quote(p.string()); }

// Reads the whole file into a memory host and opens it as a declared ImageDisk. On failure it
// records a non-fatal failure and returns nullptr, so callers must ASSERT on the result. The
// streamed message is evaluated only when the expectation fails, so error() is never asked of a
// success.
std::unique_ptr<DiskImage> open_imd(const std::filesystem::path& path) {
  auto host = std::make_unique<kvtest::MemoryHost>(kvtest::read_file(path));
  Result<OpenedImage> opened = open_image_with(imd_adapter(), std::move(host), path.string(), "'" + path.string() + "'");
  EXPECT_TRUE(opened) << display_error(opened.error());
  return opened ? std::move(opened->image) : nullptr;
}

// Reads the whole image in one call from offset 0. An unrecovered sector anywhere would make this
// read fail.
std::vector<std::uint8_t> content_of(DiskImage& image) {
  std::vector<std::uint8_t> out(image.len());
  Result<void> read = image.read_at(0, out);
  EXPECT_TRUE(read) << display_error(read.error());
  return out;
}

// Pairs the size name given to the formatting tool with the geometry the ImageDisk reader must
// report for the converted artifact.
struct Floppy {
  const char* format;  // mformat's -f
  DiskDescriptor geometry;
};

TEST(ImdOracle, DsktransArtifactsReadAsTheirFloppyAndItsFatVolume) {
  // A missing tool skips the whole test; it does not fail it.
  for (const char* tool : {"dsktrans", "mformat", "mcopy", "mdir", "mtype"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  // 512 × 40 × 2 × 9 = 368640 bytes for the smaller floppy, and 512 × 80 × 2 × 18 = 1474560 bytes
  // for the larger.
  for (const Floppy& floppy : {Floppy{"360", {512, 40, 2, 9}}, Floppy{"1440", {512, 80, 2, 18}}}) {
    SCOPED_TRACE(floppy.format);
    TempDir dir;
    const std::filesystem::path raw = dir / "fd.img";
    kvtest::run_ok(format_text("mformat -C -i {} -f {} -v FLOPPY ::", q(raw), floppy.format));
    kvtest::write_file(dir / "big.bin", kvtest::random_bytes(100000, 4));
    kvtest::write_file(dir / "small.txt", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    kvtest::run_ok("mmd -i " + q(raw) + " ::SUB");
    kvtest::run_ok("mcopy -i " + q(raw) + " " + q(dir / "big.bin") + " ::SUB/BIG.BIN");
    kvtest::run_ok("mcopy -i " + q(raw) + " " + q(dir / "small.txt") + " ::SMALL.TXT");
    // Converts the populated raw floppy to ImageDisk and discards the tool's output.
    kvtest::run_ok("dsktrans -otype imd " + q(raw) + " " + q(dir / "fd.imd") + " >/dev/null 2>&1");

    std::unique_ptr<DiskImage> image = open_imd(dir / "fd.imd");
    ASSERT_TRUE(image);
    // The decoded content must equal the raw floppy byte for byte.
    EXPECT_EQ(content_of(*image), kvtest::read_file(raw));
    EXPECT_EQ(image->geometry(), floppy.geometry);

    // Ownership moves into a shared Device for the FAT reader, so `image` is empty from here on.
    std::shared_ptr<Device> device(std::move(image));
    Result<std::unique_ptr<FatCatalog>> volume = fat_recognize_volume(device, 0);
    ASSERT_TRUE(volume) << display_error(volume.error());
    EXPECT_EQ((*volume)->kind(), "FAT12");
    Result<std::vector<Entry>> root = (*volume)->entries("/");
    ASSERT_TRUE(root);
    std::vector<std::string> names;
    for (const Entry& e : *root) names.push_back(e.name);
    // Sorting the names removes any dependence on the directory order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SMALL.TXT", "SUB"}));
    for (const char* path : {"SUB/BIG.BIN", "SMALL.TXT"}) {
      // The expected bytes come from the tool reading the raw floppy, not from the files written
      // earlier.
      const std::string expected = kvtest::run_ok("mtype -i " + q(raw) + " ::" + path);
      Result<std::vector<std::uint8_t>> read = (*volume)->read_file(path);
      ASSERT_TRUE(read) << display_error(read.error());
      EXPECT_EQ(std::string(read->begin(), read->end()), expected) << path;
    }
    Result<std::optional<VolumeLabel>> label = (*volume)->label();
    ASSERT_TRUE(label && *label);
    EXPECT_EQ((*label)->name, std::optional<std::string>("FLOPPY"));
  }
}

// A 360 KB recording with every mark, interleaved ids, shuffled tracks, cylinder and head maps,
// and a few sectors never recovered.
std::vector<std::uint8_t> built_360k(std::vector<std::uint8_t>& content) {
  // 368640 bytes is 720 sectors of 512.
  content = kvtest::random_bytes(368640, 8);
  // Every sixth sector becomes uniformly 0xE5.
  for (std::size_t s = 0; s < 720; s += 6) std::fill_n(content.begin() + s * 512, 512, 0xE5);
  const std::array<std::uint8_t, 9> interleave = {1, 6, 2, 7, 3, 8, 4, 9, 5};
  std::vector<kvtest::ImdTrackSpec> tracks;
  for (int c = 0; c < 40; ++c)
    for (int h = 0; h < 2; ++h) {
      kvtest::ImdTrackSpec t;
      t.cylinder = static_cast<std::uint8_t>(c);
      t.head = static_cast<std::uint8_t>(h);
      t.cylinder_map = c % 2 == 0;
      t.head_map = c % 4 == 0;
      for (std::uint8_t id : interleave) {
        // Sectors are numbered cylinder-major, then head, then id. For example, cylinder 1, head
        // 1, id 6 gives (2 + 1) × 9 + 5 = 32.
        const std::size_t lba = (c * 2 + h) * 9 + id - 1;
        // Sectors 50, 147, 244, 341, 438, 535 and 632 are stored as never recovered, which is
        // where the seven holes checked below come from. Their expected content is zeroed to match
        // what the other reader writes there.
        if (lba % 97 == 50) {
          t.sectors.push_back(kvtest::ImdSectorSpec{id, 0, {}, 0});
          std::fill_n(content.begin() + lba * 512, 512, 0);
          continue;
        }
        std::vector<std::uint8_t> bytes(content.begin() + lba * 512, content.begin() + (lba + 1) * 512);
        // The remainder of the sector number modulo 4 picks how each recovered sector is stored,
        // which spreads the record variants over the disk.
        t.sectors.push_back(kvtest::stored_sector(id, bytes, static_cast<int>(lba % 4)));
      }
      tracks.push_back(std::move(t));
    }
  // The tracks are shuffled with a fixed seed, so the readers must order them by the coordinates
  // the records state.
  std::mt19937_64 rng(8);
  std::shuffle(tracks.begin(), tracks.end(), rng);
  return kvtest::build_imd("IMD 1.18: built by a test\r\n", tracks);
}

TEST(ImdOracle, FloptoolReadsOurArtifactsAsWeDo) {
  if (!kvtest::have_tool("floptool")) GTEST_SKIP() << "floptool is not installed";
  TempDir dir;
  std::vector<std::uint8_t> content;
  kvtest::write_file(dir / "built.imd", built_360k(content));
  // The other reader converts the artifact built here into a raw image for comparison.
  kvtest::run_ok("floptool flopconvert imd pc " + q(dir / "built.imd") + " " + q(dir / "built.img") + " >/dev/null");

  std::unique_ptr<DiskImage> image = open_imd(dir / "built.imd");
  ASSERT_TRUE(image);
  auto* imd = dynamic_cast<ImdImage*>(image.get());
  ASSERT_NE(imd, nullptr);
  // floptool writes zeros where a sector was never recovered; our content holds zeros there too,
  // and serves them to nobody.
  std::vector<std::uint8_t> ours(imd->len());
  // The fill device serves the holes as zeros where the image would refuse them, so the whole
  // content can be compared in one read.
  ASSERT_TRUE(imd->fill_device().read_at(0, ours));
  EXPECT_EQ(ours, content);
  EXPECT_EQ(kvtest::read_file(dir / "built.img"), ours);
  EXPECT_EQ(imd->extent().holes.size(), 7u);
  // For each half-open hole, its first byte is refused while the byte just before it and the byte
  // at its end both read.
  for (const ImdHole& hole : imd->extent().holes) {
    std::vector<std::uint8_t> one(1);
    EXPECT_FALSE(image->read_at(hole.start, one));
    EXPECT_TRUE(image->read_at(hole.start - 1, one));
    EXPECT_TRUE(image->read_at(hole.end, one));
  }

  // And a dsktrans artifact, read by both.
  if (!kvtest::have_tool("dsktrans")) return;
  kvtest::write_file(dir / "plain.img", kvtest::random_bytes(368640, 9));
  kvtest::run_ok("dsktrans -itype raw -format ibm360 -otype imd " + q(dir / "plain.img") + " " + q(dir / "plain.imd") +
                 " >/dev/null 2>&1");
  kvtest::run_ok("floptool flopconvert imd pc " + q(dir / "plain.imd") + " " + q(dir / "plain-back.img") + " >/dev/null");
  std::unique_ptr<DiskImage> plain = open_imd(dir / "plain.imd");
  ASSERT_TRUE(plain);
  EXPECT_EQ(content_of(*plain), kvtest::read_file(dir / "plain-back.img"));
  EXPECT_EQ(content_of(*plain), kvtest::read_file(dir / "plain.img"));
}

}  // namespace
