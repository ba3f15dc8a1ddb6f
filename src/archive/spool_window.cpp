/*
 * Buffers inflate output in a 64 KiB window. Each time the window fills, its older half is written
 * to the spool at the running flushed offset, those bytes are folded into a CRC, and the newer
 * half slides down, so match distances of up to 32 KiB stay in memory. Output past the limit is
 * refused, and a failed write sets a flag that makes later writes fail.
 */
#include "archive/spool_window.hpp"

#include <algorithm>
#include <cstring>

#include "codec/match_copy.hpp"
#include "common/crc32.hpp"

namespace kolvatine {

SpoolWindow::SpoolWindow(PositionedFile& spool, std::uint64_t limit)
    : spool_(spool), window_(new std::uint8_t[kWindow + kMatchCopySlack]), limit_(limit) {}

// Worked example: with a full window at flushed 0, bytes 0 to 32767 go to the spool, flushed
// becomes 32768 and the window holds 32768 bytes.
bool SpoolWindow::flush_half() {
  if (!write_all_at(spool_, flushed_, std::span<const std::uint8_t>(window_.get(), kHalf))) {
    failed_ = true;
    return false;
  }
  crc_ = crc32_update(crc_, window_.get(), kHalf);
  std::memmove(window_.get(), window_.get() + kHalf, kHalf);
  length_ = kHalf;
  flushed_ += kHalf;
  return true;
}

bool SpoolWindow::copy_match(std::uint32_t distance, std::uint32_t length) {
  // Only bytes still in the window can be copied from, so the distance is checked against its
  // current length.
  if (distance == 0 || distance > length_) return false;
  while (length > 0) {
    // Reaching the limit with bytes still to copy fails the match, though the bytes copied so far
    // stay in the window.
    if (failed_ || flushed_ + length_ >= limit_) return false;
    if (length_ == kWindow) {
      if (!flush_half()) return false;
      // DEFLATE never reaches further back than a half window; refuse anything that would.
      if (distance > length_) return false;
    }
    std::size_t n = std::min<std::size_t>(length, kWindow - length_);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_ - (flushed_ + length_)));
    copy_match_bytes(window_.get() + length_, distance, n);
    length_ += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return true;
}

std::size_t SpoolWindow::put_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (failed_ || flushed_ + length_ >= limit_) break;
    if (length_ == kWindow && !flush_half()) break;
    std::size_t n = std::min<std::size_t>(bytes.size() - taken, kWindow - length_);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_ - (flushed_ + length_)));
    std::memcpy(window_.get() + length_, bytes.data() + taken, n);
    length_ += n;
    taken += n;
  }
  return taken;
}

bool SpoolWindow::flush_rest() {
  if (failed_) return false;
  if (length_ == 0) return true;
  if (!write_all_at(spool_, flushed_, std::span<const std::uint8_t>(window_.get(), length_))) {
    failed_ = true;
    return false;
  }
  crc_ = crc32_update(crc_, window_.get(), length_);
  flushed_ += length_;
  length_ = 0;
  return true;
}

}  // namespace kolvatine
