#include "codec/lzma_window.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "codec/lzma_error.hpp"
#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

std::unexpected<Error> lzma_back_reference_refusal(std::uint64_t distance) {
  return lzma_refusal(format_text("back-reference of {} reaches before the dictionary", distance));
}

Result<LzmaWindow> LzmaWindow::create(DecodeSink& sink, std::uint64_t window, std::uint64_t declared_size) {
  LzmaWindow w;
  w.sink_ = &sink;
  w.window_ = window;
  w.hand_over_at_ = window + kLzmaHandOverBytes;
  // An output no longer than the buffer would be never reaches a hand-over: hold it whole.
  const std::uint64_t ring = ceil_div(window, kLzmaHandOverBytes) * kLzmaHandOverBytes + kLzmaHandOverBytes;
  const std::uint64_t capacity = std::max<std::uint64_t>(1, declared_size <= w.hand_over_at_ ? declared_size : ring);
  w.capacity_ = static_cast<std::size_t>(capacity);  // at most 66 MiB
  w.buffer_.reset(new (std::nothrow) std::uint8_t[w.capacity_]);
  if (!w.buffer_)
    return fail_io(ErrorCategory::Io, format_text("the {}-byte decoding window could not be allocated", capacity));
  return w;
}

Status LzmaWindow::hand_over(std::uint64_t count) {
  // The oldest held byte; a MiB hand-over never wraps because `handed_` and the ring
  // capacity are both whole MiB, so only the final flush can take two pieces.
  std::size_t tail = head_ >= held_ ? head_ - static_cast<std::size_t>(held_)
                                    : head_ + capacity_ - static_cast<std::size_t>(held_);
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, capacity_ - tail));
    KV_CHECK(sink_->write_at(handed_, std::span<const std::uint8_t>(buffer_.get() + tail, piece)));
    handed_ += piece;
    held_ -= piece;
    count -= piece;
    tail += piece;
    if (tail == capacity_) tail = 0;
  }
  return {};
}

Status LzmaWindow::copy_match(std::uint64_t distance, std::uint64_t length, std::uint64_t limit) {
  while (length > 0) {
    const std::uint64_t pos = position();
    if (pos >= limit) return lzma_refusal("match runs past the declared output size");
    if (distance > pos - dict_start_ || distance > held_) return lzma_back_reference_refusal(distance);
    if (held_ == hand_over_at_) {
      // The byte is taken before the hand-over, as its test was made against the full buffer.
      const std::uint8_t byte = back(distance);
      KV_CHECK(put_byte(byte));
      --length;
      continue;
    }
    // A run in which no hand-over, ring wrap or limit intervenes: held and the distance
    // into the dictionary only grow along it, so the tests above hold for every byte.
    const std::size_t src = head_ >= distance ? head_ - static_cast<std::size_t>(distance)
                                              : head_ + capacity_ - static_cast<std::size_t>(distance);
    std::uint64_t run = std::min({length, limit - pos, hand_over_at_ - held_});
    run = std::min<std::uint64_t>(run, std::min(capacity_ - head_, capacity_ - src));
    const std::size_t n = static_cast<std::size_t>(run);
    std::uint8_t* out = buffer_.get() + head_;
    const std::uint8_t* in = buffer_.get() + src;
    if (distance >= n) {
      std::memmove(out, in, n);
    } else {
      // Overlapping: each byte repeats one copied `distance` before it.
      for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    }
    head_ += n;
    if (head_ == capacity_) head_ = 0;
    held_ += n;
    length -= run;
  }
  return {};
}

}  // namespace kolvatine
