/*
 * Collects inflate output in memory without ever exceeding a fixed bound. Storage is either a
 * vector that grows by doubling or one reserved region sized to the whole bound. Every write path
 * first clamps its length to bound_ minus size_, then grows only when capacity_ falls short.
 * kMatchCopySlack bytes are kept past capacity_ in either storage. take() hands the bytes out as a
 * vector and leaves the buffer empty.
 */
#include "codec/bounded_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kolvatine {

namespace {
// Smallest capacity grow allocates, so a run of single bytes does not reallocate every few bytes.
constexpr std::size_t kFirstGrowth = 64 * 1024;
}

BoundedBuffer::BoundedBuffer(std::uint64_t bound, std::uint64_t reserve) : bound_(bound) {
  const std::uint64_t first = std::min(reserve, bound);
  // The first capacity is the smaller of reserve and bound; with reserve 0 nothing is allocated
  // until output arrives.
  if (first > 0) grow(static_cast<std::size_t>(std::min<std::uint64_t>(first, std::numeric_limits<std::size_t>::max() / 2)));
}

BoundedBuffer::BoundedBuffer(std::uint64_t bound, InReservedAddressSpace) : bound_(bound) {
  // A zero bound, or one whose slack would overflow size_t, leaves region_ empty, and storage_
  // then grows on demand.
  if (bound > 0 && bound <= std::numeric_limits<std::size_t>::max() - kMatchCopySlack) {
    region_ = os::ReservedMemory::reserve(static_cast<std::size_t>(bound) + kMatchCopySlack);
  }
  if (region_) {
    data_ = region_->data();
    capacity_ = static_cast<std::size_t>(bound);
  }
}

bool BoundedBuffer::grow(std::size_t more) {
  const std::uint64_t room = bound_ - size_;
  if (more > room) more = static_cast<std::size_t>(room);
  // In the region case capacity_ equals bound_, so after the clamp this check always succeeds and
  // storage_ is never touched.
  if (capacity_ - size_ >= more) return true;
  // Doubling, but never past the bound: capacity tracks what was produced, not what was promised.
  std::uint64_t want = std::max<std::uint64_t>({static_cast<std::uint64_t>(size_) + more,
                                                static_cast<std::uint64_t>(capacity_) * 2, kFirstGrowth});
  want = std::min<std::uint64_t>(want, bound_);
  if (want > std::numeric_limits<std::size_t>::max() - kMatchCopySlack) return false;
  storage_.resize(static_cast<std::size_t>(want) + kMatchCopySlack);
  // resize may move the bytes, so data_ is re-pointed each time.
  data_ = storage_.data();
  capacity_ = static_cast<std::size_t>(want);
  return true;
}

bool BoundedBuffer::copy_match_growing(std::uint32_t distance, std::uint32_t length) {
  // The distance must reach into bytes already produced; otherwise it fails with nothing written.
  if (distance == 0 || distance > size_) return false;
  const std::uint64_t room = bound_ - size_;
  const std::size_t n = length <= room ? length : static_cast<std::size_t>(room);
  if (n > 0) {
    if (capacity_ - size_ < n && !grow(n)) return false;
    copy_match_bytes(data_ + size_, distance, n);
    size_ += n;
  }
  // With room for 10 and length 258, the 10 bytes are written and the call still answers false.
  return n == length;
}

std::size_t BoundedBuffer::put_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint64_t room = bound_ - size_;
  const std::size_t n = bytes.size() <= room ? bytes.size() : static_cast<std::size_t>(room);
  if (n > 0) {
    // A failed grow writes nothing and answers 0.
    if (capacity_ - size_ < n && !grow(n)) return 0;
    std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
  }
  return n;
}

std::vector<std::uint8_t> BoundedBuffer::take() {
  if (region_) {
    std::vector<std::uint8_t> out(data_, data_ + size_);
    region_.reset();
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }
  storage_.resize(size_);
  // A doubling buffer may hold up to twice what was produced; large answers are kept tight.
  if (storage_.capacity() - size_ > size_ / 8 + 4096) storage_.shrink_to_fit();
  std::vector<std::uint8_t> out = std::move(storage_);
  // The moved-from vector is reset to empty so a later grow starts from nothing.
  storage_ = {};
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace kolvatine
