// The kernel copy of a file run: offsets on both sides, a source that ends first, and the
// read-and-write fallback taken where the two files sit on different filesystems.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/copy_range.hpp"
#include "os/files.hpp"
#include "support.hpp"

using namespace kolvatine;
namespace fs = std::filesystem;

namespace {

// One copy request: the source offset, the destination offset, and the length asked for, which may
// reach past the source.
struct CopyCase {
  const char* name;
  std::uint64_t from_offset;
  std::uint64_t to_offset;
  std::uint64_t length;
};

constexpr std::uint64_t kSource = (3u << 20) + 4321;  // past the fallback's 1 MiB pieces

// past_the_source_end asks for 1 MiB with only 1000 bytes left. from_the_end and nothing must both
// copy zero bytes.
const CopyCase kCases[] = {
    {"whole", 0, 0, kSource},
    {"offsets", 5000, 777, (2u << 20) + 3},
    {"past_the_source_end", kSource - 1000, 4096, 1u << 20},
    {"from_the_end", kSource, 0, 512},
    {"nothing", 100, 100, 0},
};

class OsCopyRange : public ::testing::TestWithParam<std::tuple<CopyCase, bool>> {};

TEST_P(OsCopyRange, CopiesWhatTheSourceHolds) {
  const auto& [c, other_filesystem] = GetParam();
  kvtest::TempDir dir;
  // /dev/shm is another filesystem than the temporary directory's, so the kernel declines the
  // copy and the fallback runs.
  if (other_filesystem && !fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The cross-filesystem destination is named after the temporary directory so parallel runs do
  // not collide, and it is removed once read back.
  const fs::path to_path = other_filesystem ? fs::path("/dev/shm") / ("kv-copy-" + dir.path().filename().string())
                                            : dir / "to.bin";
  const std::vector<std::uint8_t> source = kvtest::random_bytes(kSource, 19);
  kvtest::write_file(dir / "from.bin", source);
  auto from = os::open_existing((dir / "from.bin").string(), false, os::ClaimLock::None);
  ASSERT_TRUE(from);
  auto to = os::create_exclusive(to_path.string(), 0600, os::ClaimLock::None);
  ASSERT_TRUE(to);

  auto copied = os::copy_file_run(**from, c.from_offset, **to, c.to_offset, c.length);
  ASSERT_TRUE(copied) << copied.error().text();
  // Only what the source holds from from_offset on can be copied. For past_the_source_end that is
  // 1000 bytes, so the destination grows to 4096 + 1000 = 5096.
  const std::uint64_t held = c.from_offset < kSource ? kSource - c.from_offset : 0;
  const std::uint64_t expected = std::min(c.length, held);
  EXPECT_EQ(*copied, expected);

  const std::vector<std::uint8_t> out = kvtest::read_file(to_path);
  fs::remove(to_path);
  // A copy of nothing leaves the exclusively created file at length zero; any other copy extends
  // it to to_offset plus the count.
  ASSERT_EQ(out.size(), expected == 0 ? 0 : c.to_offset + expected);
  const auto from_at = source.begin() + static_cast<std::ptrdiff_t>(std::min(c.from_offset, kSource));
  EXPECT_TRUE(std::equal(from_at, from_at + static_cast<std::ptrdiff_t>(expected),
                         out.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.to_offset, out.size()))));
  // Bytes before to_offset were never written, so they must read back as zeros.
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.to_offset, out.size())),
                          [](std::uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, OsCopyRange, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           // The name pairs the case with the filesystem choice, for example
                           // whole_same_filesystem.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_across_filesystems" : "_same_filesystem");
                         });

TEST(OsCopyRangeRefusals, OffsetsPastWhatAFileAddressesAreRefused) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "from.bin", {1, 2, 3});
  auto from = os::open_existing((dir / "from.bin").string(), false, os::ClaimLock::None);
  auto to = os::create_exclusive((dir / "to.bin").string(), 0600, os::ClaimLock::None);
  ASSERT_TRUE(from && to);
  // An offset of 2^64 − 2 plus a length of 2 reaches 2^64, an end no file offset addresses, on
  // either side.
  EXPECT_FALSE(os::copy_file_run(**from, ~std::uint64_t{0} - 1, **to, 0, 2));
  EXPECT_FALSE(os::copy_file_run(**from, 0, **to, ~std::uint64_t{0} - 1, 2));
  // A destination open for reading only refuses the copy rather than answering a count.
  auto readonly = os::open_existing((dir / "to.bin").string(), false, os::ClaimLock::None);
  ASSERT_TRUE(readonly);
  EXPECT_FALSE(os::copy_file_run(**from, 0, **readonly, 0, 3));
}

}  // namespace
