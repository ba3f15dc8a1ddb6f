// Opening an artifact as a flux image under its claim, and what is written from the open image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/format_text.hpp"
#include "flux/physical/artifact_writer.hpp"
#include "flux/rendition/flux_image.hpp"
#include "io/claim.hpp"
#include "physical_image_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::alternating;
using kvtest::grid_radius;
using kvtest::image_of;
using kvtest::refusal_text;
namespace fs = std::filesystem;

// An artifact on disk holding two whole tracks of evenly spaced transitions.
std::string artifact_at(const kvtest::TempDir& dir, const std::string& name = "disk.kolvatine") {
  // Two orbits on side 0 at grid radii 0 and 2, which differ only in the second argument to
  // alternating.
  const auto image = image_of({{0, grid_radius(0), alternating(45886, 0, 5850)},
                               {0, grid_radius(2), alternating(45886, 7, 5850)}});
  const std::string path = (dir / name).string();
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(write_physical_disk_artifact(image, path));
  return path;
}

// The names are sorted so the comparison does not depend on the order in which the directory is
// listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FluxImage, OpensUnderAClaimThatKeepsWritersOut) {
  kvtest::TempDir dir;
  const std::string path = artifact_at(dir);
  {
    // The write claim lives only in this block; while it is held, opening the image is refused as
    // Locked.
    auto writer = open_claimed(path, true);
    ASSERT_TRUE(writer);
    const auto refused = open_flux_image(path, 1 << 20);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category, ErrorCategory::Locked);
  }
  // The smaller cache of 65,536 bytes makes the upper bound on resident bytes below easy to check.
  auto open = open_flux_image(path, 1 << 16);
  ASSERT_TRUE(open) << refusal_text(open);
  EXPECT_EQ(open->path, path);
  EXPECT_EQ(open->access, AccessMode::ReadOnly);
  EXPECT_EQ(open->image.orbits.size(), 2u);
  // Opening loads no points. Reading one orbit makes some bytes resident, but never more than the
  // cache bound.
  EXPECT_EQ(image_resident_bytes(open->image), 0u);
  ASSERT_TRUE(read_orbit_points(open->image, open->image.orbits[0]));
  EXPECT_GT(image_resident_bytes(open->image), 0u);
  EXPECT_LE(image_resident_bytes(open->image), 1u << 16);
  // While the image is open it holds a claim that refuses writers but lets readers in.
  const auto while_open = open_claimed(path, true);
  ASSERT_FALSE(while_open);
  EXPECT_EQ(while_open.error().category, ErrorCategory::Locked);
  EXPECT_TRUE(open_claimed(path, false));  // readers are welcome
  // Nor can another process open it for writing.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto other = open_claimed(path, true);
    // _exit skips atexit handlers and stream flushing, so the child ends without running the test
    // framework's shutdown.
    _exit(!other && other.error().category == ErrorCategory::Locked ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closing releases both the resident bytes and the claim, after which a writer can claim the
  // file.
  close_flux_image(*open);
  EXPECT_EQ(image_resident_bytes(open->image), 0u);
  EXPECT_TRUE(open_claimed(path, true));
}

TEST(FluxImage, FilesLargerThanAnyDiskAreRefusedBeforeTheyAreRead) {
  kvtest::TempDir dir;
  const std::string at_bound = (dir / "bound.kolvatine").string();
  const std::string past_bound = (dir / "past.kolvatine").string();
  // resize_file makes both files at full length without writing their contents. The first is
  // exactly at the bound and the second is one byte past it.
  std::ofstream(at_bound).close();
  fs::resize_file(at_bound, 268435456);
  std::ofstream(past_bound).close();
  fs::resize_file(past_bound, 268435457);
  // The file past the bound is refused on its size alone, and the message names the exact byte
  // count.
  EXPECT_EQ(refusal_text(open_flux_image(past_bound, 1 << 20)),
            format_text("invalid kolvatine disk image: '{}' is 268435457 bytes, which is larger than any image of a "
                        "disk in this device class",
                        past_bound));
  // A file at the bound is read whole and then found to be no artifact.
  EXPECT_EQ(refusal_text(open_flux_image(at_bound, 1 << 20)),
            "invalid kolvatine disk image: artifact does not open with the kolvatine magic");
  // rfind with position 0 tests for the prefix only, because the rest of the message for a missing
  // file is not fixed here.
  EXPECT_EQ(refusal_text(open_flux_image((dir / "absent.kolvatine").string(), 1 << 20)).rfind("cannot open '", 0), 0u);
}

TEST(FluxImage, RenditionsAreComputedFirstAndNeverReplaceAnything) {
  kvtest::TempDir dir;
  auto open = open_flux_image(artifact_at(dir), 1 << 20);
  ASSERT_TRUE(open);
  const std::string dest = (dir / "disk.g64").string();
  // The write returns a report that carries the destination path.
  const auto written = write_g64_file(open->image, dest);
  ASSERT_TRUE(written) << refusal_text(written);
  EXPECT_EQ(written->path, dest);
  auto described = describe_g64(open->image);
  ASSERT_TRUE(described);
  EXPECT_FALSE(described->path);
  described->path = dest;
  EXPECT_EQ(*described, *written);
  // The report's artifact_bytes must equal the size of the file actually written.
  EXPECT_EQ(fs::file_size(dest), written->artifact_bytes);

  const std::string taken = (dir / "taken.g64").string();
  kvtest::write_file(taken, {9, 9});
  // A file that already exists and was not created by this library is refused, and its bytes stay
  // as they were.
  EXPECT_EQ(refusal_text(write_g64_file(open->image, taken)),
            format_text("cannot write '{}': something is already there, and a destination this library did not "
                        "create is never overwritten",
                        taken));
  EXPECT_EQ(kvtest::read_file(taken), (std::vector<std::uint8_t>{9, 9}));
  // A rendition that refuses creates nothing.
  const auto empty = image_of({{0, grid_radius(90), alternating(3)}});
  EXPECT_FALSE(write_g64_file(empty, (dir / "none.g64").string()));
  // After both refusals, only the artifact, the one written g64 and the untouched file are in the
  // directory; no none.g64 appears.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"disk.g64", "disk.kolvatine", "taken.g64"}));
}

TEST(FluxImage, TheBitstreamIsTheProjectionClockedThroughTheC1541Channel) {
  const auto image = image_of({{0, grid_radius(0), alternating(61538, 0, 4362)}});
  // No profile is passed, yet the bitstream reports c1541, so this call always clocks through the
  // C1541 channel.
  const auto bitstream = materialize_image_bitstream(image, 1 << 20);
  ASSERT_TRUE(bitstream) << refusal_text(bitstream);
  EXPECT_EQ((*bitstream)->profile_id, "c1541");
  ASSERT_EQ((*bitstream)->report.size(), 1u);
  EXPECT_EQ((*bitstream)->report[0].position_numerator, 1u);
  EXPECT_EQ((*bitstream)->report[0].side, std::optional<std::uint64_t>(0));
  // Transitions one zone-3 cell apart clock as one bit each.
  EXPECT_NEAR(static_cast<double>((*bitstream)->report[0].one_bits), 61538.0, 2.0);
  const auto& statements = (*bitstream)->provenance;
  // The bitstream's provenance keeps the statement of the medium beneath it.
  EXPECT_NE(std::find(statements.begin(), statements.end(), "the medium beneath it: made by a test"), statements.end());
}

}  // namespace
