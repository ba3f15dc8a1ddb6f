// An inflate output into a spool file through a sliding window: the output of a member of any
// size passes through at most 64 KiB of memory and reaches the spool in 32 KiB pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/inflate_output.hpp"
#include "codec/match_copy.hpp"
#include "archive/positioned_file.hpp"

namespace kolvatine {

class SpoolWindow final : public InflateOutput {
 public:
  static constexpr std::size_t kWindow = 65536;
  static constexpr std::size_t kHalf = kWindow / 2;

  // Writes from offset 0 of `spool`; refuses output past `limit` bytes.
  SpoolWindow(PositionedFile& spool, std::uint64_t limit);

  bool put_byte(std::uint8_t byte) override {
    if (failed_ || flushed_ + length_ >= limit_) return false;
    if (length_ == kWindow && !flush_half()) return false;
    window_[length_++] = byte;
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override;
  // Appends bytes as put_byte would; answers how many were taken.
  std::size_t put_bytes(std::span<const std::uint8_t> bytes);

  // The decoder's fast loop writes straight into the window up to its end or the limit; the
  // window slides only through put_byte and copy_match, at the same points as ever.
  FastWindow fast_window() {
    if (failed_) return {window_.get(), length_, length_};
    const std::uint64_t allowed = limit_ - flushed_;
    return {window_.get(), length_, allowed < kWindow ? static_cast<std::size_t>(allowed) : kWindow};
  }
  void fast_commit(std::size_t length) { length_ = length; }

  // Writes what the window still holds at offset `flushed`; false when the write failed.
  bool flush_rest();

  // Bytes produced so far: those in the spool and those still in the window.
  std::uint64_t produced() const { return flushed_ + length_; }
  std::uint64_t flushed() const { return flushed_; }
  // The CRC-32 of the bytes written to the spool, summed as each piece leaves the window.
  std::uint32_t flushed_crc() const { return crc_; }
  bool failed() const { return failed_; }

 private:
  // Writes the older half of a full window and slides the newer half to the front.
  bool flush_half();

  PositionedFile& spool_;
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t length_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t limit_;
  bool failed_ = false;
};

}  // namespace kolvatine
