// The session cache's edges: bounds, slots, the device's end, rollback and commit, pre-spill,
// prefetched extents, spill failures and the offload writer's lifetime.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "io/cache.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

// One extent's size, so the offsets below read as extent numbers.
constexpr std::uint64_t E = kExtentSize;
// Top of the 64-bit offset range, for reads and writes whose end would wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reads through the cache with EXPECT rather than ASSERT, so a failed read is reported and the
// test goes on with the buffer.
std::vector<std::uint8_t> read_back(SessionCache& cache, Device& device, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto r = cache.read(device, offset, out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().reason);
  return out;
}

// Fails only the step stored in `failing`, and an empty optional lets every step through; tests
// hold it through a shared_ptr and change `failing` after installing it.
class ScriptedFaults final : public SpillFaults {
 public:
  bool fail(SpillStep step) override { return failing == step; }
  std::optional<SpillStep> failing;
};

}  // namespace

// The cases expect the byte budget rounded up to whole 65536-byte extents, never below one: 65536
// gives 1, 65537 gives 2, 134217728 gives 2048, and the maximum gives kMax / E + 1 without
// overflowing.
TEST(Cache, BoundFromCacheBytes) {
  struct Case {
    std::uint64_t bytes, bound;
  } cases[] = {{0, 1}, {1, 1}, {65536, 1}, {65537, 2}, {134217728, 2048}, {kMax, kMax / E + 1}};
  for (const Case& c : cases) EXPECT_EQ(SessionCache::bound_for(c.bytes), c.bound) << c.bytes;
}

// Room for one extent: writing B sends dirty A to slot 0, reading extent 2 sends B to slot 1,
// reading A back evicts the clean extent 2 without a slot, and reading extent 2 again re-spills A
// into slot 0, so next_slot stays 2; nothing is committed, so the device keeps its bytes.
TEST(Cache, BoundOfOneSpillsAndReloadsDirtyExtentsInTheirFirstSlot) {
  kvtest::MemoryDevice device(kvtest::random_bytes(4 * E, 1));
  const auto original = device.bytes();
  SessionCache cache(1, false);
  const auto a = kvtest::random_bytes(100, 2);
  const auto b = kvtest::random_bytes(100, 3);
  ASSERT_TRUE(cache.write(device, 10, a).has_value());
  ASSERT_TRUE(cache.write(device, E + 10, b).has_value());  // A goes to slot 0
  EXPECT_EQ(cache.slot_of(0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(read_back(cache, device, 2 * E, 5), std::vector<std::uint8_t>(original.begin() + 2 * E, original.begin() + 2 * E + 5));
  EXPECT_EQ(cache.slot_of(E), std::optional<std::uint64_t>(1));  // B went to slot 1
  EXPECT_EQ(read_back(cache, device, 10, 100), a);               // A back, dirty
  EXPECT_TRUE(cache.is_dirty(0));
  EXPECT_EQ(read_back(cache, device, 2 * E, 1).size(), 1u);      // A out again
  EXPECT_EQ(cache.slot_of(0), std::optional<std::uint64_t>(0));
  EXPECT_EQ(cache.next_slot(), 2u);
  EXPECT_EQ(read_back(cache, device, E + 10, 100), b);
  EXPECT_EQ(device.bytes(), original);
  EXPECT_LE(cache.resident_count(), 1u);
}

// The device is 2E + 100 bytes: a read ending exactly there and an empty read at the end both
// succeed.
TEST(Cache, ReadsStopAtTheDevicesEndAndNeverWrap) {
  kvtest::MemoryDevice device(kvtest::random_bytes(2 * E + 100, 4));
  SessionCache cache(2, false);
  EXPECT_EQ(read_back(cache, device, 2 * E + 90, 10),
            std::vector<std::uint8_t>(device.bytes().end() - 10, device.bytes().end()));
  EXPECT_TRUE(cache.read(device, 2 * E + 100, std::span<std::uint8_t>()).has_value());
  // Each case ends past the device: one byte over, an empty read one past the end, and three whose
  // offset + n overflows 64 bits (kMax - 63 + 64 wraps to 0), which must fail with that message.
  struct Past {
    std::uint64_t offset, n;
  } past[] = {{2 * E + 90, 11}, {2 * E + 101, 0}, {kMax, 2}, {kMax - 5, 10}, {kMax - 63, 64}};
  for (const Past& p : past) {
    std::vector<std::uint8_t> buf(p.n);
    std::span<std::uint8_t> span(buf);
    auto r = cache.read(device, p.offset, span);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, ErrorCategory::Io);
    EXPECT_EQ(r.error().reason, format_text("read past end of device (offset {}, length {})", p.offset, p.n));
  }
}

// The device holds E + 100 bytes, so only 50 of the 200 bytes written at E + 50 lie inside it; the
// cache keeps them all, but reading them back is refused.
TEST(Cache, WritesBeyondTheDeviceAreKeptButCommittedOnlyUpToItsEnd) {
  kvtest::MemoryDevice device(kvtest::random_bytes(E + 100, 5));
  const auto original = device.bytes();
  SessionCache cache(4, false);
  const auto data = kvtest::random_bytes(200, 6);
  ASSERT_TRUE(cache.write(device, E + 50, data).has_value());
  std::vector<std::uint8_t> buf(200);
  EXPECT_FALSE(cache.read(device, E + 50, buf).has_value());
  // At the top of the 64-bit range the write ends without wrapping round to extent 0.
  const auto top = kvtest::random_bytes(50, 7);
  // Ends at kMax - 49, inside the range, so it lands in the last extent, which starts at kMax -
  // kMax % E.
  ASSERT_TRUE(cache.write(device, kMax - 99, top).has_value());
  EXPECT_TRUE(cache.is_resident(kMax - (kMax % E)));
  EXPECT_FALSE(cache.is_dirty(0));
  // kMax - 5 + 200 would overflow, so this write is refused with its offset and length in the
  // message.
  auto wrapped = cache.write(device, kMax - 5, data);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().reason, format_text("write past end of device (offset {}, length 200)", kMax - 5));

  // Commit writes only bytes inside the device, the first 50 of data at E + 50; the top extent
  // writes nothing.
  ASSERT_TRUE(cache.commit(device).has_value());
  auto expected = original;
  std::copy(data.begin(), data.begin() + 50, expected.begin() + E + 50);
  EXPECT_EQ(device.bytes(), expected);
  EXPECT_TRUE(cache.is_clean());
}

