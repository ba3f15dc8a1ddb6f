// HxC MFM containers written by floptool: a 720 KB PC image read under the Heath
// double-sided double-density profile reads back sector for sector; a 1.44 MB one states a
// bit rate that profile's family does not record and is refused for it.
#include <gtest/gtest.h>

#include <cstring>

#include "flux/containers/hxc_mfm_reader.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux_test_pipeline.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

TEST(HxcMfmFloptoolTest, A720KImageReadsEqualUnderTheHeathDoubleDensityProfile) {
  // The test is skipped rather than failed when floptool is not installed, so a machine without it
  // still passes the suite.
  if (!kvtest::have_tool("floptool")) GTEST_SKIP() << "floptool is not installed";
  kvtest::TempDir dir;
  // The geometry IbmGeometry{80, 2, 9, 1, 512} checked below describes these 80 × 2 × 9 sectors of
  // 512 bytes, 737280 bytes in all; this exact buffer is what the final comparison expects back.
  const std::vector<std::uint8_t> image = kvtest::tagged_floppy(80, 2, 9);
  kvtest::write_file(dir / "src.img", image);
  run_ok("floptool flopconvert pc mfm " + shell_quote((dir / "src.img").string()) + " " +
         shell_quote((dir / "d.mfm").string()) + " >/dev/null");
  const FluxContainerProfile profile = kvtest::test_profile("heath-h17-4-soft");
  kvtest::KeepingSink sink(profile.cycles_per_rotation);
  auto got = read_hxc_mfm(kvtest::read_file(dir / "d.mfm"), "'d.mfm'", profile, sink);
  ASSERT_TRUE(got) << display_error(got.error());
  // Each track side yields one location: 80 tracks × 2 sides = 160.
  ASSERT_EQ(sink.locations.size(), 160u);
  EXPECT_EQ(got->statements[0].rfind("an HxC MFM container of 80 track(s) by 2 side(s), interface mode", 0), 0u);
  // The header RPM is reported as absent; the reader then takes the family's rotation instead of
  // refusing the file.
  EXPECT_EQ(got->statements[1].rfind("the container states no RPM", 0), 0u);
  // The 32 passed here matches the cell cycles that heath-h17-4-soft yields in the reader's own
  // profile table.
  const auto sectors = kvtest::sectors_of(sink.locations, "heath-h17-4-soft", 32, profile.cycles_per_rotation);
  // 80 × 2 × 9 = 1440 sector claims, with no declared loss, so every sector of the source came
  // through.
  EXPECT_EQ(sectors->claim_count(), 80u * 2 * 9);
  EXPECT_TRUE(sectors->declared_loss().empty());
  auto extent = ibm_geometry_result(sectors);
  ASSERT_TRUE(extent);
  EXPECT_EQ((*extent)->geometry(), (IbmGeometry{80, 2, 9, 1, 512}));
  std::vector<std::uint8_t> all((*extent)->len());
  ASSERT_TRUE((*extent)->read_at(0, all));
  // The whole extent compared byte for byte against the source image is the round-trip check.
  EXPECT_TRUE(all == image);
}

TEST(HxcMfmFloptoolTest, A144MImageIsRefusedByItsBitRate) {
  if (!kvtest::have_tool("floptool")) GTEST_SKIP() << "floptool is not installed";
  kvtest::TempDir dir;
  kvtest::write_file(dir / "src.img", kvtest::tagged_floppy(80, 2, 18));
  run_ok("floptool flopconvert pc mfm " + shell_quote((dir / "src.img").string()) + " " +
         shell_quote((dir / "hd.mfm").string()) + " >/dev/null");
  // 3200000 is the pc-3.5-hd circle: 200000 cells a revolution at 16 cycles a cell.
  kvtest::KeepingSink sink(3200000);
  auto got = read_hxc_mfm(kvtest::read_file(dir / "hd.mfm"), "'hd.mfm'", kvtest::test_profile("pc-3.5-hd"), sink);
  // floptool states 250 kbit/s for this image. The pc-3.5-hd family records 500 kbit/s, and 250 is
  // far outside the one-part-in-50 tolerance, so the whole read fails.
  ASSERT_FALSE(got);
  EXPECT_EQ(display_error(got.error()),
            "invalid hxc-mfm disk image: 'hd.mfm' states 250 kbit/s and the family 'pc-3.5-hd' records 500 kbit/s, a "
            "cell rate of 1000000 bit/s; the rate is fixed and a mismatch is refused rather than clocked at a rate "
            "nobody stated");
  // The bit-rate refusal comes before any track is handed to the sink.
  EXPECT_TRUE(sink.locations.empty());
}

}  // namespace
