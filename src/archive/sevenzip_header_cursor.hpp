// Reading a 7z header's records: the variable-length NUMBER, bit vectors and CRC digest
// lists. Every read is bounded by the bytes the header holds, so a count taken from the
// header never reserves memory or runs a loop past what the header could describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

// A list of n optional CRC-32 digests as the header declares them. The presence bits and the
// present values are kept apart, so a list the header declares long but mostly absent costs a
// bit per item, and present values cost only what the header spent on them.
class DigestList {
 public:
  DigestList() = default;
  // n absent digests.
  static DigestList absent(std::uint64_t n);

  std::uint64_t size() const { return count_; }
  // One entry per item; for lists whose length is already bounded by what the header holds.
  std::vector<std::optional<std::uint32_t>> expand() const;

  // Reads the items in order, each once; an item past the end reads as absent.
  class Reader {
   public:
    explicit Reader(const DigestList& list) : list_(list) {}
    std::optional<std::uint32_t> next();

   private:
    const DigestList& list_;
    std::uint64_t item_ = 0;
    std::size_t value_ = 0;
  };

 private:
  friend class HeaderCursor;
  std::uint64_t count_ = 0;
  bool all_defined_ = false;
  std::vector<bool> defined_;          // one bit per item unless all_defined_
  std::vector<std::uint32_t> values_;  // the present digests, in item order
};

class HeaderCursor {
 public:
  explicit HeaderCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t left() const { return bytes_.size() - position_; }
  // Moves to `position`, which must lie within the header.
  void seek(std::size_t position) { position_ = position; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

  Result<std::uint8_t> read_byte();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_number();
  // A NUMBER that must not exceed the bytes left.
  Result<std::uint64_t> read_count();
  Result<std::vector<std::uint8_t>> read_bytes(std::uint64_t n);
  Result<std::vector<bool>> read_bit_vector(std::uint64_t n);
  Result<DigestList> read_digests(std::uint64_t n);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A section or property id as refusals name it: 0x and at least two lowercase digits.
std::string hex_id(std::uint64_t id);

}  // namespace kolvatine