// Runs once with rollback and once with commit, each on a fresh bound-1 cache over the same
// device.
TEST(Cache, RollbackAndCommitDecideWhatASpilledExtentReadsNext) {
  kvtest::MemoryDevice device(kvtest::random_bytes(3 * E, 8));
  const auto original = device.bytes();
  const auto data = kvtest::random_bytes(E, 9);
  for (bool commit : {false, true}) {
    SessionCache cache(1, false);
    ASSERT_TRUE(cache.write(device, 0, data).has_value());
    read_back(cache, device, E, 1);  // extent 0 now lives only in its slot
    ASSERT_TRUE(cache.has_spill());
    ASSERT_TRUE(cache.is_modified());
    if (commit) {
      ASSERT_TRUE(cache.commit(device).has_value());
      // After commit the spilled bytes are on the device, and the extent reads back clean.
      EXPECT_EQ(read_back(cache, device, 0, E), data);
      EXPECT_FALSE(cache.is_dirty(0));
    } else {
      // Rollback discards the slot, so extent 0 reads the device's original bytes and the device
      // is untouched.
      cache.rollback();
      EXPECT_EQ(read_back(cache, device, 0, E), std::vector<std::uint8_t>(original.begin(), original.begin() + E));
      EXPECT_EQ(device.bytes(), original);
    }
    EXPECT_FALSE(cache.has_spill());
    EXPECT_TRUE(cache.is_clean());
  }
}

