// Large positional reads split into pieces read side by side: the same bytes, the same refusals.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/file_handle.hpp"
#include "os/files.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Every byte tells where it lies, so a piece read to the wrong place shows.
std::uint8_t pattern_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 2654435761u) >> 13 ^ offset >> 20);
}

SharedFile patterned_file(const kvtest::TempDir& dir, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = pattern_at(i);
  kvtest::write_file(dir / "pattern.bin", bytes);
  auto opened = os::open_file((dir / "pattern.bin").string(), os::OpenRequest{});
  EXPECT_TRUE(opened);
  return *opened;
}

}  // namespace

TEST(SplitRead, PieceCounts) {
  struct Case {
    std::size_t length;
    unsigned processors;
    std::size_t pieces;
  } cases[] = {
      {16 * kMiB - 1, 8, 1}, {16 * kMiB, 8, 2},  {24 * kMiB - 1, 8, 2}, {24 * kMiB, 8, 3},
      {32 * kMiB, 8, 4},     {48 * kMiB, 2, 2},  {48 * kMiB, 1, 1},     {48 * kMiB, 0, 1},
      {1024 * kMiB, 64, 4},  {0, 8, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(split_read_pieces(c.length, c.processors), c.pieces) << c.length << " on " << c.processors;
}

TEST(SplitRead, PiecesLandWhereASinglePassPutsThem) {
  kvtest::TempDir dir;
  const std::size_t file_length = 40 * kMiB + 4097;
  SharedFile file = patterned_file(dir, file_length);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t buffer_shift;  // the buffer's start off any page or huge-page boundary
  } cases[] = {
      {0, file_length, 0},
      {12345, file_length - 12345 - 7, 1},
      {3 * kMiB + 1, 16 * kMiB, 4095},    // just long enough to split
      {1, 16 * kMiB - 1, 3},              // just too short
      {file_length - 33 * kMiB, 33 * kMiB, 2 * kMiB - 1},
  };
  for (const Case& c : cases) {
    constexpr std::uint8_t kGuard = 0xE7;
    std::vector<std::uint8_t> buffer(c.length + c.buffer_shift + 64, kGuard);
    ASSERT_TRUE(read_exact_at(*file, c.offset, std::span(buffer).subspan(c.buffer_shift, c.length))) << c.offset;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.length; ++i) wrong += buffer[c.buffer_shift + i] != pattern_at(c.offset + i);
    EXPECT_EQ(wrong, 0u) << c.offset << "+" << c.length;
    for (std::size_t i = 0; i < c.buffer_shift; ++i) ASSERT_EQ(buffer[i], kGuard) << "before the span";
    for (std::size_t i = c.buffer_shift + c.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << "past the span";

    // Watched as it lands: the stretches tile the buffer once, each handed over with its bytes
    // already in place.
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    std::size_t wrong_landed = 0;
    const std::span<std::uint8_t> watched = std::span(buffer).subspan(c.buffer_shift, c.length);
    std::ranges::fill(watched, kGuard);
    ASSERT_TRUE(read_exact_at(*file, c.offset, watched, [&](std::size_t at, std::span<const std::uint8_t> bytes) {
      std::size_t wrong_here = bytes.data() != watched.data() + at || bytes.size() > kLandedStretchBytes;
      for (std::size_t i = 0; i < bytes.size(); ++i) wrong_here += bytes[i] != pattern_at(c.offset + at + i);
      std::lock_guard lock(mutex);
      stretches.emplace_back(at, bytes.size());
      wrong_landed += wrong_here;
    }));
    EXPECT_EQ(wrong_landed, 0u) << c.offset << "+" << c.length;
    std::ranges::sort(stretches);
    std::size_t covered = 0;
    for (const auto& [at, length] : stretches) {
      EXPECT_EQ(at, covered) << c.offset << "+" << c.length;
      covered = at + length;
    }
    EXPECT_EQ(covered, c.length);
  }
}

TEST(SplitRead, RefusalsAreThoseOfASinglePass) {
  kvtest::TempDir dir;
  const std::size_t file_length = 20 * kMiB;
  SharedFile file = patterned_file(dir, file_length);
  std::vector<std::uint8_t> buffer(32 * kMiB);

  // Past the end: the last piece meets it, and the read answers the end of the file.
  auto past = read_exact_at(*file, 0, buffer);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), OsError::Kind::UnexpectedEof);
  auto past_small = read_exact_at(*file, file_length - 10, std::span(buffer).first(20));
  ASSERT_FALSE(past_small);
  EXPECT_EQ(past_small.error().kind(), past.error().kind());

  // Every piece fails on a descriptor opened only for writing; the answer is the platform's.
  const int fd = ::open((dir / "pattern.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SharedFile write_only = share_fd(fd);
  auto refused = read_exact_at(*write_only, 0, std::span(buffer).first(18 * kMiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), OsError::Kind::Errno);
  EXPECT_EQ(refused.error().code(), EBADF);

  // An end that off_t cannot address is refused before anything is read.
  auto beyond = read_exact_at(*file, std::numeric_limits<std::uint64_t>::max() - kMiB, buffer);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), EINVAL);
}
