// MAME floppy images written by floptool from PC floppy images: read against the profile of
// the drive each was made for, clocked by the test's whole-cell clock, framed and recognized,
// every sector and the composed extent equal the source image, and a FAT volume mtools wrote
// lists and reads as mdir and mtype say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "filesystem/fat_catalog.hpp"
#include "flux/containers/mfi_reader.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux_test_pipeline.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

// One floppy to convert: `name` also becomes the test's name suffix, `profile` names the test
// profile it is read against, and the image holds cylinders × heads × sectors sectors of 512 bytes
// each.
struct Disk {
  std::string name;
  std::string profile;
  std::uint32_t cylinders, heads, sectors;
};

// What the container read returns, plus the sectors framed from the locations the sink kept; a
// default-built Read leaves `sectors` null.
struct Read {
  FluxContainerRead read;
  std::shared_ptr<const IbmSectors> sectors;
};

// Reads the MFI through a sink that keeps every location, then frames those locations into IBM
// sectors with the whole-cell clock of the disk's profile.
Read read_through(const std::filesystem::path& mfi, const Disk& d) {
  const FluxContainerProfile profile = kvtest::test_profile(d.profile);
  kvtest::KeepingSink sink(profile.cycles_per_rotation);
  auto got = read_mfi(kvtest::read_file(mfi), "'" + mfi.filename().string() + "'", profile, sink);
  EXPECT_TRUE(got) << (got ? "" : display_error(got.error()));
  // On failure an empty Read comes back, so the caller's ASSERT_TRUE(r.sectors) ends the test
  // instead of framing nothing.
  if (!got) return {};
  // Every track of the file must reach the sink, one location per cylinder and head.
  EXPECT_EQ(sink.locations.size(), std::size_t{d.cylinders} * d.heads);
  // Integer division keeps only whole reference-clock cycles per cell, so the framing clock is a
  // whole number of cycles.
  const std::uint64_t cell = profile.reference_clock_hz / profile.first_zone_rate->numerator;
  return {*got, kvtest::sectors_of(sink.locations, d.profile, cell, profile.cycles_per_rotation)};
}

class MfiFloptoolTest : public ::testing::TestWithParam<Disk> {};

TEST_P(MfiFloptoolTest, EverySectorReadsEqualToTheSourceImage) {
  if (!kvtest::have_tool("floptool")) GTEST_SKIP() << "floptool is not installed";
  const Disk& d = GetParam();
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> image = kvtest::tagged_floppy(d.cylinders, d.heads, d.sectors);
  kvtest::write_file(dir / "src.img", image);
  // floptool's "pc" reader turns the flat sector image into an MFI; its own output is discarded so
  // run_ok returns only on success.
  run_ok("floptool flopconvert pc mfi " + shell_quote((dir / "src.img").string()) + " " +
         shell_quote((dir / "d.mfi").string()) + " >/dev/null");
  const Read r = read_through(dir / "d.mfi", d);
  ASSERT_TRUE(r.sectors);
  // floptool lays the 3.5-inch and 720 KB tracks on a grid of whole cycles; the 1.2 MB track
  // (166,666 2/3 cells at 360 RPM) takes a unit here and there, which projects below a cycle.
  // Python's zlib counts those transitions independently.
  const std::string projected = run_ok(
      "python3 -c 'import struct,sys,zlib\n"
      "d=open(sys.argv[1],\"rb\").read();c,h=struct.unpack(\"<II\",d[16:24]);n=0\n"
      "for i in range(c*h):\n"
      " o,z,u,_=struct.unpack(\"<4I\",d[32+16*i:48+16*i]);t=zlib.decompress(d[o:o+z]);p=0\n"
      " for (r,) in struct.iter_unpack(\"<I\",t):\n"
      "  p+=r&0xFFFFFFF;n+=p*int(sys.argv[2])%200000000!=0\n"
      "print(n)' " + shell_quote((dir / "d.mfi").string()) + " " +
      std::to_string(kvtest::test_profile(d.profile).cycles_per_rotation));
  // The python script sums each track's record distances, keeping the low 28 bits, into a running
  // angle p, where a revolution is 200000000 units. It counts every p for which p ×
  // cycles_per_rotation is not a multiple of 200000000. With 3200000 cycles, p = 125 gives
  // 400000000 (a whole cycle), while p = 126 does not. When that count is zero the reader must
  // declare no loss. Otherwise the count must be the one projected-angle loss it declares.
  if (std::stoull(projected) == 0) {
    EXPECT_TRUE(r.read.loss.empty());
  } else {
    EXPECT_EQ(d.name, "hd12");
    ASSERT_EQ(r.read.loss.size(), 1u);
    EXPECT_EQ(r.read.loss[0].code, "projected-angle");
    EXPECT_EQ(r.read.loss[0].count, std::stoull(projected));
  }
  // rfind at position 0 is a prefix test; all three disks have 2 heads, so the head count is
  // written out.
  EXPECT_EQ(r.read.statements[0].rfind("MAME floppy image: " + std::to_string(d.cylinders) + " cylinder(s) by 2 head(s)", 0), 0u);
  // The framed sectors themselves must declare no loss, beyond what the container read may already
  // have declared.
  EXPECT_TRUE(r.sectors->declared_loss().empty());
  // One claim per sector, with no duplicates or extras.
  EXPECT_EQ(r.sectors->claim_count(), std::uint64_t{d.cylinders} * d.heads * d.sectors);
  // `block` walks the flat image's order (cylinder, then head, then sectors 1..n), so block × 512
  // is that sector's offset; for hd144, cylinder 1 head 0 sector 1 is block 36, at byte 18432.
  std::uint64_t block = 0;
  for (std::uint32_t c = 0; c < d.cylinders; ++c)
    for (std::uint32_t h = 0; h < d.heads; ++h)
      for (std::uint32_t s = 1; s <= d.sectors; ++s, ++block) {
        auto got = ibm_read_sector(*r.sectors, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(h),
                                   static_cast<std::uint8_t>(s));
        ASSERT_TRUE(got) << c << "/" << h << "/" << s << " " << display_error(got.error());
        ASSERT_EQ(0, std::memcmp(got->data(), image.data() + block * 512, 512)) << c << "/" << h << "/" << s;
      }
  // Besides each sector on its own, the extent composed from all of them must have the disk's
  // shape and read back as the whole source image.
  auto extent = ibm_geometry_result(r.sectors);
  ASSERT_TRUE(extent);
  EXPECT_EQ((*extent)->geometry(), (IbmGeometry{d.cylinders, d.heads, d.sectors, 1, 512}));
  std::vector<std::uint8_t> all((*extent)->len());
  ASSERT_TRUE((*extent)->read_at(0, all));
  EXPECT_TRUE(all == image);
}

