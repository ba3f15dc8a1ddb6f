// The read-ahead source: reads through its cache, hints, read-ahead runs and the worker's life.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "io/cached_source.hpp"
#include "io/claim.hpp"
#include "io/session_storage.hpp"
#include "support.hpp"

using namespace kolvatine;
using namespace std::chrono_literals;

namespace {

// A page is one cache extent; the tests address reads by page number.
constexpr std::uint64_t P = kExtentSize;

// The expected answer for a read: file bytes [from, from + n).
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t n) {
  return std::vector<std::uint8_t>(bytes.begin() + from, bytes.begin() + from + n);
}

struct Fixture {
  kvtest::TempDir dir;
  std::vector<std::uint8_t> bytes;
  SharedFile file;
  // bytes is the reference copy of what the file holds.
  explicit Fixture(std::uint64_t len, std::uint64_t seed = 1) : bytes(kvtest::random_bytes(len, seed)) {
    kvtest::write_file(dir / "image.bin", bytes);
    file = open_claimed(dir / "image.bin", false).value();
  }
  void read_page(CachedSource& source, std::uint64_t page, std::uint64_t n = P) {
    std::vector<std::uint8_t> buf(n);
    ASSERT_TRUE(source.read_at(page * P, buf).has_value());
    ASSERT_EQ(buf, slice(bytes, page * P, n));
    // Hints that arrive together are handled as one: let the worker see each read apart.
    ASSERT_TRUE(source.wait_for_worker(5s));
  }
};

}  // namespace

TEST(CachedSource, AnEmptySourceStartsNoThread) {
  Fixture f(0);
  // An empty source needs no worker. A zero-byte read at offset 0 succeeds, but one byte is
  // already past the end.
  CachedSource source = new_cached_source(f.file, 0, 1 << 20);
  EXPECT_FALSE(source.has_worker());
  EXPECT_TRUE(source.read_at(0, std::span<std::uint8_t>()).has_value());
  std::vector<std::uint8_t> one(1);
  auto r = source.read_at(0, one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "read past end of image (offset 0, length 1)");
}

TEST(CachedSource, ReadsAnswerTheWindowAndRefusePastItsEnd) {
  Fixture f(5 * P + 123);
  auto spool = create_session_storage().value();
  const auto spooled = kvtest::random_bytes(4 * P, 2);
  ASSERT_TRUE(write_all_at(*spool, 0, spooled).has_value());
  // direct covers file bytes from 1000 for 5P - 877 bytes, ending at 5P + 123, exactly the file
  // end. via_spool reads a 3P window at 10 from the spool's 4P bytes, yet still reports the
  // claimed file.
  CachedSource direct(f.file, nullptr, 1000, 5 * P - 877, 2 * P);
  CachedSource via_spool(f.file, spool, 10, 3 * P, 0);
  EXPECT_TRUE(direct.has_worker());
  EXPECT_EQ(via_spool.file(), f.file);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t offset = rng() % direct.len();
    // n stays below both the room left and 3P, so every read fits the window; n may be 0.
    const std::uint64_t n = rng() % std::min<std::uint64_t>(direct.len() - offset, 3 * P);
    std::vector<std::uint8_t> buf(n);
    ASSERT_TRUE(direct.read_at(offset, buf).has_value());
    ASSERT_EQ(buf, slice(f.bytes, 1000 + offset, n));
    const std::uint64_t s_offset = rng() % via_spool.len();
    std::vector<std::uint8_t> sbuf(rng() % (via_spool.len() - s_offset));
    ASSERT_TRUE(via_spool.read_at(s_offset, sbuf).has_value());
    ASSERT_EQ(sbuf, slice(spooled, 10 + s_offset, sbuf.size()));
  }
  const std::uint64_t len = direct.len();
  std::vector<std::uint8_t> last(1);
  ASSERT_TRUE(direct.read_at(len - 1, last).has_value());
  EXPECT_EQ(last[0], f.bytes[1000 + len - 1]);
  // The three refusals are a read starting at the end, a two-byte read crossing it, and an offset
  // where offset + n overflows. Each is an Io error naming offset and length.
  for (auto [offset, n] : {std::pair<std::uint64_t, std::uint64_t>{len, 1}, {len - 1, 2}, {UINT64_MAX, 2}}) {
    std::vector<std::uint8_t> buf(n);
    auto r = direct.read_at(offset, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, ErrorCategory::Io);
    EXPECT_EQ(r.error().reason, format_text("read past end of image (offset {}, length {})", offset, n));
  }
}

