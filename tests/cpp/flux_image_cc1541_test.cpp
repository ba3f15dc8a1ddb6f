// A disk cc1541 made, carried into an artifact from its g64's track bits and opened as a flux
// image: the d64 written equals cc1541's byte for byte, every g64 slot cc1541's track bits up to
// rotation at the same speed zone, and the p64 written reads back through the P64 reader and the
// 1541 layers into all 683 blocks and every file. Every description is its write's report.
#include <gtest/gtest.h>

#include "c1541_test_support.hpp"
#include "filesystem/cbmdos.hpp"
#include "flux/c1541/sectors.hpp"
#include "flux/containers/p64_medium.hpp"
#include "flux/ladder/flux_ladder.hpp"
#include "flux/ladder/materialize_bitstream.hpp"
#include "flux/physical/artifact_writer.hpp"
#include "flux/profile/drive_profile.hpp"
#include "flux/rendition/flux_image.hpp"
#include "g64_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::refusal_text;
using Bytes = std::vector<std::uint8_t>;

// One cache bound of 1,048,576 bytes is passed to every open, write and layer below, so each reads
// within the same limit.
constexpr std::uint64_t kCache = 1 << 20;

// Climbs written P64 bytes back up the layers: the P64 reader, then a bitstream clocked through
// the C1541 read channel, then a bytestream and sector recognition. Each step that refuses records
// a failure with its refusal text and returns null, so the caller's ASSERT_TRUE on the result
// stops the test there.
std::shared_ptr<const C1541Sectors> sectors_of_p64(const Bytes& file) {
  kvtest::BytesProbe probe(file);
  auto reading = read_p64(probe, "'disk.p64'", kCache);
  EXPECT_TRUE(reading) << refusal_text(reading);
  if (!reading) return nullptr;
  auto bitstream = materialize_bitstream(*reading->medium, kProfileC1541, kProfileC1541.read_channel, kCache);
  EXPECT_TRUE(bitstream) << refusal_text(bitstream);
  if (!bitstream) return nullptr;
  auto bytestream = materialize_bytestream_by_profile(**bitstream, kCache);
  EXPECT_TRUE(bytestream) << refusal_text(bytestream);
  if (!bytestream) return nullptr;
  auto recognized = recognize_sectors_by_profile(**bytestream, kCache);
  EXPECT_TRUE(recognized) << refusal_text(recognized);
  if (!recognized) return nullptr;
  // The caller needs C1541 sectors for read_sector and cbmdos_open, so recognition is narrowed to
  // that family here.
  return expect_c1541_sectors(std::move(*recognized));
}

