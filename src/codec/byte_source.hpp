// The byte input of every decoder: one byte at a time, none once exhausted or unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kolvatine {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // After answering none once, keeps answering none.
  virtual std::optional<std::uint8_t> next_byte() = 0;

  // The bytes next_byte would answer next that are already in memory, so a decoder may look
  // ahead without reading anything. Empty when nothing is buffered (always correct).
  virtual std::span<const std::uint8_t> buffered() const { return {}; }
  // Takes the first n bytes of buffered() as if next_byte had answered them; n never exceeds
  // buffered().size().
  virtual void consume(std::size_t n) {}
};

// A borrowed byte sequence read from its start.
class SliceSource final : public ByteSource {
 public:
  explicit SliceSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint8_t> next_byte() override {
    if (position_ >= bytes_.size()) return std::nullopt;
    return bytes_[position_++];
  }
  std::span<const std::uint8_t> buffered() const override { return bytes_.subspan(position_); }
  void consume(std::size_t n) override { position_ += n; }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace kolvatine