// Bound 2: writing extents 0 and 2 and then reading 1 and 3 spills both written extents in turn.
TEST(Cache, DirtyIterationHandsEachOffsetOnceWithItsNewestBytes) {
  kvtest::MemoryDevice device(kvtest::random_bytes(4 * E, 10));
  SessionCache cache(2, false);
  const auto v1 = kvtest::random_bytes(E, 11);
  const auto v2 = kvtest::random_bytes(E, 12);
  const auto c = kvtest::random_bytes(E, 13);
  ASSERT_TRUE(cache.write(device, 0, v1).has_value());
  ASSERT_TRUE(cache.write(device, 2 * E, c).has_value());
  read_back(cache, device, E, 1);
  read_back(cache, device, 3 * E, 1);  // both written extents spilled
  // Extent 0 now has a resident copy (v2) and an older slot copy (v1); iteration must hand only
  // v2.
  ASSERT_TRUE(cache.write(device, 0, v2).has_value());  // extent 0 resident again, newer than its slot
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> handed;
  ASSERT_TRUE(cache
                  .for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
                    handed.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
                    return {};
                  })
                  .has_value());
  // Two offsets, in ascending order, each handed once.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].first, 0u);
  EXPECT_EQ(handed[0].second, v2);
  EXPECT_EQ(handed[1].first, 2 * E);
  EXPECT_EQ(handed[1].second, c);
  // The writer's refusal ends the iteration and comes back unchanged.
  int calls = 0;
  auto r = cache.for_each_dirty_extent([&](std::uint64_t, std::span<const std::uint8_t>) -> Status {
    ++calls;
    return fail_io(ErrorCategory::NoSpace, "full");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "full");
  EXPECT_EQ(calls, 1);
}

// Bound 2: a prefetched page is taken only into a free place or over a clean resident; the
// resident, all-dirty and spilled cases drop it.
TEST(Cache, PrefetchedExtentsNeverDisplaceNewerOrDirtyOnes) {
  kvtest::MemoryDevice device(kvtest::random_bytes(8 * E, 14));
  SessionCache cache(2, false);
  const auto written = kvtest::random_bytes(10, 15);
  // Every byte of the page is `fill`, so a read shows whether the prefetched copy was taken.
  auto page = [](std::uint8_t fill) {
    ExtentData d = zeroed_extent();
    d->fill(fill);
    return d;
  };
  ASSERT_TRUE(cache.write(device, 0, written).has_value());
  cache.insert_prefetched_extent(0, page(0xAA));  // resident: dropped
  EXPECT_EQ(read_back(cache, device, 0, 10), written);
  cache.insert_prefetched_extent(E, page(0xBB));  // room: taken, clean
  EXPECT_FALSE(cache.is_dirty(E));
  EXPECT_EQ(read_back(cache, device, E, 3), std::vector<std::uint8_t>(3, 0xBB));
  cache.insert_prefetched_extent(2 * E, page(0xCC));  // full: the clean one gives way
  EXPECT_FALSE(cache.is_resident(E));
  EXPECT_TRUE(cache.is_resident(2 * E));
  // Writing extent 2 leaves both residents dirty, so the next prefetch has nothing clean to
  // displace.
  ASSERT_TRUE(cache.write(device, 2 * E, written).has_value());
  cache.insert_prefetched_extent(3 * E, page(0xDD));  // nothing clean: dropped
  EXPECT_FALSE(cache.is_resident(3 * E));
  read_back(cache, device, 4 * E, 1);  // extent 0 spills
  ASSERT_TRUE(cache.slot_of(0).has_value());
  ASSERT_FALSE(cache.is_resident(0));
  cache.insert_prefetched_extent(0, page(0xEE));  // spilled: dropped
  // The spilled write wins over the 0xEE page.
  EXPECT_EQ(read_back(cache, device, 0, 10), written);
  EXPECT_LE(cache.resident_count(), 2u);
}

// The third argument names the extent being copied from, which must stay resident even as the
// least recently used; both calls expect a page handed back, once after extent E gives way and
// once when the prefetch itself is refused.
TEST(Cache, APrefetchNeverGivesUpThePageBeingCopied) {
  kvtest::MemoryDevice device(kvtest::random_bytes(8 * E, 19));
  SessionCache cache(2, false);
  read_back(cache, device, 0, 1);
  read_back(cache, device, E, 1);
  // Extent 0 is the least recently used, but it is being copied from: extent E goes instead.
  ExtentData spare = cache.insert_prefetched_extent(2 * E, zeroed_extent(), 0);
  EXPECT_TRUE(spare != nullptr);
  EXPECT_TRUE(cache.is_resident(0));
  EXPECT_FALSE(cache.is_resident(E));
  // With bound 1 the only resident extent is the one being copied from, so the prefetch of E is
  // refused.
  SessionCache one(1, false);
  read_back(one, device, 0, 1);
  ExtentData dropped = one.insert_prefetched_extent(E, zeroed_extent(), 0);
  EXPECT_TRUE(dropped != nullptr);
  EXPECT_TRUE(one.is_resident(0));
  EXPECT_FALSE(one.is_resident(E));
  // touch_resident returns the resident page, still the device's bytes here, and null for an
  // extent not held.
  ASSERT_NE(one.touch_resident(0), nullptr);
  EXPECT_EQ(one.touch_resident(0)->at(5), device.bytes()[5]);
  EXPECT_EQ(one.touch_resident(E), nullptr);
}

