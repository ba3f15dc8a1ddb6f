/*
 * Caches a device's bytes in fixed-size extents keyed by aligned offset, with at most bound_ of
 * them resident. Reads and writes load extents through ensure_resident. When room is needed it
 * evicts the least recently used clean extent first, otherwise a dirty one, writing that one to a
 * slot in a session spill file. Writes mark extents dirty and stamp them with a version. Near the
 * bound, prespill sends copies of dirty extents to a background writer thread, and the completions
 * are drained at the start of each read and write. An undoable section keeps each extent's bytes
 * from before its first write so undo can restore them. commit hands every dirty extent, resident
 * or spilled, to a writer in offset order.
 */
#include "io/cache.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/session_storage.hpp"
#include "os/channel.hpp"
#include "os/thread.hpp"

namespace kolvatine {

namespace {

// One prespill job: a private copy of the bytes, a reference to the spill file, the slot to write,
// and the extent's offset and version at copy time, so the answer can be matched against the
// extent as it stands when it arrives.
struct OffloadJob {
  ExtentData data;
  SharedFile file;
  std::uint64_t slot = 0;
  std::uint64_t offset = 0;
  std::uint64_t version = 0;
  bool inject_failure = false;
};

// ok is false after a failed write, a slot offset that overflows, or an injected failure.
struct OffloadCompletion {
  std::uint64_t offset = 0;
  std::uint64_t version = 0;
  bool ok = false;
};

// Rounds down to the extent's start. If kExtentSize were 4096, offset 10000 would give 8192.
std::uint64_t extent_floor(std::uint64_t offset) { return offset - offset % kExtentSize; }

// The slot's file offset; slots are numbered densely from 0, so this cannot pass 2^63 before
// the spill file itself could.
std::optional<std::uint64_t> slot_offset(std::uint64_t slot) { return checked_mul<std::uint64_t>(slot, kExtentSize); }

// Runs until the job channel disconnects (recv yields nothing) or the cache has dropped its
// completion receiver.
void offload_worker(Receiver<OffloadJob> jobs, Sender<OffloadCompletion> completions) {
  while (auto job = jobs.recv()) {
    bool ok = false;
    if (!job->inject_failure) {
      if (auto at = slot_offset(job->slot)) ok = write_all_at(*job->file, *at, *job->data).has_value();
    }
    const OffloadCompletion done{job->offset, job->version, ok};
    job.reset();  // the bytes and the spill file's reference go before the answer
    if (!completions.send(done)) return;
  }
}

Error injected_fault_error(const char* what) {
  return Error::io(ErrorCategory::Io, format_text("{}: {}", what, OsError::from_errno(EIO).text()));
}

}  // namespace

// The background writer and its two channels. The mutex serialises the draining try_recv and the
// blocking recv, which can both run on the completion receiver.
struct Offloader {
  Sender<OffloadJob> jobs;
  std::mutex completions_mutex;
  Receiver<OffloadCompletion> completions;
  std::thread thread;

