#include "io/cached_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "io/claimed_source.hpp"
#include "os/thread.hpp"

namespace kolvatine {

namespace {

constexpr std::size_t kSpareBuffers = 4;

std::uint64_t page_of(std::uint64_t offset) { return offset - offset % kExtentSize; }

// Reads the page at `page` of a window into `into`, zero past the window's end.
Status load_page(ClaimedSource& window, std::uint64_t page, ExtentBytes& into) {
  const std::uint64_t n = std::min(kExtentSize, window.len() - page);
  std::memset(into.data() + n, 0, kExtentSize - n);
  return window.read_at(page, std::span<std::uint8_t>(into.data(), n));
}

struct ReadAheadState {
  Receiver<std::uint64_t> hints;
  std::shared_ptr<SharedSourceCache> shared;
  SharedFile file;  // the file actually read
  std::uint64_t base;
  std::uint64_t len;
};

void read_ahead_worker(ReadAheadState state) {
  SharedSourceCache& shared = *state.shared;
  ClaimedSource window(*state.file, state.base, state.len);
  std::optional<std::uint64_t> previous;
  while (auto hint = state.hints.recv()) {
    // Act only on the newest hint of a burst, but judge it against the hint just before it:
    // a reader that outpaces the worker sends bursts, and comparing the burst's last page with
    // the page before the whole burst would take fast sequential reading for a jump.
    std::uint64_t r = *hint;
    std::optional<std::uint64_t> before = previous;
    std::uint64_t taken = 1;
    std::optional<std::uint64_t> later;
    while (state.hints.try_recv(later) == TryRecv::Value) {
      before = r;
      r = *later;
      ++taken;
    }
    if (before && r != 0 && r - kExtentSize == *before) {
      for (std::uint64_t i = 1; i <= kReadAheadPages; ++i) {
        const auto q = checked_add<std::uint64_t>(r, i * kExtentSize);
        if (!q || *q >= state.len) break;
        ExtentData page;
        {
          std::lock_guard lock(shared.mutex);
          if (shared.cache.is_resident(*q) || shared.is_loading(*q)) continue;
          shared.loading.push_back(*q);
          page = shared.take_buffer();
        }
        const bool ok = load_page(window, *q, *page).has_value();
        bool wake = false;
        {
          std::lock_guard lock(shared.mutex);
          shared.stop_loading(*q);
          // A failed page is dropped with its error; the next caller reads it itself.
          if (ok) page = shared.cache.insert_prefetched_extent(*q, std::move(page), shared.copying);
          shared.keep_spare(std::move(page));
          wake = shared.waiting > 0;
        }
        if (wake) shared.page_loaded.notify_all();
        if (!ok) break;
      }
    }
    previous = r;
    shared.hints_handled.fetch_add(taken, std::memory_order_release);
  }
}

}  // namespace

bool SharedSourceCache::is_loading(std::uint64_t page) const {
  return std::find(loading.begin(), loading.end(), page) != loading.end();
}

void SharedSourceCache::stop_loading(std::uint64_t page) {
  auto it = std::find(loading.begin(), loading.end(), page);
  if (it != loading.end()) loading.erase(it);
}

ExtentData SharedSourceCache::take_buffer() {
  if (spare.empty()) return std::make_unique_for_overwrite<ExtentBytes>();
  ExtentData buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

void SharedSourceCache::keep_spare(ExtentData buffer) {
  if (buffer && spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
}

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
  if (n == 0) return {};
  SharedSourceCache& shared = *cache_;
  ClaimedSource window(spool_ ? *spool_ : *file_, base_, len_);
  // Every page held is a clean copy of the file, so a large read takes the file's bytes into
  // the caller's buffer directly rather than copying them through pages it would then evict.
  if (n >= kPassThroughBytes) return window.read_at(offset, buffer);
  const std::uint64_t end = offset + n;
  {
    std::unique_lock lock(shared.mutex);
    for (std::uint64_t page = page_of(offset);; page += kExtentSize) {
      // A page the worker is reading is waited for, not read a second time.
      if (shared.is_loading(page)) {
        ++shared.waiting;
        shared.page_loaded.wait(lock, [&] { return !shared.is_loading(page); });
        --shared.waiting;
      }
      if (!shared.cache.is_resident(page)) {
        shared.loading.push_back(page);
        ExtentData loaded = shared.take_buffer();
        lock.unlock();
        Status got = load_page(window, page, *loaded);
        lock.lock();
        shared.stop_loading(page);
        if (!got) return got;
        shared.keep_spare(shared.cache.insert_prefetched_extent(page, std::move(loaded)));
      }
      const std::uint64_t from = std::max(offset, page);
      const std::uint64_t to = end - page <= kExtentSize ? end : page + kExtentSize;
      std::span<std::uint8_t> part = buffer.subspan(from - offset, to - from);
      if (const ExtentBytes* bytes = shared.cache.touch_resident(page)) {
        // The copy runs with the mutex released, so the worker is never kept waiting by it.
        shared.copying = page;
        lock.unlock();
        std::memcpy(part.data(), bytes->data() + (from - page), part.size());
        lock.lock();
        shared.copying.reset();
      } else {
        // Not expected while the mutex is held throughout; should the page be gone, the cache
        // reads it itself.
        KV_CHECK(shared.cache.read(window, from, part));
      }
      if (to == end) break;
    }
  }
  if (hint_sender_ && hint_sender_->send(page_of(end - 1))) ++hints_sent_;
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