// Writes seeded random bytes to a zeroed device and rereads them by seed at the end; both bounds
// take seven writes, but only bound 8 starts the offload writer, on the seventh.
TEST(Cache, PrespillRunsOnlyNearTheBoundAndForLargeEnoughCaches) {
  kvtest::MemoryDevice device(std::vector<std::uint8_t>(32 * E, 0));
  for (std::uint64_t bound : {3u, 8u}) {
    SessionCache cache(bound, true);
    for (std::uint64_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(cache.write(device, i * E, kvtest::random_bytes(10, i)).has_value());
      EXPECT_FALSE(cache.has_offloader()) << "bound " << bound << " after " << i + 1 << " extents";
    }
    ASSERT_TRUE(cache.write(device, 6 * E, kvtest::random_bytes(10, 6)).has_value());
    // 7 of 8 resident reaches bound - bound/8: pre-spill starts; a bound of 3 never does.
    EXPECT_EQ(cache.has_offloader(), bound == 8);
    // Queued jobs never exceed kMaxOffloadInFlight; wait_in_flight lets the counts settle before
    // they are checked.
    EXPECT_LE(cache.in_flight_count(), kMaxOffloadInFlight);
    cache.wait_in_flight();
    if (bound == 8) {
      EXPECT_EQ(cache.prespilled_count(), 4u);  // the four least recently written
      EXPECT_EQ(cache.resident_count(), 3u);
      // Extents 0 to 3 now live only in their slots.
      for (std::uint64_t i = 0; i < 4; ++i) EXPECT_FALSE(cache.is_resident(i * E));
      EXPECT_TRUE(cache.slot_of(0).has_value());
    }
    // Every extent, whether resident, prespilled or spilled under bound 3, reads back its own
    // bytes.
    for (std::uint64_t i = 0; i < 7; ++i) {
      EXPECT_EQ(read_back(cache, device, i * E, 10), kvtest::random_bytes(10, i));
    }
  }
}

// Bound 1 with one dirty extent: reading extent E must spill it, and a fault at file creation or
// slot write fails that read.
TEST(Cache, ASpillThatFailsKeepsTheVictimAndFailsTheOperation) {
  kvtest::MemoryDevice device(kvtest::random_bytes(4 * E, 16));
  const auto data = kvtest::random_bytes(E, 17);
  auto faults = std::make_shared<ScriptedFaults>();
  for (SpillStep step : {SpillStep::CreateFile, SpillStep::WriteSlot}) {
    SessionCache cache(1, false);
    cache.set_spill_faults_for_testing(faults);
    ASSERT_TRUE(cache.write(device, 0, data).has_value());
    // The same faults object carries into the second round, and it is reset before each round
    // ends.
    faults->failing = step;
    std::vector<std::uint8_t> buf(10);
    auto r = cache.read(device, E, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, step == SpillStep::CreateFile
                                    ? "cannot create session storage '(injected)': Input/output error"
                                    : "session spill write failed: Input/output error");
    // The failed spill leaves extent 0 resident and dirty with its data.
    EXPECT_TRUE(cache.is_dirty(0));
    EXPECT_EQ(read_back(cache, device, 0, E), data);
    faults->failing.reset();
    // With the fault cleared, the same read spills and succeeds.
    EXPECT_EQ(read_back(cache, device, E, 10), std::vector<std::uint8_t>(device.bytes().begin() + E, device.bytes().begin() + E + 10));
    // A slot that cannot be read back leaves the extent in its slot.
    faults->failing = SpillStep::ReadSlot;
    // Extent 0 now lives in its slot, and the ReadSlot fault refuses the reload.
    r = cache.read(device, 0, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, "session spill read failed: Input/output error");
    faults->failing.reset();
    EXPECT_EQ(read_back(cache, device, 0, E), data);
  }
}

