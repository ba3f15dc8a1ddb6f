// Where a decoded 7z folder's output goes when members are taken out of it: a member spool
// keeps one member's bytes, a folder spool the requested members of one folder back to back.
// Both stop wanting output once their last byte is past, so a member near the front of a
// large solid folder does not cost decoding the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/lzma_sink.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// The member [start, end) of a folder's output, spooled from offset 0 of `spool`.
class MemberSpool final : public DecodeSink {
 public:
  MemberSpool(SharedFile spool, std::uint64_t start, std::uint64_t end)
      : spool_(std::move(spool)), start_(start), end_(end) {}

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  bool wants(std::uint64_t offset) override { return offset < end_; }

  std::uint64_t written() const { return written_; }
  std::uint32_t crc() const { return crc_; }

 private:
  SharedFile spool_;
  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;  // CRC-32 of the bytes spooled so far
};

// One requested member inside a folder spool.
struct SpooledMember {
  std::optional<std::uint32_t> expected_crc;
  std::size_t request_position = 0;
  std::uint64_t start = 0;  // in the folder's output
  std::uint64_t end = 0;
  std::uint64_t spool_offset = 0;
  std::uint64_t written = 0;
  std::uint32_t crc = 0;  // CRC-32 of the bytes spooled so far
};

// `records` sorted by start (equal starts in request order), with their spool offsets laid
// out back to back.
class FolderSpool final : public DecodeSink {
 public:
  FolderSpool(SharedFile spool, std::vector<SpooledMember> records);

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  bool wants(std::uint64_t offset) override { return offset < end_; }

  const std::vector<SpooledMember>& records() const { return records_; }

 private:
  SharedFile spool_;
  std::vector<SpooledMember> records_;
  std::size_t cursor_ = 0;  // the first record not yet finished
  std::uint64_t end_ = 0;   // the last record's end
};

}  // namespace kolvatine