  // Disconnects the job channel: the writer finishes what is queued and ends.
  ~Offloader() {
    jobs.reset();
    // The join comes after the sender is reset: until then the worker's recv would keep waiting
    // for more jobs.
    join_quietly(thread);
  }
};

ExtentData zeroed_extent() { return std::make_unique<ExtentBytes>(); }

// The number of extents needed to hold cache_bytes, rounded up, and never less than one. For
// example, 0 bytes gives 1, and one byte more than an extent gives 2.
std::uint64_t SessionCache::bound_for(std::uint64_t cache_bytes) {
  return std::max<std::uint64_t>(1, ceil_div(cache_bytes, kExtentSize));
}

namespace {

// One counter for the whole process, so no two caches ever share a generation; the first value
// handed out is 1.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The bound is clamped to at least 1, so ensure_resident can always make room for the extent it is
// asked for.
SessionCache::SessionCache(std::uint64_t bound, bool offload_enabled)
    : bound_(std::max<std::uint64_t>(1, bound)), generation_(next_generation()), offload_enabled_(offload_enabled) {}

SessionCache::~SessionCache() = default;
SessionCache::SessionCache(SessionCache&&) noexcept = default;
SessionCache& SessionCache::operator=(SessionCache&&) noexcept = default;

bool SessionCache::is_dirty(std::uint64_t offset) const {
  auto it = resident_.find(offset);
  return it != resident_.end() && it->second.dirty;
}

std::optional<std::uint64_t> SessionCache::slot_of(std::uint64_t offset) const {
  if (!spill_) return std::nullopt;
  auto it = spill_->slots.find(offset);
  if (it == spill_->slots.end()) return std::nullopt;
  return it->second;
}

// Each index is ordered by (used, offset), so iterating it visits the least recently used extent
// first.
void SessionCache::index_add(std::uint64_t offset, const Extent& extent) {
  (extent.dirty ? dirty_by_use_ : clean_by_use_).emplace(extent.used, offset);
}

void SessionCache::index_remove(std::uint64_t offset, const Extent& extent) {
  (extent.dirty ? dirty_by_use_ : clean_by_use_).erase({extent.used, offset});
}

void SessionCache::touch(std::uint64_t offset, Extent& extent, bool writing) {
  // The index entry is moved, not reallocated: every read and write passes here.
  auto node = (extent.dirty ? dirty_by_use_ : clean_by_use_).extract({extent.used, offset});
  // The logical clock advances on every touch. A write also stamps version with the same tick and
  // clears slot_current, because a slot copy no longer matches the new bytes.
  ++clock_;
  extent.used = clock_;
  if (writing) {
    extent.version = clock_;
    extent.dirty = true;
    extent.slot_current = false;
  }
  // The extracted node is rekeyed from the old use time to the new one and put back into whichever
  // index matches dirty after the write.
  node.value() = {extent.used, offset};
  (extent.dirty ? dirty_by_use_ : clean_by_use_).insert(std::move(node));
}

bool SessionCache::inject(SpillStep step) { return faults_ && faults_->fail(step); }

Status SessionCache::read(Device& device, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Draining first lets finished prespills drop their extents, which frees room before new ones
  // are loaded.
  drain_offload_completions();
  const std::uint64_t n = buffer.size();
  if (!span_within(offset, n, device.len())) {
    return fail_io(ErrorCategory::Io, format_text("read past end of device (offset {}, length {})", offset, n));
  }
  if (n == 0) return {};
  // Large reads go around the cache, apart from extents it already holds.
  if (n >= kPassThroughBytes) return read_through(device, offset, buffer);
  const std::uint64_t end = offset + n;
  for (std::uint64_t e = extent_floor(offset);; e += kExtentSize) {
    Extent* extent = KV_TRY(ensure_resident(device, e));
    touch(e, *extent, false);
    const std::uint64_t from = std::max(offset, e);
    // The end of the part of this extent that the read covers. With 4096-byte extents, offset 100
    // and length 10000 copy 100..4096, 4096..8192 and 8192..10100.
    const std::uint64_t to = end - e <= kExtentSize ? end : e + kExtentSize;
    std::memcpy(buffer.data() + (from - offset), extent->data->data() + (from - e), to - from);
    if (to == end) break;
  }
  return {};
}

Status SessionCache::read_through(Device& device, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::uint64_t end = offset + buffer.size();
  // The extents the cache holds nothing of, gathered into one device read per run.
  std::uint64_t run_from = offset, run_to = offset;
  auto flush_run = [&]() -> Status {
    if (run_to > run_from) KV_CHECK(device.read_at(run_from, buffer.subspan(run_from - offset, run_to - run_from)));
    run_from = run_to;
    return {};
  };
  for (std::uint64_t e = extent_floor(offset); e < end; e += kExtentSize) {
    const std::uint64_t from = std::max(offset, e);
    const std::uint64_t to = end - e <= kExtentSize ? end : e + kExtentSize;
    // Only extents the cache holds neither resident nor in a slot join the pending device run. A
    // held one may be newer than the device, so the run is flushed and this part is copied from
    // the cache.
    if (!resident_.contains(e) && !slot_of(e)) {
      run_to = to;
      continue;
    }
    KV_CHECK(flush_run());
    Extent* extent = KV_TRY(ensure_resident(device, e));
    touch(e, *extent, false);
    std::memcpy(buffer.data() + (from - offset), extent->data->data() + (from - e), to - from);
    // The next run starts after this extent, so device reads never cover a held extent.
    run_from = run_to = to;
  }
  return flush_run();
}

Status SessionCache::write(Device& device, std::uint64_t offset, std::span<const std::uint8_t> data) {
  drain_offload_completions();
  const std::uint64_t n = data.size();
  // Only overflow is refused. Unlike read, the range is not held to the device length: extents
  // past the end load as zeros, and commit writes only what lies below len.
  const auto end_or = checked_add<std::uint64_t>(offset, n);
  if (!end_or) {
    return fail_io(ErrorCategory::Io, format_text("write past end of device (offset {}, length {})", offset, n));
  }
  // An empty write changes no byte, so it makes nothing resident and nothing dirty.
  if (n == 0) return {};
  // Any non-empty write gives the cache a new generation, even if the bytes written equal the old
  // ones.
  generation_ = next_generation();
  const std::uint64_t end = *end_or;
  for (std::uint64_t e = extent_floor(offset);; e += kExtentSize) {
    // An extent the write covers whole is not read first: none of its old bytes would stay.
    const bool whole = offset <= e && end - e >= kExtentSize;
    Extent* extent = KV_TRY(ensure_resident(device, e, whole));
    const std::uint64_t from = std::max(offset, e);
    const std::uint64_t to = end - e <= kExtentSize ? end : e + kExtentSize;
    // The old bytes and flags must be recorded before touch marks the extent dirty and memcpy
    // overwrites it.
    remember_before_write(e, *extent, static_cast<std::uint32_t>(from - e), static_cast<std::uint32_t>(to - e));
    touch(e, *extent, true);
    std::memcpy(extent->data->data() + (from - e), data.data() + (from - offset), to - from);
    if (to == end) break;
  }
  // Prespill runs after the whole write, so its copies include every byte just written.
  prespill();
  return {};
}

Result<Extent*> SessionCache::ensure_resident(Device& device, std::uint64_t offset, bool overwritten) {
  if (auto it = resident_.find(offset); it != resident_.end()) return &it->second;
  ExtentData recycled;
  // When every resident extent is dirty and in flight, no victim exists; the loop waits for one
  // offload answer, which can drop an extent or release one for eviction.
  while (resident_.size() >= bound_) {
    const auto victim = choose_victim();
    if (!victim) {
      wait_one_completion();
      continue;
    }
    KV_CHECK(evict(*victim, recycled));
  }
  // An evicted extent's buffer is reused instead of allocating a new one.
  ExtentData data = recycled ? std::move(recycled) : std::make_unique_for_overwrite<ExtentBytes>();
  bool dirty = false;
  if (auto slot = slot_of(offset)) {
    // A spilled extent loads from its slot and stays dirty; its last field is set like dirty, so
    // an eviction before any write can drop it without writing the slot again.
    KV_CHECK(read_spilled_extent(*slot, *data));
    dirty = true;
  } else if (!overwritten) {
    const std::uint64_t len = device.len();
    // Bytes past the device end read as zero. With len 10000 and extent 8192 of size 4096, n is
    // 1808 and the other 2288 bytes are zeroed.
    const std::uint64_t n = offset < len ? std::min(kExtentSize, len - offset) : 0;
    std::memset(data->data() + n, 0, kExtentSize - n);
    if (n > 0) KV_CHECK(device.read_at(offset, std::span<std::uint8_t>(data->data(), n)));
  }
  ++clock_;
  auto [it, inserted] = resident_.emplace(offset, Extent{std::move(data), dirty, clock_, clock_, dirty});
  index_add(offset, it->second);
  return &it->second;
}

std::optional<std::uint64_t> SessionCache::choose_victim() const {
  // Clean extents go first because they cost no write. An extent in flight is passed over, and no
  // choice at all tells the caller to wait.
  if (!clean_by_use_.empty()) return clean_by_use_.begin()->second;
  for (const auto& [used, offset] : dirty_by_use_) {
    if (!in_flight_.contains(offset)) return offset;
  }
  return std::nullopt;
}

Status SessionCache::evict(std::uint64_t victim, ExtentData& recycled) {
  // The pieces of a section's Before are only good against the resident bytes: made whole
  // first, while the extent is still in place should that fail.
  if (Before* before = piecewise_before(victim)) make_before_whole(*before, resident_.at(victim));
  auto node = resident_.extract(victim);
  Extent& extent = node.mapped();
  index_remove(victim, extent);
  if (!extent.dirty) {
    recycled = std::move(extent.data);
    return {};
  }
  // A completed prespill of this exact version means the slot already holds these bytes, so
  // nothing is written.
  if (auto p = prespilled_.find(victim); p != prespilled_.end() && p->second == extent.version) {
    prespilled_.erase(p);
    recycled = std::move(extent.data);
    return {};
  }
  // Read back from its slot and not written since: the slot still holds it.
  if (extent.slot_current) {
    prespilled_.erase(victim);
    recycled = std::move(extent.data);
    return {};
  }
  // The spill file is created lazily, by the first dirty eviction or prespill.
  Status spilled = ensure_spill();
  if (spilled) spilled = write_slot(slot_for(victim), *extent.data);
  if (!spilled) {
    // The victim's bytes exist nowhere else: it stays resident and dirty, and the operation that
    // needed the room fails. A slot assigned to it is kept; its resident copy is the newer one.
    // A failed slot write may have left the slot half written.
    extent.slot_current = false;
    // The node goes back under the same key, and the index entry is restored from its unchanged
    // used value.
    auto back = resident_.insert(std::move(node));
    index_add(victim, back.position->second);
    return spilled;
  }
  recycled = std::move(extent.data);
  return {};
}

Status SessionCache::ensure_spill() {
  if (spill_) return {};
  if (inject(SpillStep::CreateFile)) return fail(injected_fault_error("cannot create session storage '(injected)'"));
  SharedFile file = KV_TRY(create_session_storage());
  spill_.emplace(Spill{std::move(file), {}, 0});
  return {};
}

std::uint64_t SessionCache::slot_for(std::uint64_t offset) {
  // An extent gets a slot on first need and keeps it afterwards; slots are numbered densely from
  // next_slot.
  auto [it, inserted] = spill_->slots.try_emplace(offset, spill_->next_slot);
  if (inserted) {
    ++spill_->next_slot;
  } else if (section_) {
    // A slot that holds an undoable section's old bytes is never written over: the extent
    // moves to a fresh one, and undo() maps it back.
    auto before = section_->before.find(offset);
    if (before != section_->before.end() && before->second.slot == it->second) it->second = spill_->next_slot++;
  }
  return it->second;
}

void SessionCache::begin_undoable() {
  drain_offload_completions();
  // A section begun while another is open replaces it; the earlier section's records are lost.
  section_.emplace();
}

void SessionCache::end_undoable() { section_.reset(); }

void SessionCache::remember_before_write(std::uint64_t offset, const Extent& extent, std::uint32_t from,
                                        std::uint32_t to) {
  if (!section_) return;
  auto [it, first] = section_->before.try_emplace(offset);
  Before& before = it->second;
  // The first write in a section decides how the old bytes are kept. A clean extent needs nothing,
  // since undo drops it and the device still has it. A dirty extent whose slot is current relies
  // on that slot. Any other dirty extent records its overwritten ranges as pieces.
  if (first) {
    before.dirty = extent.dirty;
    if (extent.dirty) {
      before.slot = slot_of(offset);
      before.piecewise = !(before.slot && extent.slot_current);
    }
  }
  if (!before.piecewise) return;
  // Once the pieces would exceed one extent's worth of bytes, a whole copy takes no more room, so
  // the section switches to one.
  if (before.piece_bytes.size() + (to - from) > kExtentSize) {
    make_before_whole(before, extent);
    return;
  }
  // Reserved first, so that a failed allocation leaves the pieces and their bytes in step.
  before.pieces.reserve(before.pieces.size() + 1);
  before.piece_bytes.insert(before.piece_bytes.end(), extent.data->begin() + from, extent.data->begin() + to);
  before.pieces.emplace_back(from, to - from);
}

SessionCache::Before* SessionCache::piecewise_before(std::uint64_t offset) {
  if (!section_) return nullptr;
  auto before = section_->before.find(offset);
  return before != section_->before.end() && before->second.piecewise ? &before->second : nullptr;
}

void SessionCache::put_pieces_back(const Before& before, ExtentBytes& into) {
  // Latest first, so that where writes overlapped the oldest bytes are the ones left.
  std::size_t end = before.piece_bytes.size();
  for (auto piece = before.pieces.rbegin(); piece != before.pieces.rend(); ++piece) {
    end -= piece->second;
    std::memcpy(into.data() + piece->first, before.piece_bytes.data() + end, piece->second);
  }
}

void SessionCache::make_before_whole(Before& before, const Extent& extent) {
  // The whole copy is today's bytes with the pieces put back, which is the extent as it stood when
  // the section began.
  ExtentData whole = std::make_unique_for_overwrite<ExtentBytes>();
  *whole = *extent.data;
  put_pieces_back(before, *whole);
  before.bytes = std::move(whole);
  before.piecewise = false;
  before.pieces = {};
  before.piece_bytes = {};
}

void SessionCache::undo() {
  if (!section_) return;
  // The content goes back to what it was: whatever was learnt from it since is stale.
  generation_ = next_generation();
  // No offload job may still be writing a slot the section used.
  wait_in_flight();
  Section section = std::move(*section_);
  section_.reset();
  for (auto& [offset, before] : section.before) {
    // A piecewise extent is restored in place and made dirty with no current slot. Any other
    // resident extent is dropped, and its old bytes come from before.bytes, the slot, or the
    // device.
    if (auto it = resident_.find(offset); it != resident_.end()) {
      index_remove(offset, it->second);
      if (before.piecewise) {
        // Put back in place: nothing is allocated, so undo cannot fail here either.
        put_pieces_back(before, *it->second.data);
        ++clock_;
        it->second = Extent{std::move(it->second.data), true, clock_, clock_, false};
        index_add(offset, it->second);
      } else {
        resident_.erase(it);
      }
    }
    prespilled_.erase(offset);
    if (spill_) {
      if (before.slot) {
        // The slot map goes back to its old state: a slot that slot_for moved is pointed back at
        // the one holding the old bytes.
        spill_->slots[offset] = *before.slot;
      } else {
        spill_->slots.erase(offset);
      }
    }
    // before.bytes exists only after the pieces were made whole, either by eviction or by the size
    // limit.
    if (before.bytes) {
      ++clock_;
      auto [it, inserted] =
          resident_.emplace(offset, Extent{std::move(before.bytes), true, clock_, clock_, false});
      index_add(offset, it->second);
    }
  }
  // Back within the bound without a write: every dirty extent resident now and not in its slot
  // was resident when the section began, so giving up clean extents and dirty ones whose slot
  // holds them is always enough.
  auto give_up = [&](UseIndex& index, bool dirty) {
    for (auto it = index.begin(); it != index.end() && resident_.size() > bound_;) {
      const std::uint64_t victim = it->second;
      ++it;
      auto extent = resident_.find(victim);
      // A dirty extent whose only copy is resident is kept, even if that leaves the cache over the
      // bound.
      if (dirty && !extent->second.slot_current) continue;
      index_remove(victim, extent->second);
      resident_.erase(extent);
    }
  };
  give_up(clean_by_use_, false);
  give_up(dirty_by_use_, true);
}

Status SessionCache::write_slot(std::uint64_t slot, const ExtentBytes& bytes) {
  if (inject(SpillStep::WriteSlot)) return fail(injected_fault_error("session spill write failed"));
  const auto at = slot_offset(slot);
  // A slot whose file offset overflows is reported as EFBIG without touching the file.
  OsStatus written = at ? write_all_at(*spill_->file, *at, bytes) : std::unexpected(OsError::from_errno(EFBIG));
  if (!written) {
    return fail_io(ErrorCategory::Io, format_text("session spill write failed: {}", written.error().text()));
  }
  return {};
}

Status SessionCache::read_spilled_extent(std::uint64_t slot, ExtentBytes& into) {
  if (inject(SpillStep::ReadSlot)) return fail(injected_fault_error("session spill read failed"));
  const auto at = slot_offset(slot);
  OsStatus got = at ? read_exact_at(*spill_->file, *at, into) : std::unexpected(OsError::from_errno(EINVAL));
  if (!got) return fail_io(ErrorCategory::Io, format_text("session spill read failed: {}", got.error().text()));
  return {};
}

void SessionCache::prespill() {
  // Prespill starts at seven eighths of the bound, with the eighth rounded down: bound 64 gives a
  // threshold of 56.
  if (!offload_enabled_ || bound_ < kPrespillMinBound) return;
  const std::uint64_t threshold = bound_ - bound_ / 8;
  while (resident_.size() >= threshold && in_flight_.size() < kMaxOffloadInFlight) {
    std::optional<std::uint64_t> candidate;
    // The candidate is the least recently used dirty extent that is neither in flight nor already
    // prespilled at its current version.
    for (const auto& [used, offset] : dirty_by_use_) {
      if (in_flight_.contains(offset)) continue;
      const Extent& extent = resident_.at(offset);
      if (auto p = prespilled_.find(offset); p != prespilled_.end() && p->second == extent.version) continue;
      candidate = offset;
      break;
    }
    if (!candidate) return;
    const Extent& extent = resident_.at(*candidate);
    ExtentData copy = std::make_unique_for_overwrite<ExtentBytes>();
    *copy = *extent.data;
    if (!ensure_spill()) {
      // If the spill file or the thread cannot be had, prespill is switched off for this cache;
      // evictions still spill by themselves.
      offload_enabled_ = false;
      return;
    }
    const std::uint64_t slot = slot_for(*candidate);
    if (!offloader_ && !start_offloader()) {
      offload_enabled_ = false;
      return;
    }
    OffloadJob job{std::move(copy), spill_->file, slot, *candidate, extent.version, inject(SpillStep::OffloadWrite)};
    // If the send fails, the extent is not marked in flight and prespill stays enabled.
    if (!offloader_->jobs.send(std::move(job))) return;
    in_flight_[*candidate] = extent.version;
  }
}

bool SessionCache::start_offloader() {
  auto [job_tx, job_rx] = make_channel<OffloadJob>();
  auto [done_tx, done_rx] = make_channel<OffloadCompletion>();
  auto thread = try_start_thread(
      [jobs = std::move(job_rx), done = std::move(done_tx)]() mutable { offload_worker(std::move(jobs), std::move(done)); });
  // A writer that cannot start leaves the cache spilling on evictions alone.
  if (!thread) return false;
  offloader_ = std::make_unique<Offloader>();
  offloader_->jobs = std::move(job_tx);
  offloader_->completions = std::move(done_rx);
  offloader_->thread = std::move(*thread);
  return true;
}

void SessionCache::apply_offload_completion(std::uint64_t offset, std::uint64_t version, bool ok) {
  // Only the answer for the version still recorded counts. An older version's answer just clears
  // the in-flight mark.
  auto sent = in_flight_.find(offset);
  if (sent == in_flight_.end()) return;
  const bool same = sent->second == version;
  in_flight_.erase(sent);
  if (!same || !ok) return;
  auto it = resident_.find(offset);
  // The extent must still be resident, dirty and at the same version; a write since then makes the
  // slot stale.
  if (it == resident_.end() || !it->second.dirty || it->second.version != version) return;
  prespilled_[offset] = version;
  // An undoable section's pieces are only good against the resident bytes: they stay resident
  // (their slot holding the same) until eviction makes the section's copy whole.
  if (piecewise_before(offset)) return;
  index_remove(offset, it->second);
  // The slot now holds the bytes, so the extent leaves memory. This is how waiting on an answer
  // makes room in ensure_resident.
  resident_.erase(it);
}

void SessionCache::drain_offload_completions() {
  if (!offloader_) return;
  std::vector<OffloadCompletion> arrived;
  {
    std::lock_guard lock(offloader_->completions_mutex);
    std::optional<OffloadCompletion> next;
    while (offloader_->completions.try_recv(next) == TryRecv::Value) arrived.push_back(*next);
  }
  for (const auto& c : arrived) apply_offload_completion(c.offset, c.version, c.ok);
}

void SessionCache::wait_one_completion() {
  if (!offloader_) {
    // With no writer, nothing will ever answer, so the in-flight marks are dropped.
    in_flight_.clear();
    return;
  }
  std::optional<OffloadCompletion> next;
  {
    std::lock_guard lock(offloader_->completions_mutex);
    next = offloader_->completions.recv();
  }
  // A writer that is gone answers nothing more: what it held is forgotten, still resident.
  if (!next) {
    in_flight_.clear();
    return;
  }
  apply_offload_completion(next->offset, next->version, next->ok);
}

void SessionCache::wait_in_flight() {
  while (!in_flight_.empty()) wait_one_completion();
}

Status SessionCache::for_each_dirty_extent(const ExtentWriter& writer) {
  // Walks the resident map and the slot map together, both in ascending offset order. Where both
  // hold an offset, the dirty resident copy is the newer one and the slot is skipped. Spilled
  // extents are read into one scratch buffer that is reused.
  ExtentData scratch;
  auto r = resident_.begin();
  const auto r_end = resident_.end();
  std::map<std::uint64_t, std::uint64_t> none;
  const auto& slots = spill_ ? spill_->slots : none;
  auto s = slots.begin();
  for (;;) {
    while (r != r_end && !r->second.dirty) ++r;
    const bool have_r = r != r_end;
    const bool have_s = s != slots.end();
    if (!have_r && !have_s) return {};
    if (have_r && (!have_s || r->first <= s->first)) {
      if (have_s && s->first == r->first) ++s;
      KV_CHECK(writer(r->first, *r->second.data));
      ++r;
    } else {
      if (!scratch) scratch = std::make_unique_for_overwrite<ExtentBytes>();
      KV_CHECK(read_spilled_extent(s->second, *scratch));
      KV_CHECK(writer(s->first, *scratch));
      ++s;
    }
  }
}

// The cache is clean only when no extent is dirty in memory and no slot is assigned.
bool SessionCache::is_clean() const { return dirty_by_use_.empty() && (!spill_ || spill_->slots.empty()); }

bool SessionCache::has_dirty_below(std::uint64_t end) const {
  // The slot map's first key is its lowest offset, but the dirty index is ordered by use, so it is
  // scanned in full.
  if (spill_ && !spill_->slots.empty() && spill_->slots.begin()->first < end) return true;
  return std::any_of(dirty_by_use_.begin(), dirty_by_use_.end(), [end](const auto& entry) { return entry.second < end; });
}

void SessionCache::mark_committed() {
  generation_ = next_generation();
  // Waits for the writer, so no job is left in flight when the spill file and slot map are
  // released.
  wait_in_flight();
  section_.reset();
  for (auto& [offset, extent] : resident_) {
    if (!extent.dirty) continue;
    index_remove(offset, extent);
    extent.dirty = false;
    index_add(offset, extent);
  }
  spill_.reset();
  prespilled_.clear();
}

void SessionCache::rollback() {
  generation_ = next_generation();
  wait_in_flight();
  section_.reset();
  // Only dirty extents are dropped; clean ones still match the device.
  for (auto it = resident_.begin(); it != resident_.end();) {
    if (it->second.dirty) {
      index_remove(it->first, it->second);
      it = resident_.erase(it);
    } else {
      ++it;
    }
  }
  spill_.reset();
  prespilled_.clear();
}

Status SessionCache::commit(const ExtentWriter& writer) {
  if (is_clean()) return {};
  // If the writer fails, nothing is marked committed, and every dirty extent and slot stays for a
  // retry or a rollback.
  wait_in_flight();
  KV_CHECK(for_each_dirty_extent(writer));
  mark_committed();
  return {};
}

Status SessionCache::commit(Device& device) {
  const std::uint64_t len = device.len();
  return commit([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
    // Extents at or past the device end are skipped, and the last one is cut to the device length.
    if (offset >= len) return {};
    return device.write_at(offset, bytes.first(std::min(kExtentSize, len - offset)));
  });
}

// Counts as a use, like a read. The pointer is good only until the cache next changes.
const ExtentBytes* SessionCache::touch_resident(std::uint64_t offset) {
  auto it = resident_.find(offset);
  if (it == resident_.end()) return nullptr;
  touch(offset, it->second, false);
  return it->second.data.get();
}

ExtentData SessionCache::insert_prefetched_extent(std::uint64_t offset, ExtentData bytes,
                                                  std::optional<std::uint64_t> keep) {
  // Bytes that are not taken are handed back: an unaligned offset, a missing buffer, or an offset
  // already resident or spilled.
  if (!bytes || offset % kExtentSize != 0) return bytes;
  if (resident_.contains(offset) || slot_of(offset)) return bytes;
  ExtentData freed;
  if (resident_.size() >= bound_) {
    auto candidate = clean_by_use_.begin();
    // Only a clean extent is displaced here, and never keep. If none is available, the prefetched
    // bytes are declined.
    if (candidate != clean_by_use_.end() && keep && candidate->second == *keep) ++candidate;
    if (candidate == clean_by_use_.end()) return bytes;
    const std::uint64_t victim = candidate->second;
    auto it = resident_.find(victim);
    index_remove(victim, it->second);
    freed = std::move(it->second.data);
    resident_.erase(it);
  }
  ++clock_;
  auto [it, inserted] = resident_.emplace(offset, Extent{std::move(bytes), false, clock_, clock_, false});
  index_add(offset, it->second);
  // The displaced buffer goes back to the caller for reuse; it is empty when nothing was
  // displaced.
  return freed;
}

std::string SessionCache::debug_string() const {
  std::string out = "SessionCache { resident: {";
  bool first = true;
  for (const auto& [offset, extent] : resident_) {
    out += format_text("{}{}: Extent {{ data: [{} bytes], dirty: {}, used: {}, version: {} }}", first ? "" : ", ",
                       offset, kExtentSize, extent.dirty, extent.used, extent.version);
    first = false;
  }
  out += format_text("}}, bound: {}, clock: {}, spill: ", bound_, clock_);
  if (spill_) {
    out += format_text("Some(Spill {{ file: {}, slots: {{", spill_->file ? spill_->file->fd() : -1);
    first = true;
    for (const auto& [offset, slot] : spill_->slots) {
      out += format_text("{}{}: {}", first ? "" : ", ", offset, slot);
      first = false;
    }
    out += format_text("}}, next_slot: {} }})", spill_->next_slot);
  } else {
    out += "None";
  }
  auto map_text = [](const std::map<std::uint64_t, std::uint64_t>& m) {
    std::string text = "{";
    bool f = true;
    for (const auto& [k, v] : m) {
      text += format_text("{}{}: {}", f ? "" : ", ", k, v);
      f = false;
    }
    return text + "}";
  };
  out += format_text(", offloader: {}, offload_enabled: {}, in_flight: {}, prespilled: {} }}",
                     offloader_ ? "Some(Offloader)" : "None", offload_enabled_, map_text(in_flight_),
                     map_text(prespilled_));
  return out;
}

}  // namespace kolvatine
