// Telling holes of a sparse file from ranges that hold data, written zeros included.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/files.hpp"
#include "os/sparse.hpp"
#include "support.hpp"

using namespace kolvatine;

TEST(SparseFiles, HolesAreToldFromWrittenRanges) {
  constexpr std::uint64_t kKiB = 1024;
  kvtest::TempDir dir;
  os::OpenRequest request;
  request.write = true;
  request.create_mode = 0600;
  request.exclusive = true;
  auto opened = os::open_file((dir / "sparse.bin").string(), request);
  ASSERT_TRUE(opened);
  const FileHandle& file = **opened;
  const std::vector<std::uint8_t> data(4 * kKiB, 0x5A);
  const std::vector<std::uint8_t> zeros(4 * kKiB, 0);
  ASSERT_TRUE(write_all_at(file, 0, data));
  ASSERT_TRUE(write_all_at(file, 256 * kKiB, zeros));
  ASSERT_TRUE(write_all_at(file, 512 * kKiB, data));
  ASSERT_TRUE(file.set_len(1024 * kKiB));

  struct Case {
    std::uint64_t offset, length;
    bool hole;
  } cases[] = {
      {0, 4 * kKiB, false},                  // data
      {0, 1, false},
      {4 * kKiB, 60 * kKiB, true},           // never written
      {4 * kKiB, 252 * kKiB, true},          // up to the written zeros
      {4 * kKiB, 252 * kKiB + 1, false},     // one byte of them
      {256 * kKiB, 4 * kKiB, false},         // written zeros are data, not a hole
      {260 * kKiB, 252 * kKiB, true},
      {260 * kKiB, 253 * kKiB, false},       // reaches the data at 512 KiB
      {516 * kKiB, 508 * kKiB, true},        // the hole up to the end
      {1020 * kKiB, 4 * kKiB, true},
      {8 * kKiB, 0, false},                  // an empty range is never called a hole
  };
  for (const Case& c : cases) EXPECT_EQ(os::range_is_hole(file, c.offset, c.length), c.hole) << c.offset << "+" << c.length;
}