// Bound 8 with pre-spill, while the spill file cannot be created: pre-spill switches off and stays
// off once the fault is cleared.
TEST(Cache, PrespillSwitchesOffWhenItsFileCannotBeCreated) {
  kvtest::MemoryDevice device(std::vector<std::uint8_t>(16 * E, 0));
  auto faults = std::make_shared<ScriptedFaults>();
  faults->failing = SpillStep::CreateFile;
  SessionCache cache(8, true);
  cache.set_spill_faults_for_testing(faults);
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(cache.write(device, i * E, kvtest::random_bytes(10, i)).has_value());
  EXPECT_FALSE(cache.offload_enabled());
  EXPECT_FALSE(cache.has_offloader());
  faults->failing.reset();
  // Writes 8 to 11 pass the bound after the fault is cleared, so ordinary spills run, and all
  // twelve extents still read back.
  for (std::uint64_t i = 8; i < 12; ++i) ASSERT_TRUE(cache.write(device, i * E, kvtest::random_bytes(10, i)).has_value());
  EXPECT_FALSE(cache.has_offloader());
  for (std::uint64_t i = 0; i < 12; ++i) EXPECT_EQ(read_back(cache, device, i * E, 10), kvtest::random_bytes(10, i));
}

// The offload writer starts at seven of eight resident, but each of its writes fails, so nothing
// counts as prespilled and all seven stay resident and dirty.
TEST(Cache, FailedOffloadWritesKeepTheExtentDirtyInMemory) {
  kvtest::MemoryDevice device(std::vector<std::uint8_t>(16 * E, 0));
  auto faults = std::make_shared<ScriptedFaults>();
  faults->failing = SpillStep::OffloadWrite;
  SessionCache cache(8, true);
  cache.set_spill_faults_for_testing(faults);
  for (std::uint64_t i = 0; i < 7; ++i) ASSERT_TRUE(cache.write(device, i * E, kvtest::random_bytes(10, i)).has_value());
  ASSERT_TRUE(cache.has_offloader());
  cache.wait_in_flight();
  EXPECT_EQ(cache.prespilled_count(), 0u);
  EXPECT_EQ(cache.resident_count(), 7u);
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_TRUE(cache.is_dirty(i * E));
}

// Twenty caches each queue offload jobs through 40 writes at bound 8 and are destroyed at once;
// the five-second limit catches a destructor that waits out the whole queue.
TEST(Cache, DroppingACacheJoinsItsOffloadWriterPromptly) {
  kvtest::MemoryDevice device(std::vector<std::uint8_t>(64 * E, 0));
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    SessionCache cache(8, true);
    for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(cache.write(device, i * E, kvtest::random_bytes(10, i)).has_value());
    ASSERT_TRUE(cache.has_offloader());
    // Dropped with jobs still queued.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Bound 2 with pre-spill: five half-extent writes at E/4 into five extents force spills, and
// commit must write every dirty extent, spilled or resident.
TEST(Cache, AuthoredCommitWritesDirtyExtentsAndMarksTheCacheCommitted) {
  kvtest::MemoryDevice device(kvtest::random_bytes(5 * E + 7, 18));
  auto expected = device.bytes();
  SessionCache cache(2, true);
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto data = kvtest::random_bytes(E / 2, 100 + i);
    const std::uint64_t at = i * E + E / 4;
    ASSERT_TRUE(cache.write(device, at, data).has_value());
    std::copy(data.begin(), data.end(), expected.begin() + at);
  }
  ASSERT_TRUE(cache.is_modified());
  ASSERT_TRUE(cache.commit(device).has_value());
  EXPECT_EQ(device.bytes(), expected);
  EXPECT_TRUE(cache.is_clean());
  // A refused device write leaves the cache as it was.
  kvtest::MemoryDevice locked(std::vector<std::uint8_t>(2 * E, 0), false);
  SessionCache other(4, false);
  ASSERT_TRUE(other.write(locked, 5, kvtest::random_bytes(5, 1)).has_value());
  // The commit fails with ReadOnly, and the modified flag and extent 0's dirty state both remain.
  auto r = other.commit(locked);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().category, ErrorCategory::ReadOnly);
  EXPECT_TRUE(other.is_modified());
  EXPECT_TRUE(other.is_dirty(0));
}
