// Cells written into cell chunks as the clock hands them over, so that a location's cells are
// never held as records: the chunks are the very bytes the bitstream keeps, and the packed bits
// (when asked for) are what a codec framing right after clocking reads instead of the backing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/leb128.hpp"
#include "flux/ladder/cell.hpp"
#include "flux/ladder/layer_chunks.hpp"
#include "flux/ladder/packed_cell_bits.hpp"

namespace kolvatine {

// A cell that closes at or before the one clocked before it: the bitstream refuses the location.
struct CellDisorder {
  std::uint64_t index = 0;
  std::uint64_t position = 0;
  std::uint64_t previous = 0;
};

// The delta, the flags byte and, for a seeded cell, its evidence.
inline constexpr std::size_t kMaxCellBytes = 2 * kLeb128MaxBytes + 1;

// One location's cell chunks, as a Writer left them; kept across locations so that its buffers
// are allocated once.
class CellChunkEncoder {
 public:
  class Writer;

  std::uint64_t cells() const { return count_; }
  std::uint64_t ones() const { return ones_; }
  std::uint64_t resolved() const { return resolved_; }
  const std::optional<CellDisorder>& disorder() const { return disorder_; }
  // The chunks back to back, and where each ends.
  std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }
  std::span<const std::size_t> ends() const { return ends_; }

 private:
  // Past the last cell, fixed-width copies of zero cells may write up to four patterns of at
  // most eight bytes.
  static constexpr std::size_t kZeroCopySlack = 4 * 8;

  // Room for a whole chunk of the widest cells, and for the fixed-width copies of zero cells;
  // answers where the chunk's cells go.
  [[gnu::noinline]] std::uint8_t* open_chunk() {
    head_ = buffer_.reserve(3 + kLayerChunkEntries * kMaxCellBytes + kZeroCopySlack);
    head_[0] = kLayerChunkVersion;
    // Two bytes hold any count up to a whole chunk; a count under 128 takes one, closed up later.
    return head_ + 3;
  }

  [[gnu::noinline]] void close_chunk(std::uint8_t* end, std::size_t count) {
    if (count >= 0x80) {
      put_leb128_at(head_ + 1, count);
    } else {
      head_[1] = static_cast<std::uint8_t>(count);
      std::memmove(head_ + 2, head_ + 3, static_cast<std::size_t>(end - (head_ + 3)));
      --end;
    }
    buffer_.commit(end);
    ends_.push_back(buffer_.size());
  }

  // Room for the packed bit `index`; answers the words as they now are.
  [[gnu::noinline]] std::uint64_t* grow_bits(std::uint64_t index) {
    bits_->words.resize(std::max<std::size_t>(static_cast<std::size_t>(index / 64 + 1), 2 * bits_->words.size()), 0);
    return bits_->words.data();
  }

  RunBuffer buffer_;
  std::vector<std::size_t> ends_;
  // The open chunk's first byte, within the room the buffer reserved when the chunk opened.
  std::uint8_t* head_ = nullptr;
  std::uint64_t count_ = 0, ones_ = 0, resolved_ = 0;
  std::optional<CellDisorder> disorder_;
  PackedCellBits* bits_ = nullptr;
};

// Encodes one location's cells into a CellChunkEncoder. Its state is meant to live in registers
// while the clock runs: a Writer is a local whose address never leaves the function that
// clocks, since a byte store through the chunk pointer could otherwise be any member's.
class CellChunkEncoder::Writer {
 public:
  // Starts a location whose cells are expected to number about `expected`; `bits`, when given,
  // receives the location's packed bits.
  Writer(CellChunkEncoder& encoder, PackedCellBits* bits) : encoder_(&encoder), bits_(bits) {}

  void begin(std::uint64_t expected) {
    encoder_->buffer_.clear();
    encoder_->ends_.clear();
    encoder_->disorder_.reset();
    encoder_->bits_ = bits_;
    if (bits_) {
      bits_->words.assign(static_cast<std::size_t>(expected / 64 + 2), 0);
      words_ = bits_->words.data();
      word_count_ = bits_->words.size();
    }
  }

  [[gnu::always_inline]] void push(const Cell& cell) {
    if (count_ != 0 && cell.position <= previous_ && !disordered_) {
      disordered_ = true;
      disorder_ = {count_, cell.position, previous_};
    }
    const bool first = in_chunk_ == 0;
    if (first) out_ = encoder_->open_chunk();
    const std::uint64_t delta = first ? cell.position : cell.position - previous_;
    if (cell.bit != 0 && bits_) set_bit(count_);
    previous_ = cell.position;
    ++count_;
    ones_ += cell.bit;
    resolved_ += cell.kind != CellKind::Recorded;
    out_ = put_leb128_at(out_, delta);
    *out_++ = static_cast<std::uint8_t>(cell.bit + 2 * static_cast<std::uint8_t>(cell.kind));
    if (cell.kind == CellKind::Seeded) out_ = put_leb128_at(out_, cell.evidence);
    if (++in_chunk_ == kLayerChunkEntries) close_chunk();
  }

