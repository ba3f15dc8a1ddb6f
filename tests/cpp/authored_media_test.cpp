// Authored media: the kinds and their coordinate refusals, the medium new_media admits, the
// session-backed storage, and the content against a flat byte model across commit and
// rollback with caches small enough to spill and to pre-spill.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authored/author.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// AuthoredCoordinates is ordered {sector bytes, cylinders, heads, sectors per track}. The result
// is dereferenced unchecked, so only valid coordinates may be passed; chs(80, 2, 18, 512) gives
// 1474560 bytes.
AuthoredKindChoice chs(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors, std::uint64_t bytes) {
  return *authored_kind("chs-disk", AuthoredCoordinates{bytes, cylinders, heads, sectors});
}

// The dynamic_cast throws std::bad_cast if the medium's storage is some other device type.
AuthoredStorageDevice& storage_of(AuthoredMedium& m) { return dynamic_cast<AuthoredStorageDevice&>(*m.storage); }

// Each blank article spelling, given no coordinates, yields a medium with no content size, no
// recording, an empty readable extent and unstated geometry. Each gets the next pool id.
TEST(AuthoredKinds, EveryBlankArticleIsAdmittedWithNothingOnIt) {
  const struct {
    const char* spelling;
    const char* article;
  } rows[] = {{"flexible-5.25-soft", "flexible-5.25-soft"},
              {"flexible-5.25-hard-10", "flexible-5.25-hard-10"},
              {"flexible-5.25-hd", "flexible-5.25-hd"},
              {"flexible-3.5-hd", "flexible-3.5-hd"}};
  SessionPools pools;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spelling);
    const AuthoredKindChoice kind = *authored_kind(row.spelling, std::nullopt);
    // A cache bound of 1 byte is accepted, and the medium records it as given.
    PooledMedium* pooled = *new_media(pools, kind, 1);
    const auto& m = std::get<AuthoredMedium>(pooled->medium);
    EXPECT_EQ(m.kind->spelling, row.spelling);
    EXPECT_EQ(m.article->id, row.article);
    EXPECT_EQ(m.cache_bytes, 1u);
    EXPECT_FALSE(m.content_size);
    EXPECT_FALSE(m.recorded);
    ASSERT_EQ(m.assurance.evidence.size(), 4u);
    EXPECT_EQ(m.assurance.evidence[0],
              std::string("created whole by the author at new_media: a ") + std::string(m.kind->name) +
                  ", which is the article '" + row.article + "' (" + std::string(m.article->name) + ")");
    EXPECT_EQ(m.assurance.evidence[2], "nothing is recorded on it, so it states no coordinates: " +
                                           std::string(m.article->declaration));
    EXPECT_EQ(m.assurance.claim, ClaimKind::Authored);
    EXPECT_EQ(m.assurance.access, AccessMode::ReadWrite);
    EXPECT_EQ(m.assurance.readable, (std::vector<ReadableExtent>{{0, 0}}));
    EXPECT_EQ(m.assurance.observed_bytes, 0u);
    EXPECT_FALSE(m.assurance.declared_bytes);
    EXPECT_EQ(geometry_state(pooled->geometry), "unstated");
    EXPECT_TRUE(pooled->geometry.readings.empty());
    EXPECT_FALSE(medium_device_type(pooled->medium));
    EXPECT_EQ(medium_name(pooled->medium), "this authored medium (a " + std::string(m.kind->name) + ")");
    // Nothing to address: every content verb names the blank.
    const Result<std::uint64_t> size = content_size(pooled->medium, "size");
    ASSERT_FALSE(size);
    EXPECT_NE(size.error().reason.find("'size' addresses content and this authored medium is a "), std::string::npos);
    const Status commit = medium_commit(pooled->medium);
    ASSERT_FALSE(commit);
    // rfind with position 0 only matches at the start, so this checks that the reason begins with
    // the prefix.
    EXPECT_EQ(commit.error().reason.rfind("'commit' addresses content", 0), 0u);
  }
  // Four media were created in order, so ids run 0 to 3 with no gaps.
  EXPECT_EQ(list_media(pools), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(AuthoredKinds, ChsDiskIsItsCoordinates) {
  SessionPools pools;
  PooledMedium* pooled = *new_media(pools, chs(80, 2, 18, 512));
  auto& m = std::get<AuthoredMedium>(pooled->medium);
  EXPECT_EQ(m.article->id, "authored");
  // 80 × 2 × 18 × 512 = 1474560 bytes of content.
  EXPECT_EQ(m.content_size, 1474560u);
  EXPECT_EQ(*content_size(pooled->medium, "size"), 1474560u);
  ASSERT_EQ(m.assurance.evidence.size(), 5u);
  EXPECT_EQ(m.assurance.evidence[2],
            "the author states the recording's coordinates: 80 cylinders of 2 heads at 18 sectors of 512 bytes \u2014 "
            "the medium's geometry, whose one reading is authorship");
  EXPECT_EQ(m.assurance.evidence[3],
            "session-backed: 1474560 bytes of blank content held in the session's own bounded working set until an "
            "explicit encode gives it an artifact");
  EXPECT_EQ(m.assurance.readable, (std::vector<ReadableExtent>{{0, 1474560}}));
  EXPECT_EQ(m.assurance.observed_bytes, 1474560u);

  const Geometry& g = pooled->geometry;
  ASSERT_TRUE(g.determined);
  EXPECT_EQ(display_geometry(g), "80 cylinders of 2 heads at 18 sectors of 512 bytes");
  ASSERT_EQ(g.readings.size(), 1u);
  EXPECT_EQ(g.readings[0].source, GeometrySource::Authorship);
  EXPECT_EQ(g.readings[0].at, "the author's own statement at new_media");
  EXPECT_EQ(g.readings[0].detail,
            "the author created this medium whole and stated 80 cylinders of 2 heads at 18 sectors of 512 bytes; "
            "nothing was read off an artifact, there being none");
  EXPECT_EQ(pooled->partitions.partitions.size(), 1u);
  EXPECT_EQ(pooled->partitions.partitions[0].length_bytes, 1474560u);

  // Zero from creation, bounded at the content's end.
  std::vector<std::uint8_t> last(1, 0xAA);
  ASSERT_TRUE(content_read_at(pooled->medium, 1474559, last));
  EXPECT_EQ(last[0], 0);
  std::vector<std::uint8_t> sector(512, 0xAA);
  // Sectors are numbered from 1, so (79, 1, 18) is the last sector, at ((79 × 2 + 1) × 18 + 17) ×
  // 512 = 1474048.
  ASSERT_TRUE(medium_read_sector(*pooled, 79, 1, 18, sector));
  EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 0));
  // A one-byte read starting at the content size reaches past it and is refused as an I/O error.
  const Status past = content_read_at(pooled->medium, 1474560, last);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().reason, "this authored medium holds 1474560 bytes and the read at 1474560 reaches past it");
  EXPECT_EQ(past.error().category, ErrorCategory::Io);

  // The image-reading verbs have nothing to present.
  const Status raw = medium_read_at(pooled->medium, 0, last);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().reason.rfind("'read_at' reads a medium the way an image format presents it", 0), 0u);
  EXPECT_FALSE(medium_format(pooled->medium));
}

