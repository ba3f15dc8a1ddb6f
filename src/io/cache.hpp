// The bounded write-back cache of 64 KiB extents in front of a Device. It never writes back on
// its own: a written extent stays dirty until a commit writes it out or a rollback discards
// it. When room is needed the least recently used extent leaves memory; a dirty one goes to its
// slot in a session storage file and is read back from there. A cache that pre-spills copies
// its least recently used dirty extents into their slots ahead of time on a background offload
// writer, so that the next eviction costs no write.
//
// One thread uses a cache at a time. The offload writer never touches the cache: it receives
// jobs that own their bytes and answers with completions that the owner's thread applies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "io/device.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kExtentSize = 65536;
// Pre-spill needs at least this many extents, and keeps at most kMaxOffloadInFlight jobs queued.
inline constexpr std::uint64_t kPrespillMinBound = 4;
inline constexpr std::size_t kMaxOffloadInFlight = 4;
// A read at least this long takes what the cache does not hold straight from the device into
// the caller's buffer, and leaves it out of the cache: a large read is rarely read again soon,
// and copying it through the cache would only push out what is.
inline constexpr std::uint64_t kPassThroughBytes = 4 * kExtentSize;

using ExtentBytes = std::array<std::uint8_t, kExtentSize>;
using ExtentData = std::unique_ptr<ExtentBytes>;

// A buffer of one extent whose bytes are all zero.
ExtentData zeroed_extent();

struct Extent {
  ExtentData data;  // 65,536 bytes; past the device's end they are zero
  bool dirty = false;
  std::uint64_t used = 0;     // clock value of the last read or write
  std::uint64_t version = 0;  // clock value of the last write, or of the load
  // The extent's spill slot holds exactly these bytes (read back from it, not written since).
  bool slot_current = false;
};

struct Spill {
  SharedFile file;                         // a session storage file
  std::map<std::uint64_t, std::uint64_t> slots;  // extent offset -> slot; kept until the spill is dropped
  std::uint64_t next_slot = 0;
};

// Test hook: lets a test make chosen spill steps fail as though the platform had refused them.
enum class SpillStep : std::uint8_t { CreateFile, WriteSlot, ReadSlot, OffloadWrite };
class SpillFaults {
 public:
  virtual ~SpillFaults() = default;
  // Asked on the cache owner's thread just before the step; true makes it fail.
  virtual bool fail(SpillStep step) = 0;
};

struct Offloader;

// Called with each dirty extent's offset and its 65,536 bytes.
using ExtentWriter = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

class SessionCache {
 public:
  // ceil(cache_bytes / 65,536), and 1 when that is 0.
  static std::uint64_t bound_for(std::uint64_t cache_bytes);

  SessionCache(std::uint64_t bound, bool offload_enabled);
  ~SessionCache();
  SessionCache(SessionCache&&) noexcept;
  SessionCache& operator=(SessionCache&&) noexcept;

  // Fills the buffer from `device` through the cache; a read passing device.len() is refused
  // with "read past end of device (offset {}, length {})".
  Status read(Device& device, std::uint64_t offset, std::span<std::uint8_t> buffer);
  // Writes into the cache; the layers above bound their writes, so nothing here compares with
  // device.len(). Only a range whose end passes 2^64 is refused.
  Status write(Device& device, std::uint64_t offset, std::span<const std::uint8_t> data);
  // An extent the read-ahead worker loaded; dropped whenever the cache holds a newer copy or
  // has no clean extent to give up for it. Never spills, never waits. Answers the buffer it
  // no longer needs (the one handed in when dropped, or the evicted extent's), for reuse.
  // `keep`, when given, is never the extent given up (a page a reader is copying from).
  ExtentData insert_prefetched_extent(std::uint64_t offset, ExtentData bytes,
                                      std::optional<std::uint64_t> keep = std::nullopt);
  // The bytes of a resident extent, touched as a read touches them; null when not resident.
  // Valid until the extent leaves the cache.
  const ExtentBytes* touch_resident(std::uint64_t offset);
  // Hands every dirty offset once, ascending: resident bytes where resident, else its slot's.
  // Changes nothing; callers wait for in-flight jobs first.
  Status for_each_dirty_extent(const ExtentWriter& writer);
  // Changes whenever the bytes the cache answers may have changed (a write, a rollback, a
  // commit); never the same for two caches, so a value seen once names one state of one cache.
  std::uint64_t generation() const { return generation_; }
  bool is_clean() const;
  // Whether a dirty extent starts below `end`.
  bool has_dirty_below(std::uint64_t end) const;
  bool is_modified() const { return !is_clean(); }
  void mark_committed();
  void rollback();
  void wait_in_flight();
  // The authored-medium commit: every dirty extent, clipped to device.len(), written to
  // `device`; then marked committed. On failure the cache is unchanged.
  Status commit(Device& device);
  // The same with a writer of the caller's own: every dirty extent handed over in ascending
  // order, then marked committed; on failure the cache is unchanged.
  Status commit(const ExtentWriter& writer);

