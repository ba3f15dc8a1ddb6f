// The session cache against a flat byte model: random reads, writes, rollbacks, commits and
// undoable verbs at bounds 1 to 9, with pre-spill on and off, and with spill steps failing at
// random.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/cache.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

constexpr std::uint64_t kExtents = 15;
constexpr std::uint64_t kDeviceLen = (kExtents - 1) * kExtentSize + 4321;

class RandomFaults final : public SpillFaults {
 public:
  RandomFaults(std::uint64_t seed, double probability) : rng_(seed), probability_(probability) {}
  bool fail(SpillStep) override {
    // The enabled switch lets the test turn injection off around its own checking calls, so those
    // cannot fail; while off, no number is drawn, so the failure sequence depends only on calls
    // made while on.
    if (!enabled) return false;
    // Each spill step fails with the given probability whatever its kind, and every failure is
    // counted in injected.
    const bool f = std::uniform_real_distribution<double>(0, 1)(rng_) < probability_;
    if (f) ++injected;
    return f;
  }
  bool enabled = true;
  int injected = 0;

 private:
  std::mt19937_64 rng_;
  double probability_;
};

// Cheap distinct bytes: the model runs write megabytes of them.
std::vector<std::uint8_t> stamp_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  // The seed only picks where the sequence starts, so equal seeds give equal bytes and different
  // seeds give bytes that a stale extent will not match by chance.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    std::memcpy(out.data() + i, &z, 8);
  }
  // A tail shorter than eight bytes comes straight from the bytes of x: n = 11 fills bytes 0 to 7
  // in the loop and bytes 8 to 10 from the low three bytes of x.
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
  return out;
}

bool is_spill_failure(const Error& e) {
  // rfind with position 0 is a starts-with test. These three prefixes are the only errors a run
  // with injected failures may report; any other reason fails the test.
  return e.reason.rfind("session spill write failed: ", 0) == 0 || e.reason.rfind("session spill read failed: ", 0) == 0 ||
         e.reason.rfind("cannot create session storage ", 0) == 0;
}

// committed is what the device must hold after the last commit, pending is what a read through the
// cache must return, and modified is what is_modified must report.
struct Model {
  std::vector<std::uint8_t> committed;
  std::vector<std::uint8_t> pending;
  bool modified = false;
};

class CacheModelRun {
 public:
  // The model starts as a copy of the device. The operation generator mixes in the bound, so each
  // bound draws a different sequence.
  CacheModelRun(std::uint64_t bound, bool prespill, std::uint64_t seed, bool faults, bool verbs = false)
      : device_(stamp_bytes(kDeviceLen, seed)), cache_(bound, prespill), rng_(seed * 7919 + bound), verbs_(verbs) {
    model_.committed = device_.bytes();
    model_.pending = device_.bytes();
    if (faults) {
      faults_ = std::make_shared<RandomFaults>(seed ^ 0x5eed, 0.15);
      cache_.set_spill_faults_for_testing(faults_);
    }
  }