  // `count` recorded zero cells closing `cell` apart after `from`.
  [[gnu::always_inline]] void push_zeros(std::uint64_t from, std::uint64_t cell, std::uint64_t count) {
    if (count == 0) return;
    // The clock's usual case: a few zero cells right after the cell before, all within the open
    // chunk.
    if (from == previous_ && in_chunk_ != 0 && count < kLayerChunkEntries - in_chunk_ && cell == pattern_cell_ &&
        pattern_length_ <= 8) {
      if (count <= 4) {
        // Four copies whatever the count, so that no branch hangs on it; the chunk's room
        // reaches past them.
        for (std::size_t k = 0; k < 4; ++k) std::memcpy(out_ + k * pattern_length_, &pattern_, sizeof pattern_);
        out_ += count * pattern_length_;
      } else {
        for (std::uint64_t k = 0; k < count; ++k) {
          std::memcpy(out_, &pattern_, sizeof pattern_);
          out_ += pattern_length_;
        }
      }
      previous_ = from + count * cell;
      count_ += count;
      in_chunk_ += static_cast<std::size_t>(count);
      return;
    }
    // The first goes the whole way (it may open a chunk, or not advance); the rest close one
    // cell after the one before, so within a chunk each is the same few bytes.
    std::uint64_t position = from + cell;
    push(Cell{position, 0, 0, CellKind::Recorded});
    if (cell != pattern_cell_) set_pattern(cell);
    for (std::uint64_t left = count - 1; left > 0;) {
      if (in_chunk_ == 0 || pattern_length_ > 8) {
        position += cell;
        push(Cell{position, 0, 0, CellKind::Recorded});
        --left;
        continue;
      }
      const std::uint64_t take = std::min<std::uint64_t>(left, kLayerChunkEntries - in_chunk_);
      for (std::uint64_t k = 0; k < take; ++k) {
        std::memcpy(out_, &pattern_, sizeof pattern_);
        out_ += pattern_length_;
      }
      position += take * cell;
      previous_ = position;
      count_ += take;
      in_chunk_ += static_cast<std::size_t>(take);
      left -= take;
      if (in_chunk_ == kLayerChunkEntries) close_chunk();
    }
  }

  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t last_position() const { return previous_; }

  // Closes the last chunk and leaves the location's chunks and counts with the encoder.
  void finish() {
    if (in_chunk_ != 0) close_chunk();
    encoder_->count_ = count_;
    encoder_->ones_ = ones_;
    encoder_->resolved_ = resolved_;
    if (disordered_) encoder_->disorder_ = disorder_;
    if (bits_) {
      bits_->words.resize(static_cast<std::size_t>((count_ + 63) / 64));
      bits_->cells = count_;
    }
  }

 private:
  void close_chunk() {
    encoder_->close_chunk(out_, in_chunk_);
    in_chunk_ = 0;
  }

  void set_bit(std::uint64_t index) {
    if (index / 64 >= word_count_) {
      words_ = encoder_->grow_bits(index);
      word_count_ = bits_->words.size();
    }
    words_[index / 64] |= std::uint64_t{1} << (63 - (index & 63));
  }

  // A zero cell after another within a chunk: the delta of one cell and the flags byte 00.
  void set_pattern(std::uint64_t cell) {
    std::uint8_t bytes[16] = {};
    pattern_length_ = static_cast<std::size_t>(put_leb128_at(bytes, cell) + 1 - bytes);
    std::memcpy(&pattern_, bytes, sizeof pattern_);
    pattern_cell_ = cell;
  }

  CellChunkEncoder* encoder_;
  PackedCellBits* bits_;
  std::uint64_t* words_ = nullptr;
  std::size_t word_count_ = 0;
  std::uint8_t* out_ = nullptr;
  std::size_t in_chunk_ = 0;
  std::uint64_t count_ = 0, ones_ = 0, resolved_ = 0, previous_ = 0;
  bool disordered_ = false;
  CellDisorder disorder_;
  std::uint64_t pattern_ = 0, pattern_cell_ = 0;
  std::size_t pattern_length_ = 0;
};

}  // namespace kolvatine