// Every bad spelling or coordinate set is refused as Unsupported with no rule, and no medium or id
// is consumed. The largest fitting product is still authored.
TEST(AuthoredKinds, RefusalsCreateNothing) {
  const std::uint32_t max32 = 0xFFFFFFFFu;
  const struct {
    const char* spelling;
    std::optional<AuthoredCoordinates> coordinates;
    const char* text;
  } rows[] = {
      {"FLEXIBLE-3.5-HD", std::nullopt,
       "'FLEXIBLE-3.5-HD' names no medium this release authors; the kinds it authors are flexible-5.25-soft, "
       "flexible-5.25-hard-10, flexible-5.25-hd, flexible-3.5-hd, chs-disk"},
      {"flexible-3.5-hd", AuthoredCoordinates{512, 0, 0, 0},
       "the blank 3.5-inch high-density flexible disk is the article itself with nothing recorded on it, so it states "
       "no cylinder, head or sector: coordinates are authored with 'chs-disk'"},
      {"chs-disk", std::nullopt,
       "the blank disk in authored cylinder, head and sector coordinates is its coordinates, so its declaration "
       "carries them: cylinders, heads, sectors per track and the sector size, every part stated"},
      {"chs-disk", AuthoredCoordinates{0, 80, 2, 18},
       "an authored disk of 0 bytes per sector addresses nothing: a geometry is whole or it is nothing, so every part "
       "of it is stated and every part is more than zero"},
      {"chs-disk", AuthoredCoordinates{0, 80, 0, 18}, "an authored disk of 0 heads addresses nothing"},
      {"chs-disk", AuthoredCoordinates{0, 0, 0, 0}, "an authored disk of 0 cylinders addresses nothing"},
      {"chs-disk", AuthoredCoordinates{512, 80, 2, 0}, "an authored disk of 0 sectors per track addresses nothing"},
      {"chs-disk", AuthoredCoordinates{max32, max32, max32, max32},
       "the authored coordinates 4294967295 cylinders of 4294967295 heads at 4294967295 sectors of 4294967295 bytes "
       "address more bytes than any medium can hold"},
      // Each factor fits; only the last product passes 2^64.
      {"chs-disk", AuthoredCoordinates{std::uint64_t{1} << 33, 1u << 10, 1u << 10, 1u << 11},
       "address more bytes than any medium can hold"},
  };
  SessionPools pools;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Result<PooledMedium*> made = [&]() -> Result<PooledMedium*> {
      const AuthoredKindChoice kind = KV_TRY(authored_kind(row.spelling, row.coordinates));
      return new_media(pools, kind, 1);
    }();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().category, ErrorCategory::Unsupported);
    EXPECT_EQ(made.error().rule, nullptr);
    EXPECT_NE(made.error().reason.find(row.text), std::string::npos) << made.error().reason;
  }
  // Because the refusals happened in authored_kind, before new_media ran, next_media_id is still
  // 0.
  EXPECT_TRUE(pools.media.empty());
  EXPECT_EQ(pools.next_media_id, 0u);
  // The largest product that fits is authored without a byte of storage.
  PooledMedium* huge = *new_media(pools, chs(1u << 20, 1u << 10, 1u << 10, std::uint64_t{1} << 23), 1);
  EXPECT_EQ(std::get<AuthoredMedium>(huge->medium).content_size, std::uint64_t{1} << 63);
  std::vector<std::uint8_t> tail(3);
  ASSERT_TRUE(content_write_at(huge->medium, (std::uint64_t{1} << 63) - 3, std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(medium_commit(huge->medium));
  ASSERT_TRUE(content_read_at(huge->medium, (std::uint64_t{1} << 63) - 3, tail));
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 2, 3}));
  // Writing the last three bytes and committing touches a single extent, so only one slot is
  // taken.
  EXPECT_EQ(storage_of(std::get<AuthoredMedium>(huge->medium)).next_slot(), 1u);
}