  void run(int steps) {
    // An ASSERT inside a helper returns only from that helper, so the loop checks for a fatal
    // failure itself.
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE(format_text("step {}", step));
      // Out of 100: reads 0 to 39, writes 40 to 84, rollbacks 85 to 88, commits 89 to 94,
      // invariant checks 95 to 99. With verbs on, 30 to 59 become verbs, taking 10 from reads and
      // 20 from writes.
      const int op = pick(0, 99);
      if (verbs_ && op >= 30 && op < 60) do_verb();
      else if (op < 40) do_read();
      else if (op < 85) do_write();
      else if (op < 89) do_rollback();
      else if (op < 95) do_commit();
      else check_invariants();
    }
    finish();
  }

  int injected() const { return faults_ ? faults_->injected : 0; }

 private:
  // Both ends are inclusive.
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }

  // Offsets cluster around extent boundaries, where the arithmetic has its edges.
  std::uint64_t random_offset() {
    const std::uint64_t e = pick(0, kExtents - 1) * kExtentSize;
    switch (pick(0, 3)) {
      case 0: return e;
      case 1: return e + pick(0, kExtentSize - 1);
      // Starts 1 to 16 bytes before a boundary, so a span crosses from one extent into the next.
      case 2: return e > 0 ? e - pick(1, 16) : 0;
      // Case 1 is the only one that can pass kDeviceLen, inside the last extent. do_write clamps,
      // and do_read expects the refusal.
      default: return std::min<std::uint64_t>(kDeviceLen, e + pick(0, 64));
    }
  }
  std::uint64_t random_length() {
    switch (pick(0, 3)) {
      // Zero is allowed, so empty reads and writes occur.
      case 0: return pick(0, 16);
      case 1: return pick(1, kExtentSize);
      // Up to past the pass-through length, so that large reads meet resident, spilled and
      // absent extents in one span.
      case 2: return pick(kExtentSize, kPassThroughBytes + 2 * kExtentSize);
      default: return pick(1, 4096);
    }
  }

  void set_faults(bool on) {
    if (faults_) faults_->enabled = on;
  }

  void do_read() {
    // One read in 21 starts within 10 bytes of the end, so most of these run past it.
    const std::uint64_t offset = pick(0, 20) == 0 ? kDeviceLen - pick(0, 10) : random_offset();
    const std::uint64_t n = random_length();
    std::vector<std::uint8_t> buf(n);
    auto r = cache_.read(device_, offset, buf);
    // An out-of-range span must be refused with exactly this message, with or without injected
    // failures.
    if (!span_within(offset, n, kDeviceLen)) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, format_text("read past end of device (offset {}, length {})", offset, n));
      return;
    }
    if (!r) {
      // A failed in-range read is accepted only as a spill failure. A read changes no bytes, so
      // the model stays as it is.
      ASSERT_TRUE(faults_) << r.error().reason;
      ASSERT_TRUE(is_spill_failure(r.error())) << r.error().reason;
      return;
    }
    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model_.pending.begin() + offset)) << "offset " << offset << " n " << n;
  }

  void do_write() {
    std::uint64_t offset = random_offset();
    std::uint64_t n = random_length();
    // At offset kDeviceLen, n becomes 0: an empty write, which must not set modified.
    if (offset > kDeviceLen) offset = kDeviceLen;
    n = std::min(n, kDeviceLen - offset);
    const auto data = stamp_bytes(n, pick(0, UINT64_MAX - 1));
    auto r = cache_.write(device_, offset, data);
    if (r) {
      std::copy(data.begin(), data.end(), model_.pending.begin() + offset);
      if (n > 0) model_.modified = true;
      // However many writes pile up, offloads in flight stay within kMaxOffloadInFlight.
      ASSERT_LE(cache_.in_flight_count(), kMaxOffloadInFlight);
      return;
    }
    ASSERT_TRUE(faults_) << r.error().reason;
    ASSERT_TRUE(is_spill_failure(r.error())) << r.error().reason;
    // A write that failed partway wrote a leading run of its extents and nothing after.
    set_faults(false);
    std::vector<std::uint8_t> now(n);
    ASSERT_TRUE(cache_.read(device_, offset, now).has_value());
    set_faults(true);
    bool still_new = true;
    // The span is walked in extent-sized pieces. With E = kExtentSize, offset = E - 10 and n = 30
    // give [E-10, E) and [E, E+20). Each piece must be wholly old or wholly new, and after the
    // first piece that is not new, every later piece must be old.
    for (std::uint64_t from = offset; from < offset + n;) {
      const std::uint64_t to = std::min(offset + n, (from / kExtentSize + 1) * kExtentSize);
      const bool is_new = std::equal(now.begin() + (from - offset), now.begin() + (to - offset), data.begin() + (from - offset));
      const bool is_old = std::equal(now.begin() + (from - offset), now.begin() + (to - offset), model_.pending.begin() + from);
      ASSERT_TRUE(is_new || is_old) << "extent at " << from << " holds neither the old nor the new bytes";
      if (!is_new) still_new = false;
      ASSERT_TRUE(still_new || is_old) << "extent at " << from << " written after an earlier one failed";
      // Only bytes that really changed mark the model modified.
      if (is_new && !is_old) model_.modified = true;
      from = to;
    }
    // The model adopts the cache's partial outcome as the new pending state.
    std::copy(now.begin(), now.end(), model_.pending.begin() + offset);
  }

  std::set<std::uint64_t> dirty_offsets() {
    // The wait and the walk run with injection off, so the snapshot cannot fail.
    set_faults(false);
    cache_.wait_in_flight();
    std::set<std::uint64_t> out;
    EXPECT_TRUE(cache_
                    .for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t>) -> Status {
                      out.insert(offset);
                      return {};
                    })
                    .has_value());
    set_faults(true);
    return out;
  }

  // A verb of one to four writes under an undo point: whole, or as though never begun.
  void do_verb() {
    // Snapshots are taken before the undo point opens, so the undo can be checked against them.
    // after follows only the writes that succeed.
    const std::set<std::uint64_t> dirty_before = dirty_offsets();
    const bool modified_before = cache_.is_modified();
    std::vector<std::uint8_t> after = model_.pending;
    cache_.begin_undoable();
    Status done;
    // Some verbs write many small pieces close together, as a directory or FAT update does, and
    // some give up after writing for a reason of their own, which undoes them as a failed
    // spill does.
    const int writes = static_cast<int>(pick(1, 4) * (pick(0, 3) == 0 ? 8 : 1));
    // One verb in four is given up even when every write succeeds.
    const bool abandon = pick(0, 3) == 0;
    std::uint64_t last = random_offset();
    for (int w = 0; w < writes && done; ++w) {
      // Lands from 24 bytes before the last offset to 40 after it, never below 0; the next line
      // caps it at kDeviceLen.
      const std::uint64_t near = last - std::min<std::uint64_t>(last, 24) + pick(0, 64);
      const std::uint64_t offset = std::min(pick(0, 2) == 0 ? near : random_offset(), kDeviceLen);
      last = offset;
      // One length in four is tripled, then cut to the room left on the device.
      const std::uint64_t n = std::min(random_length() * (pick(0, 3) == 0 ? 3 : 1), kDeviceLen - offset);
      const auto data = stamp_bytes(n, pick(0, UINT64_MAX - 1));
      done = cache_.write(device_, offset, data);
      if (done) std::copy(data.begin(), data.end(), after.begin() + offset);
      if (done && pick(0, 1) == 0) {
        std::vector<std::uint8_t> buf(random_length());
        const std::uint64_t at = std::min(random_offset(), kDeviceLen - buf.size());
        // The read is made only when the buffer fits the device. A read that fails ends the verb
        // just as a failed write does.
        if (buf.size() <= kDeviceLen) done = cache_.read(device_, at, buf);
      }
    }
    if (done && !abandon) {
      // A finished, kept verb closes its undo point, and the model adopts every write it made.
      cache_.end_undoable();
      if (after != model_.pending) model_.modified = true;
      model_.pending = std::move(after);
      return;
    }
    // An abandoned verb reaches here with done still holding success, so only a real failure is
    // checked.
    if (!done) {
      ASSERT_TRUE(faults_) << done.error().reason;
      ASSERT_TRUE(is_spill_failure(done.error())) << done.error().reason;
    }
    cache_.undo();
    // After undo no undo point remains, the flag and dirty set equal the snapshots, and a full
    // read equals pending, which the verb never changed.
    EXPECT_FALSE(cache_.undoable());
    EXPECT_EQ(cache_.is_modified(), modified_before);
    EXPECT_EQ(dirty_offsets(), dirty_before);
    set_faults(false);
    std::vector<std::uint8_t> all(kDeviceLen);
    ASSERT_TRUE(cache_.read(device_, 0, all).has_value());
    set_faults(true);
    ASSERT_EQ(all, model_.pending) << "an undone verb left a change";
  }

  void do_rollback() {
    cache_.rollback();
    model_.pending = model_.committed;
    model_.modified = false;
    // A rollback leaves nothing in flight and no spill.
    EXPECT_EQ(cache_.in_flight_count(), 0u);
    EXPECT_FALSE(cache_.has_spill());
  }

  void do_commit() {
    auto r = cache_.commit(device_);
    if (r) {
      model_.committed = model_.pending;
      model_.modified = false;
      // A successful commit leaves the device equal to pending, byte for byte.
      ASSERT_EQ(device_.bytes(), model_.pending);
      return;
    }
    ASSERT_TRUE(faults_) << r.error().reason;
    ASSERT_TRUE(is_spill_failure(r.error())) << r.error().reason;
    // The cache is unchanged; the device may hold some of the extents already.
    for (std::uint64_t e = 0; e < kDeviceLen; e += kExtentSize) {
      const std::uint64_t end = std::min(kDeviceLen, e + kExtentSize);
      const bool old = std::equal(device_.bytes().begin() + e, device_.bytes().begin() + end, model_.committed.begin() + e);
      const bool now = std::equal(device_.bytes().begin() + e, device_.bytes().begin() + end, model_.pending.begin() + e);
      ASSERT_TRUE(old || now) << "extent " << e;
    }
    // committed takes the device's mix of old and new extents, while pending and modified stay.
    // Later device checks compare against that mix.
    model_.committed = device_.bytes();
  }

  void check_invariants() {
    EXPECT_EQ(cache_.is_modified(), model_.modified);
    EXPECT_LE(cache_.resident_count(), cache_.bound());
    EXPECT_LE(cache_.in_flight_count(), kMaxOffloadInFlight);
    EXPECT_EQ(device_.bytes(), model_.committed);
    // Below kPrespillMinBound, no offloader may exist.
    if (!cache_.offload_enabled() || cache_.bound() < kPrespillMinBound) {
      if (cache_.bound() < kPrespillMinBound) EXPECT_FALSE(cache_.has_offloader());
    }
  }

  void finish() {
    set_faults(false);
    check_invariants();
    cache_.wait_in_flight();
    // Every dirty byte is handed over once, in ascending order, with the model's bytes.
    std::set<std::uint64_t> seen;
    std::uint64_t last = 0;
    bool first = true;
    ASSERT_TRUE(cache_
                    .for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
                      // Strictly rising offsets rule out both disorder and repeats.
                      EXPECT_TRUE(first || offset > last);
                      first = false;
                      last = offset;
                      seen.insert(offset);
                      // Each extent is handed over at full size. For the last one, n = kDeviceLen
                      // - offset = 4321 device bytes, and the rest must be zero.
                      EXPECT_EQ(bytes.size(), kExtentSize);
                      const std::uint64_t n = std::min(kExtentSize, kDeviceLen - offset);
                      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + n, model_.pending.begin() + offset));
                      EXPECT_TRUE(std::all_of(bytes.begin() + n, bytes.end(), [](std::uint8_t b) { return b == 0; }));
                      return {};
                    })
                    .has_value());
    for (std::uint64_t e = 0; e < kDeviceLen; e += kExtentSize) {
      const std::uint64_t end = std::min(kDeviceLen, e + kExtentSize);
      // Every extent that differs from committed must be dirty. A dirty extent equal to committed
      // is allowed, since it may come from a partial commit or a write of the same bytes.
      if (!std::equal(model_.pending.begin() + e, model_.pending.begin() + end, model_.committed.begin() + e)) {
        EXPECT_TRUE(seen.contains(e)) << "changed extent " << e << " is not dirty";
      }
    }
    std::vector<std::uint8_t> all(kDeviceLen);
    ASSERT_TRUE(cache_.read(device_, 0, all).has_value());
    ASSERT_EQ(all, model_.pending);
    // A last commit without injection must succeed and leave the cache clean.
    ASSERT_TRUE(cache_.commit(device_).has_value());
    ASSERT_EQ(device_.bytes(), model_.pending);
    EXPECT_TRUE(cache_.is_clean());
  }

  kvtest::MemoryDevice device_;
  SessionCache cache_;
  std::mt19937_64 rng_;
  Model model_;
  // Null when a run has no injected failures; injected() then answers 0, and any failure fails the
  // test.
  std::shared_ptr<RandomFaults> faults_;
  bool verbs_ = false;
};