  // A write verb's undo point. Between begin_undoable() and end_undoable(), the first write to
  // each extent remembers what the extent was (its bytes, or the spill slot that holds them,
  // which is then never written over); undo() puts every such extent back, so that the bytes
  // read, the dirty set and the slots are as they were at begin_undoable(). undo() cannot
  // fail: it writes nothing, and what it puts back fits the bound. Sections do not nest.
  void begin_undoable();
  void end_undoable();
  void undo();
  bool undoable() const { return section_.has_value(); }

  // Introspection for owners and tests.
  std::uint64_t bound() const { return bound_; }
  std::size_t resident_count() const { return resident_.size(); }
  bool is_resident(std::uint64_t offset) const { return resident_.contains(offset); }
  bool is_dirty(std::uint64_t offset) const;
  std::size_t in_flight_count() const { return in_flight_.size(); }
  std::size_t prespilled_count() const { return prespilled_.size(); }
  bool offload_enabled() const { return offload_enabled_; }
  bool has_offloader() const { return offloader_ != nullptr; }
  bool has_spill() const { return spill_.has_value(); }
  std::optional<std::uint64_t> slot_of(std::uint64_t offset) const;
  std::uint64_t next_slot() const { return spill_ ? spill_->next_slot : 0; }
  std::string debug_string() const;

  void set_spill_faults_for_testing(std::shared_ptr<SpillFaults> faults) { faults_ = std::move(faults); }

 private:
  // What an extent was before an undoable section first wrote it.
  struct Before {
    bool dirty = false;
    std::optional<std::uint64_t> slot;  // its slot then, if any
    ExtentData bytes;                   // its dirty bytes when no slot held them
    // A dirty extent no slot holds, while it stays resident, keeps only the bytes each write
    // covered, in the order written: a small write verb then copies what it overwrites, not
    // 64 KiB per extent it touches. Evicting it, or pieces outgrowing an extent, turns them
    // into `bytes`.
    bool piecewise = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // (start in the extent, length)
    std::vector<std::uint8_t> piece_bytes;                         // their old bytes, in order
  };
  struct Section {
    std::map<std::uint64_t, Before> before;
  };

  using ResidentMap = std::map<std::uint64_t, Extent>;
  using UseIndex = std::set<std::pair<std::uint64_t, std::uint64_t>>;  // (used, offset)

  // `overwritten`: the caller is about to write every byte of the extent, so a copy the cache
  // does not hold is not read from the device.
  Result<Extent*> ensure_resident(Device& device, std::uint64_t offset, bool overwritten = false);
  Status read_through(Device& device, std::uint64_t offset, std::span<std::uint8_t> buffer);
  Status evict(std::uint64_t victim, ExtentData& recycled);
  std::optional<std::uint64_t> choose_victim() const;
  Status ensure_spill();
  std::uint64_t slot_for(std::uint64_t offset);
  Status write_slot(std::uint64_t slot, const ExtentBytes& bytes);
  Status read_spilled_extent(std::uint64_t slot, ExtentBytes& into);
  void prespill();
  bool start_offloader();
  void drain_offload_completions();
  void wait_one_completion();
  void apply_offload_completion(std::uint64_t offset, std::uint64_t version, bool ok);
  bool inject(SpillStep step);

  // Before bytes [from, to) of the extent at `offset` are written.
  void remember_before_write(std::uint64_t offset, const Extent& extent, std::uint32_t from, std::uint32_t to);
  // The open section's Before of the extent at `offset` while it is kept in pieces, else null.
  Before* piecewise_before(std::uint64_t offset);
  // Gives a piecewise Before its whole bytes, made from the resident extent.
  void make_before_whole(Before& before, const Extent& extent);
  static void put_pieces_back(const Before& before, ExtentBytes& into);

  void index_add(std::uint64_t offset, const Extent& extent);
  void index_remove(std::uint64_t offset, const Extent& extent);
  void touch(std::uint64_t offset, Extent& extent, bool writing);

  ResidentMap resident_;
  std::uint64_t bound_;
  std::uint64_t generation_;
  std::uint64_t clock_ = 0;
  std::optional<Spill> spill_;
  bool offload_enabled_;
  std::map<std::uint64_t, std::uint64_t> in_flight_;   // offset -> version sent
  std::map<std::uint64_t, std::uint64_t> prespilled_;  // offset -> version in its slot
  // Least-recent-use order of the clean and of the dirty resident extents.
  UseIndex clean_by_use_;
  UseIndex dirty_by_use_;
  std::shared_ptr<SpillFaults> faults_;
  std::optional<Section> section_;
  // Last, so that it is joined before anything it may still hold is dropped.
  std::unique_ptr<Offloader> offloader_;
};

}  // namespace kolvatine