TEST(CachedSource, ReadsRacingTheWorkerAgreeWithTheFileAtSmallBounds) {
  // Sequential runs keep the worker busy while small caches evict what it brings in.
  Fixture f(40 * P + 333, 5);
  std::mt19937_64 rng(6);
  for (std::uint64_t bound : {1u, 2u, 3u, 9u}) {
    // Caches of 1, 2, 3 and 9 pages are far smaller than the 41-page file, so read-ahead and
    // eviction race.
    CachedSource source(f.file, nullptr, 0, f.bytes.size(), bound * P);
    std::uint64_t at = 0;
    for (int i = 0; i < 400; ++i) {
      // One read in ten jumps to a random offset. Otherwise a read continues where the last ended,
      // wrapping to 0 at the file end.
      if (rng() % 10 == 0) at = rng() % f.bytes.size();
      // One length in three is under 100 bytes, otherwise a page, cut to what is left.
      const std::uint64_t n = std::min<std::uint64_t>(f.bytes.size() - at, rng() % 3 == 0 ? rng() % 100 : P);
      std::vector<std::uint8_t> buf(n);
      ASSERT_TRUE(source.read_at(at, buf).has_value());
      ASSERT_EQ(buf, slice(f.bytes, at, n)) << "bound " << bound << " at " << at;
      at = at + n >= f.bytes.size() ? 0 : at + n;
    }
  }
}

TEST(CachedSource, SequentialReadsFetchTheNextEightPages) {
  Fixture f(20 * P);
  CachedSource source = new_cached_source(f.file, 20 * P, 64 * P);
  f.read_page(source, 0);
  f.read_page(source, 1);  // moved into the next page: pages 2 to 9 follow
  // After page 1 follows page 0, exactly the eight pages 2 to 9 are fetched, and page 10 is not.
  for (std::uint64_t page = 2; page <= 9; ++page) EXPECT_TRUE(source.is_page_resident(page * P)) << page;
  EXPECT_FALSE(source.is_page_resident(10 * P));
  f.read_page(source, 2);
  // Each further sequential read extends the run by one page, here to page 10.
  EXPECT_TRUE(source.is_page_resident(10 * P));
  // A jump triggers nothing.
  f.read_page(source, 15);
  EXPECT_FALSE(source.is_page_resident(16 * P));
  EXPECT_FALSE(source.is_page_resident(11 * P));
}

TEST(CachedSource, TheFirstHintAndJumpsNeverReadAhead) {
  Fixture f(20 * P);
  CachedSource source = new_cached_source(f.file, 20 * P, 64 * P);
  f.read_page(source, 1);  // first hint, even for page 1
  f.read_page(source, 5);  // not the next page
  f.read_page(source, 7);
  // None of pages 1, 5 or 7 followed its predecessor, so the neighbours of each stay unfetched.
  for (std::uint64_t page : {2u, 3u, 6u, 8u, 9u}) EXPECT_FALSE(source.is_page_resident(page * P)) << page;
}

TEST(CachedSource, ReadAheadStopsAtTheLastPage) {
  Fixture f(3 * P + 100);
  CachedSource source = new_cached_source(f.file, 3 * P + 100, 64 * P);
  f.read_page(source, 0);
  f.read_page(source, 1);
  // Read-ahead from page 1 reaches page 3, the partial page holding the file's last 100 bytes, and
  // stops there.
  EXPECT_TRUE(source.is_page_resident(2 * P));
  EXPECT_TRUE(source.is_page_resident(3 * P));
  f.read_page(source, 3, 100);
  EXPECT_FALSE(source.is_page_resident(4 * P));
}

TEST(CachedSource, AFailedReadAheadIsLeftToTheNextCaller) {
  // The source claims more than the file holds: the worker's reads fail and are dropped;
  // the caller's own read of the page reports the failure.
  Fixture f(4 * P);
  CachedSource source = new_cached_source(f.file, 12 * P, 64 * P);
  f.read_page(source, 0);
  f.read_page(source, 1);
  // The source claims 12P over a 4P file, so the eight-page run from page 2 fetches only pages 2
  // and 3.
  EXPECT_TRUE(source.is_page_resident(3 * P));
  EXPECT_FALSE(source.is_page_resident(4 * P));
  std::vector<std::uint8_t> buf(10);
  auto r = source.read_at(5 * P, buf);
  ASSERT_FALSE(r.has_value());
  // The caller's own read past the file's real end carries the underlying end-of-file reason.
  EXPECT_EQ(r.error().reason, "read from claimed source failed: unexpected end of file");
}

TEST(CachedSource, TheWorkerHoldsTheClaimUntilTheSourceIsDropped) {
  kvtest::TempDir dir;
  const std::string path = dir / "image.bin";
  kvtest::write_file(path, kvtest::random_bytes(40 * P, 4));
  std::optional<CachedSource> source;
  {
    SharedFile file = open_claimed(path, false).value();
    // The local handle goes out of scope here, but the source keeps the claim.
    source.emplace(file, nullptr, 0, 40 * P, 4 * P);
  }
  // While the source lives, the second open_claimed call on the path fails.
  EXPECT_FALSE(open_claimed(path, true).has_value());
  std::vector<std::uint8_t> buf(P);
  // Reading all 40 pages in order keeps the worker busy with read-ahead when the source is
  // dropped.
  for (std::uint64_t page = 0; page < 40; ++page) ASSERT_TRUE(source->read_at(page * P, buf).has_value());
  const auto start = std::chrono::steady_clock::now();
  source.reset();
  // Dropping the source must stop its worker within a second and release the claim.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(open_claimed(path, true).has_value());
}