// 400 steps of the model at every bound 1 to 9, pre-spill off and on, for each seed; answers
// how many spill steps were made to fail.
int run_at_every_bound(std::initializer_list<std::uint64_t> seeds, bool faults, bool verbs) {
  // Every combination of 9 bounds, both pre-spill settings and the seeds gets a fresh device and
  // cache. The loop returns at the first fatal failure, so the trace names that combination.
  int injected = 0;
  for (std::uint64_t bound = 1; bound <= 9; ++bound) {
    for (bool prespill : {false, true}) {
      for (std::uint64_t seed : seeds) {
        SCOPED_TRACE(format_text("bound {} prespill {} seed {}", bound, prespill, seed));
        CacheModelRun run(bound, prespill, seed, faults, verbs);
        run.run(400);
        injected += run.injected();
        if (::testing::Test::HasFatalFailure()) return injected;
      }
    }
  }
  return injected;
}

}  // namespace

TEST(CacheModel, AgreesWithAFlatByteModelAtEveryBound) { run_at_every_bound({1, 2, 3}, false, false); }

TEST(CacheModel, AVerbAbandonedAfterItsWritesLeavesBytesAndDirtySetAsBefore) {
  run_at_every_bound({31, 32, 33}, false, true);
}

TEST(CacheModel, InjectedSpillFailuresLoseNoDirtyByte) {
  const int injected = run_at_every_bound({11, 12, 13}, true, false);
  // Across 54 runs of 400 steps at probability 0.15, more than 500 failures show that the failure
  // paths were actually exercised.
  if (!HasFatalFailure()) EXPECT_GT(injected, 500);
}

TEST(CacheModel, AVerbUndoneAfterASpillFailureLeavesBytesAndDirtySetAsBefore) {
  const int injected = run_at_every_bound({21, 22, 23}, true, true);
  if (!HasFatalFailure()) EXPECT_GT(injected, 500);
}