TEST(FluxImageFromCc1541, EveryRenditionCarriesTheDisk) {
  // The test depends on the external cc1541 tool and is skipped, not failed, where it is absent.
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  kvtest::TempDir dir;
  // These d64 bytes are the reference that every rendition is later compared against; the cc1541
  // call below converts the disk.d64 that make_d64 left in dir.
  const Bytes d64 = kvtest::make_d64(dir.path(), "FLUX IMAGE", "ab 2a", kvtest::sample_files());
  kvtest::run_ok("cc1541 -q -g " + kvtest::shell_quote((dir / "theirs.g64").string()) + " " +
                 kvtest::shell_quote((dir / "disk.d64").string()) + " >/dev/null");
  const kvtest::ParsedG64 theirs = kvtest::parse_g64(kvtest::read_file(dir / "theirs.g64"));
  const std::string artifact = (dir / "disk.kolvatine").string();
  // The artifact is built from the track bits of cc1541's g64, not from the d64, so every
  // rendition below has to be derived from those bits.
  ASSERT_TRUE(write_physical_disk_artifact(kvtest::image_of_g64(theirs), artifact));

  auto open = open_flux_image(artifact, kCache);
  ASSERT_TRUE(open) << refusal_text(open);
  // A 1541 disk from cc1541 comes back as one surface, numbered 0, holding 35 orbits.
  const ImageSummary summary = summarize_image(open->image);
  EXPECT_EQ(summary.form_factor, "5.25-inch");
  EXPECT_EQ(summary.orbits.size(), 35u);
  EXPECT_EQ(summary.surfaces, (std::vector<std::uint64_t>{0}));

  // The same renditions are written twice, once under a.* and once under b.*, so the loop at the
  // end can check that writing is repeatable.
  for (const char* round : {"a", "b"}) {
    // d64: cc1541's bytes.
    const std::string d64_path = (dir / (std::string(round) + ".d64")).string();
    const auto d64_written = write_d64_file(open->image, d64_path);
    ASSERT_TRUE(d64_written) << refusal_text(d64_written);
    EXPECT_EQ(kvtest::read_file(d64_path), d64);
    auto d64_described = describe_d64(open->image);
    ASSERT_TRUE(d64_described);
    // A description computed without writing carries no path; it is given the written path so that
    // every other field must match the write's report.
    EXPECT_FALSE(d64_described->path);
    d64_described->path = d64_path;
    EXPECT_EQ(*d64_described, *d64_written);

    // g64: cc1541's track bits up to rotation, at cc1541's zones.
    const std::string g64_path = (dir / (std::string(round) + ".g64")).string();
    const auto g64_written = write_g64_file(open->image, g64_path);
    ASSERT_TRUE(g64_written) << refusal_text(g64_written);
    const kvtest::ParsedG64 ours = kvtest::parse_g64(kvtest::read_file(g64_path));
    // Walks all 84 slots. A slot counts as carried only where cc1541's g64 has bits for it, and
    // only a carried slot may get a nonzero offset in our file.
    for (std::uint64_t slot = 0; slot < 84; ++slot) {
      const bool carried = slot < theirs.slots && !theirs.bits[slot].empty();
      EXPECT_EQ(ours.offsets[slot] != 0, carried) << slot;
      if (!carried) continue;
      EXPECT_EQ(ours.zones[slot], theirs.zones[slot]) << slot;
      // Track bits are compared up to rotation because the written track may start at a different
      // point of the same circular bit sequence.
      EXPECT_TRUE(kvtest::same_up_to_rotation(ours.bits[slot], theirs.bits[slot])) << slot;
    }
    auto g64_described = describe_g64(open->image);
    ASSERT_TRUE(g64_described);
    g64_described->path = g64_path;
    EXPECT_EQ(*g64_described, *g64_written);

    // p64: every block and every file through the P64 reader and the 1541 layers.
    const std::string p64_path = (dir / (std::string(round) + ".p64")).string();
    const auto p64_written = write_p64_file(open->image, p64_path);
    ASSERT_TRUE(p64_written) << refusal_text(p64_written);
    auto p64_described = describe_p64(open->image);
    ASSERT_TRUE(p64_described);
    // Fields are compared one by one here rather than as a whole, because the evidence of the two
    // differs.
    EXPECT_EQ(p64_described->half_tracks, p64_written->half_tracks);
    EXPECT_EQ(p64_described->declared_loss, p64_written->declared_loss);
    ASSERT_EQ(p64_written->evidence.size(), 6u);
    // The write reports six evidence entries; the description must equal the first five of them.
    EXPECT_EQ(p64_described->evidence,
              std::vector<std::string>(p64_written->evidence.begin(), p64_written->evidence.begin() + 5));
    std::vector<std::string> codes;
    // The declared loss codes are checked in the order the write reports them.
    for (const DeclaredLoss& loss : p64_written->declared_loss) codes.push_back(loss.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"derivation", "located-origin", "location-provenance", "measured-radius",
                                               "points-not-coherent", "reduction-policy", "write-geometry"}));

    // Sectors are read from the file's bytes, not from the open image, so the P64 writer and
    // reader are tested together.
    const auto sectors = sectors_of_p64(kvtest::read_file(p64_path));
    ASSERT_TRUE(sectors);
    for (std::uint32_t track = 1; track <= 35; ++track) {
      // The sector count varies by track; the blocks summed over tracks 1 to 35 are the 683 the
      // disk holds.
      for (std::uint32_t sector = 0; sector < kvtest::d64_sectors(track); ++sector) {
        const auto read = sectors->read_sector(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(sector));
        ASSERT_TRUE(read) << track << "/" << sector << ": " << refusal_text(read);
        const auto at = d64.begin() + static_cast<std::ptrdiff_t>(kvtest::d64_offset(track, sector));
        // Each block read from the P64 must equal cc1541's d64 bytes at that track and sector's
        // offset.
        ASSERT_TRUE(std::equal(read->begin(), read->end(), at)) << track << "/" << sector;
      }
    }
    auto catalog = cbmdos_open(sectors);
    ASSERT_TRUE(catalog) << refusal_text(catalog);
    const auto entries = (*catalog)->entries("");
    ASSERT_TRUE(entries);
    const std::vector<kvtest::D64File> files = kvtest::sample_files();
    ASSERT_EQ(entries->size(), files.size());
    // Directory entries are matched to sample_files by position, so their order must be the order
    // the files were written in.
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto read = (*catalog)->read_file((*entries)[i].name);
      ASSERT_TRUE(read) << refusal_text(read);
      EXPECT_EQ(*read, files[i].contents) << files[i].name;
    }
  }
  // Written twice, every rendition is the same bytes.
  for (const char* extension : {".d64", ".g64", ".p64"}) {
    // Each format's a and b files must be byte for byte the same.
    EXPECT_EQ(kvtest::read_file(dir / (std::string("a") + extension)),
              kvtest::read_file(dir / (std::string("b") + extension)))
        << extension;
  }
}

}  // namespace
