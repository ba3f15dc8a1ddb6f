// The read path of a medium's raw artifact bytes: a read-only window onto the claimed file,
// cached in 64 KiB pages and fed ahead of time by a read-ahead worker. Each read tells the
// worker which page it ended in; when reads move forward one page at a time, the worker loads
// up to 8 following pages before they are asked for.
//
// The cache holds only clean pages, so neither thread needs the cache locked while it reads the
// file or copies a page out: a page being read is marked as loading and inserted when it is in
// (a thread that wants a page the other is loading waits for it instead of reading it a second
// time), and a page being copied out is marked so that the worker never gives it up meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "io/cache.hpp"
#include "io/probe_source.hpp"
#include "common/error.hpp"
#include "os/channel.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kReadAheadPages = 8;

// The cache a source shares with its worker, and what both know under its mutex.
struct SharedSourceCache {
  std::mutex mutex;
  SessionCache cache;
  // Pages being read from the file right now (one per thread at most), and the signal that
  // one of them is in, or failed.
  std::vector<std::uint64_t> loading;
  std::condition_variable page_loaded;
  int waiting = 0;
  // The page the reader is copying from with the mutex released; never given up meanwhile.
  std::optional<std::uint64_t> copying;
  // Buffers of evicted pages, reused by the next loads.
  std::vector<ExtentData> spare;
  // Hints the worker has taken and acted on, for tests that must know it is idle.
  std::atomic<std::uint64_t> hints_handled{0};

  explicit SharedSourceCache(std::uint64_t bound) : cache(bound, false) {}
  bool is_loading(std::uint64_t page) const;
  void stop_loading(std::uint64_t page);
  ExtentData take_buffer();
  void keep_spare(ExtentData buffer);
};

class CachedSource {
 public:
  // Starts the worker when `len` > 0. `spool` may be null; when present its bytes are read
  // instead of `file`'s, and `file` is kept for its claim. Cannot fail: a worker that cannot
  // start leaves the source reading without read-ahead.
  CachedSource(SharedFile file, SharedFile spool, std::uint64_t base, std::uint64_t len, std::uint64_t cache_bytes);
  // Disconnects the hint channel and joins the worker.
  ~CachedSource();
  CachedSource(CachedSource&&) noexcept = default;
  CachedSource& operator=(CachedSource&&) = delete;
  CachedSource(const CachedSource&) = delete;
  CachedSource& operator=(const CachedSource&) = delete;

  // Fills the buffer from the source; "read past end of image (offset {}, length {})" beyond
  // len, "read from claimed source failed: {}" when the file cannot be read.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);

  std::uint64_t len() const { return len_; }
  std::uint64_t base() const { return base_; }
  // The claimed file (its shared handle keeps the claim alive).
  const SharedFile& file() const { return file_; }
  const SharedFile& spool() const { return spool_; }
  bool has_worker() const { return worker_.joinable(); }
  // For tests: whether the page at `offset` is resident in the source's cache.
  bool is_page_resident(std::uint64_t offset) const;
  // For tests: waits until the worker has handled every hint sent so far; false on timeout.
  bool wait_for_worker(std::chrono::milliseconds timeout) const;

 private:
  std::optional<Sender<std::uint64_t>> hint_sender_;
  std::thread worker_;
  SharedFile file_;
  std::shared_ptr<SharedSourceCache> cache_;
  SharedFile spool_;
  std::uint64_t base_;
  std::uint64_t len_;
  std::uint64_t hints_sent_ = 0;
};

// The whole file from offset 0, no spool.
inline CachedSource new_cached_source(SharedFile file, std::uint64_t len, std::uint64_t cache_bytes) {
  return CachedSource(std::move(file), nullptr, 0, len, cache_bytes);
}

// Identification of a loaded medium, through its read-ahead source.
class CachedProbeSource final : public ProbeSource {
 public:
  explicit CachedProbeSource(CachedSource& source) : source_(source) {}
  std::uint64_t len() const override { return source_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return source_.read_at(offset, buffer);
  }

 private:
  CachedSource& source_;
};

}  // namespace kolvatine