// The third entities run names hd144, hd12 and dd720; the names become the test-name suffixes, and
// hd12 is the one the projection branch above allows to lose angles.
INSTANTIATE_TEST_SUITE_P(Floppies, MfiFloptoolTest,
                         ::testing::Values(Disk{"hd144", "pc-3.5-hd", 80, 2, 18}, Disk{"hd12", "pc-5.25-hd", 80, 2, 15},
                                           Disk{"dd720", "heath-h17-4-soft", 80, 2, 9}),
                         [](const auto& info) { return info.param.name; });

TEST(MfiFloptoolFatTest, AFatVolumeListsAndReadsAsMtoolsSays) {
  // The test is skipped when any of the listed tools is missing.
  for (const char* tool : {"floptool", "mformat", "mcopy", "mdir", "mtype"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  kvtest::TempDir dir;
  const std::string img = shell_quote((dir / "fd.img").string());
  // A 200000-byte random file spans many clusters inside a subdirectory, and a short text sits in
  // the root.
  kvtest::write_file(dir / "big.bin", kvtest::random_bytes(200000, 7));
  kvtest::write_file(dir / "note.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  // mtools creates (-C) a 1440 KB volume labelled FLUXVOL in the image file.
  run_ok("mformat -C -i " + img + " -f 1440 -v FLUXVOL ::");
  run_ok("mmd -i " + img + " ::SUB");
  run_ok("mcopy -i " + img + " " + shell_quote((dir / "big.bin").string()) + " ::SUB/BIG.BIN");
  run_ok("mcopy -i " + img + " " + shell_quote((dir / "note.txt").string()) + " ::NOTE.TXT");
  run_ok("floptool flopconvert pc mfi " + img + " " + shell_quote((dir / "fd.mfi").string()) + " >/dev/null");
  // The MFI is read as a 3.5-inch high-density disk of 80 × 2 × 18.
  const Read r = read_through(dir / "fd.mfi", {"fat", "pc-3.5-hd", 80, 2, 18});
  ASSERT_TRUE(r.sectors);
  auto extent = ibm_geometry_result(r.sectors);
  ASSERT_TRUE(extent);
  // The flux-composed extent must equal the mtools image byte for byte before the FAT layer is
  // judged on it.
  EXPECT_TRUE(kvtest::read_file(dir / "fd.img") == [&] {
    std::vector<std::uint8_t> all((*extent)->len());
    EXPECT_TRUE((*extent)->read_at(0, all));
    return all;
  }());
  auto catalog = fat_recognize_volume(*extent, 0);
  ASSERT_TRUE(catalog) << display_error(catalog.error());
  // mdir -b lists full paths, one a line.
  std::set<std::string> expected, listed;
  std::istringstream lines(run_ok("mdir -i " + img + " -/ -b ::"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.insert(line);
  // Depth-first walk of the catalog with an explicit stack of paths, starting at "/" and pushing
  // each subdirectory found.
  std::vector<std::string> pending = {"/"};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    auto entries = (*catalog)->entries(path);
    ASSERT_TRUE(entries) << path;
    for (const Entry& e : *entries) {
      // Dot entries are skipped so the walk neither loops back into a directory nor lists them.
      if (e.name == "." || e.name == "..") continue;
      // Paths are built the way mdir -b prints them. Root entries become "::/NAME". Entries under
      // "/SUB" become "::/SUB/NAME", and directories get a trailing "/", as in "::/SUB/".
      const std::string full = (path == "/" ? "::/" : "::" + path + "/") + e.name;
      listed.insert(e.kind == EntryKind::Directory ? full + "/" : full);
      if (e.kind == EntryKind::Directory) pending.push_back((path == "/" ? "/" : path + "/") + e.name);
    }
  }
  // Both sides are sets, so listing order does not matter, while a missing or extra path fails.
  EXPECT_EQ(listed, expected);
  for (const char* file : {"SUB/BIG.BIN", "NOTE.TXT"}) {
    // Catalog paths here have no leading slash, and each file's bytes are compared with what mtype
    // prints for it.
    auto got = (*catalog)->read_file(file);
    ASSERT_TRUE(got) << file;
    const std::string want = run_ok("mtype -i " + img + " ::" + file);
    EXPECT_TRUE(*got == std::vector<std::uint8_t>(want.begin(), want.end())) << file;
  }
}

}  // namespace