// The storage file exists only after a commit. Each committed extent takes the next slot in order,
// and reads and writes are bounded by the content size.
TEST(AuthoredStorage, OneByteCommittedTakesOneSlot) {
  AuthoredMedium m = *author_medium(chs(80, 2, 18, 512), 1);
  AuthoredStorageDevice& storage = storage_of(m);
  EXPECT_FALSE(storage.has_file());
  Medium medium(std::move(m));
  // Offset 70000 lies in the extent starting at 65536, the step this test uses to walk extents.
  ASSERT_TRUE(content_write_at(medium, 70000, std::vector<std::uint8_t>{0x5A}));
  EXPECT_TRUE(medium_is_modified(medium));
  EXPECT_FALSE(storage.has_file());  // the write is in the cache, not the storage
  ASSERT_TRUE(medium_commit(medium));
  EXPECT_FALSE(medium_is_modified(medium));
  EXPECT_TRUE(storage.has_file());
  EXPECT_EQ(storage.next_slot(), 1u);
  // Only that extent has a slot; every other extent start in the loop below has none.
  EXPECT_EQ(storage.slot_of(65536), 0u);
  for (std::uint64_t e = 0; e < 1474560; e += 65536)
    if (e != 65536) EXPECT_FALSE(storage.slot_of(e)) << e;
  std::vector<std::uint8_t> all(1474560);
  ASSERT_TRUE(storage.read_at(0, all));
  EXPECT_EQ(all[70000], 0x5A);
  all[70000] = 0;
  // After clearing the one written byte, every byte of the 1474560 reads as zero.
  EXPECT_EQ(std::count(all.begin(), all.end(), 0), 1474560);

  // A write straddling two extents keeps what each held around it, and the new extent takes the
  // next slot.
  ASSERT_TRUE(storage.write_at(65534, std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(storage.slot_of(0), 1u);
  EXPECT_EQ(storage.next_slot(), 2u);
  // The window covers 65530..70000 inclusive, so index 4 is 65534 and the last index is byte
  // 70000, still 0x5A.
  std::vector<std::uint8_t> around(70001 - 65530);
  ASSERT_TRUE(storage.read_at(65530, around));
  std::vector<std::uint8_t> expected(around.size(), 0);
  expected[4] = 1, expected[5] = 2, expected[6] = 3, expected[7] = 4, expected.back() = 0x5A;
  EXPECT_EQ(around, expected);

  // The storage's own bound, in both directions.
  std::vector<std::uint8_t> two(2);
  const Status read = storage.read_at(1474559, two);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason, "this authored medium holds 1474560 bytes and the read at 1474559 reaches past it");
  // An offset of 2^64 - 1 plus two bytes overflows. It is refused with the same reason shape as an
  // ordinary overrun.
  const Status write = storage.write_at(~std::uint64_t{0}, two);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().reason,
            "this authored medium holds 1474560 bytes and the write at 18446744073709551615 reaches past it");
  // A refused content write leaves the medium unmodified, since the earlier commit cleared the
  // modified state.
  const Status content = content_write_at(medium, 1474559, two);
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().reason,
            "this authored medium holds 1474560 bytes and the write at 1474559 reaches past it");
  EXPECT_FALSE(medium_is_modified(medium));
}

