// The output window shared by the LZMA and LZMA2 decoders: the newest output not yet
// handed to the sink, at most the history size plus 1 MiB of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/lzma_sink.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint64_t kLzmaWindowBound = 67'108'864;  // 64 MiB of history at most
inline constexpr std::uint64_t kLzmaHandOverBytes = 1'048'576;  // output reaches the sink in 1 MiB pieces
inline constexpr std::uint64_t kLzmaQueryInterval = 4'096;      // `wants` is asked about once per 4 KiB
// Dictionaries below this are read as this, so the history always holds the byte before the position.
inline constexpr std::uint64_t kLzmaMinDictionary = 4'096;

class LzmaWindow {
 public:
  // `window` is the history size, min(dictionary, declared output size), already checked
  // against kLzmaWindowBound by the caller. The buffer is a ring of whole MiB pieces, so
  // every 1 MiB hand-over is one contiguous write; an output that fits whole is held whole.
  static Result<LzmaWindow> create(DecodeSink& sink, std::uint64_t window, std::uint64_t declared_size);

  std::uint64_t position() const { return handed_ + held_; }
  std::uint64_t held() const { return held_; }
  std::uint64_t handed() const { return handed_; }
  std::uint64_t window() const { return window_; }
  std::uint64_t dict_start() const { return dict_start_; }
  bool stopped() const { return stopped_; }

  // Starts a new dictionary at the current position.
  void reset_dictionary() { dict_start_ = position(); }

  // Asks the sink whether it still wants output when the position has reached the next
  // query point; answers whether the decode has been stopped.
  bool query() {
    const std::uint64_t pos = position();
    if (!stopped_ && pos >= next_query_) {
      next_query_ = pos + kLzmaQueryInterval;
      if (!sink_->wants(pos)) stopped_ = true;
    }
    return stopped_;
  }

  // The byte `distance` back from the position; 1 <= distance <= held().
  std::uint8_t back(std::uint64_t distance) const {
    const std::size_t d = static_cast<std::size_t>(distance);
    return buffer_[head_ >= d ? head_ - d : head_ + capacity_ - d];
  }

  // Appends one byte, first handing the oldest 1 MiB to the sink when the buffer is full.
  Status put_byte(std::uint8_t byte) {
    if (held_ == hand_over_at_) [[unlikely]]
      KV_CHECK(hand_over(kLzmaHandOverBytes));
    buffer_[head_] = byte;
    if (++head_ == capacity_) head_ = 0;
    ++held_;
    return {};
  }

  // Appends `length` copies of the bytes `distance` back, one byte at a time in effect,
  // refusing a byte at or past `limit` ("match runs past the declared output size") and a
  // byte whose source lies before the dictionary or outside the held bytes.
  Status copy_match(std::uint64_t distance, std::uint64_t length, std::uint64_t limit);

  // Hands every held byte to the sink.
  Status flush() { return hand_over(held_); }

 private:
  LzmaWindow() = default;
  Status hand_over(std::uint64_t count);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // ring index of the position
  DecodeSink* sink_ = nullptr;
  std::uint64_t window_ = 0;
  std::uint64_t hand_over_at_ = 0;  // window + 1 MiB
  std::uint64_t held_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t dict_start_ = 0;
  std::uint64_t next_query_ = 0;
  bool stopped_ = false;
};

// Hands all held bytes to the sink at offset `handed`.
inline Status lzma_flush(LzmaWindow& window) { return window.flush(); }

// The refusal of a back-reference of `distance` that reaches before the dictionary.
std::unexpected<Error> lzma_back_reference_refusal(std::uint64_t distance);

}  // namespace kolvatine
