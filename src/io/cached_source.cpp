#include "io/cached_source.hpp"

#include <algorithm>
#include <cstring>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "io/claimed_source.hpp"
#include "os/thread.hpp"

namespace kolvatine {

namespace {

struct ReadAheadState {
  Receiver<std::uint64_t> hints;
  std::shared_ptr<SharedSourceCache> cache;
  SharedFile file;  // the file actually read
  std::uint64_t base;
  std::uint64_t len;
};

void read_ahead_worker(ReadAheadState state) {
  std::optional<std::uint64_t> previous;
  while (auto hint = state.hints.recv()) {
    // Act only on the newest hint of a burst.
    std::uint64_t r = *hint;
    std::uint64_t taken = 1;
    std::optional<std::uint64_t> later;
    while (state.hints.try_recv(later) == TryRecv::Value) {
      r = *later;
      ++taken;
    }

    if (previous && r != 0 && r - kExtentSize == *previous) {
      for (std::uint64_t i = 1; i <= kReadAheadPages; ++i) {
        const auto q = checked_add<std::uint64_t>(r, i * kExtentSize);
        if (!q || *q >= state.len) break;
        {
          std::lock_guard lock(state.cache->mutex);
          if (state.cache->cache.is_resident(*q)) continue;
        }
        // The file is read with the cache unlocked, so a caller never waits for this read.
        ExtentData page = std::make_unique_for_overwrite<ExtentBytes>();
        const std::uint64_t n = std::min(kExtentSize, state.len - *q);
        std::memset(page->data() + n, 0, kExtentSize - n);
        const auto at = checked_add<std::uint64_t>(state.base, *q);
        if (!at || !read_exact_at(*state.file, *at, std::span<std::uint8_t>(page->data(), n))) break;
        std::lock_guard lock(state.cache->mutex);
        state.cache->cache.insert_prefetched_extent(*q, std::move(page));
      }
    }
    previous = r;
    state.cache->hints_handled.fetch_add(taken, std::memory_order_release);
  }
}

}  // namespace

CachedSource::CachedSource(SharedFile file, SharedFile spool, std::uint64_t base, std::uint64_t len,
                           std::uint64_t cache_bytes)
    : file_(std::move(file)),
      cache_(std::make_shared<SharedSourceCache>(SessionCache::bound_for(cache_bytes))),
      spool_(std::move(spool)),
      base_(base),
      len_(len) {
  if (len_ == 0) return;
  auto [sender, receiver] = make_channel<std::uint64_t>();
  ReadAheadState state{std::move(receiver), cache_, spool_ ? spool_ : file_, base_, len_};
  auto thread = try_start_thread([state = std::move(state)]() mutable { read_ahead_worker(std::move(state)); });
  if (!thread) return;
  worker_ = std::move(*thread);
  hint_sender_.emplace(std::move(sender));
}

CachedSource::~CachedSource() {
  // The worker finishes the hints already queued (at most one more run) and ends.
  hint_sender_.reset();
  join_quietly(worker_);
}

Status CachedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::uint64_t n = buffer.size();
  if (!span_within(offset, n, len_)) return fail(read_past_end_of_image(offset, n));
  {
    std::lock_guard lock(cache_->mutex);
    ClaimedSource window(spool_ ? *spool_ : *file_, base_, len_);
    KV_CHECK(cache_->cache.read(window, offset, buffer));
  }
  if (n == 0) return {};
  if (hint_sender_ && hint_sender_->send((offset + n - 1) - (offset + n - 1) % kExtentSize)) ++hints_sent_;
  return {};
}

bool CachedSource::is_page_resident(std::uint64_t offset) const {
  std::lock_guard lock(cache_->mutex);
  return cache_->cache.is_resident(offset);
}

bool CachedSource::wait_for_worker(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (cache_->hints_handled.load(std::memory_order_acquire) < hints_sent_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace kolvatine