// Cheap distinct bytes for the model runs.
std::vector<std::uint8_t> stamp(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Reads, writes, commits and rollbacks through the medium's verbs against two flat models: what
// is committed and what the content reads now. An odd content size leaves a partial last extent.
void run_model(std::uint64_t cache_bytes, std::uint64_t seed, bool& prespilled) {
  // 509 is not a power of two, so sectors straddle extent boundaries.
  const std::uint64_t sector = 509;
  // 509 × 9 × 3 × 17 = 233631. Three 65536-byte extents cover 196608, leaving a partial 37023-byte
  // extent.
  const AuthoredCoordinates c{sector, 9, 3, 17};  // 233,631 bytes: 3 whole extents and a partial one
  SessionPools pools;
  PooledMedium* pooled = *new_media(pools, *authored_kind("chs-disk", c), cache_bytes);
  Medium& medium = pooled->medium;
  AuthoredMedium& a = std::get<AuthoredMedium>(medium);
  const std::uint64_t size = *a.content_size;
  std::vector<std::uint8_t> committed(size, 0), working(size, 0);
  std::mt19937_64 rng(seed);
  // Draws uniformly from 0..n-1, so n must be at least 1.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  bool spilled = false;
  for (int step = 0; step < 600; ++step) {
    const std::uint64_t what = pick(100);
    // Of each 100 draws, 45 are writes, 10 sector writes, 30 reads, 8 commits and 7 rollbacks.
    if (what < 45) {
      const std::uint64_t at = pick(size);
      // The length is 1 to min(remaining, 3 extents), so writes never pass the content's end.
      const std::uint64_t n = 1 + pick(std::min<std::uint64_t>(size - at, 3 * kExtentSize));
      const std::vector<std::uint8_t> bytes = stamp(n, seed * 1000 + step);
      ASSERT_TRUE(content_write_at(medium, at, bytes));
      std::memcpy(working.data() + at, bytes.data(), n);
    } else if (what < 55) {
      // A whole sector at its coordinates.
      const auto cyl = static_cast<std::uint32_t>(pick(c.cylinders));
      const auto head = static_cast<std::uint32_t>(pick(c.heads));
      const auto s = static_cast<std::uint32_t>(1 + pick(c.sectors_per_track));
      const std::vector<std::uint8_t> bytes = stamp(sector, seed * 7 + step);
      ASSERT_TRUE(medium_write_sector(*pooled, cyl, head, s, bytes));
      // The linear offset is ((cyl × heads + head) × sectors_per_track + s − 1) × sector size,
      // mirroring the sector verb's addressing.
      const std::uint64_t at = ((std::uint64_t{cyl} * c.heads + head) * c.sectors_per_track + s - 1) * sector;
      std::memcpy(working.data() + at, bytes.data(), sector);
    } else if (what < 85) {
      const std::uint64_t at = pick(size);
      // Lengths run from 0 to the cap, so zero-length reads are exercised too.
      const std::uint64_t n = pick(std::min<std::uint64_t>(size - at, 2 * kExtentSize) + 1);
      std::vector<std::uint8_t> got(n, 0xEE);
      ASSERT_TRUE(content_read_at(medium, at, got));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), working.begin() + static_cast<std::ptrdiff_t>(at)))
          << "read at " << at << " length " << n << " step " << step;
    } else if (what < 93) {
      ASSERT_TRUE(medium_commit(medium));
      committed = working;
      EXPECT_FALSE(medium_is_modified(medium));
    } else {
      ASSERT_TRUE(medium_rollback(medium));
      working = committed;
      EXPECT_FALSE(medium_is_modified(medium));
    }
    // Both flags accumulate across steps. prespilled is a reference, so a caller can accumulate it
    // across several runs.
    spilled = spilled || a.cache->has_spill();
    prespilled = prespilled || a.cache->has_offloader();
    // The medium is modified when working differs from committed or when the cache still reports
    // unsaved changes, so rewriting identical bytes can keep it modified.
    EXPECT_EQ(medium_is_modified(medium), working != committed || a.cache->is_modified());
  }
  // Each run must spill at least once, which the small cache bounds passed in are chosen to force.
  EXPECT_TRUE(spilled);
  // The storage holds exactly what was committed.
  std::vector<std::uint8_t> stored(size);
  ASSERT_TRUE(a.storage->read_at(0, stored));
  EXPECT_EQ(stored, committed);
  std::vector<std::uint8_t> now(size);
  ASSERT_TRUE(content_read_at(medium, 0, now));
  EXPECT_EQ(now, working);
}

// A one-byte cache bound holds about one extent, so writes spill constantly but never pre-spill.
TEST(AuthoredContent, AgreesWithAFlatModelAtOneExtent) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    bool prespilled = false;
    run_model(1, seed, prespilled);
    EXPECT_FALSE(prespilled);  // one extent is below the pre-spill bound
  }
}

// The cache is sized at kPrespillMinBound extents so that pre-spilling occurs in at least one of
// the four seeds. The flag is shared across seeds.
TEST(AuthoredContent, AgreesWithAFlatModelWhilePrespilling) {
  bool prespilled = false;
  for (std::uint64_t seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE(seed);
    run_model(kPrespillMinBound * kExtentSize, seed, prespilled);
  }
  EXPECT_TRUE(prespilled);
}

}  // namespace
