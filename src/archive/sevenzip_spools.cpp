#include "archive/sevenzip_spools.hpp"

#include <algorithm>

#include "common/crc32.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Bytes [skip, stop) of a piece that starts at folder offset `a` and belong to [start, end),
// or none when the piece holds none of them.
struct Slice {
  std::size_t skip = 0;
  std::size_t stop = 0;
};
std::optional<Slice> overlap(std::uint64_t a, std::size_t n, std::uint64_t start, std::uint64_t end) {
  if (a >= end) return std::nullopt;
  const std::uint64_t skip = start > a ? start - a : 0;
  if (skip >= n) return std::nullopt;
  const std::uint64_t stop = std::min<std::uint64_t>(n, end - a);
  return Slice{static_cast<std::size_t>(skip), static_cast<std::size_t>(stop)};
}

Status spool_bytes(const FileHandle& spool, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto written = write_all_at(spool, offset, bytes); !written)
    return fail_io(ErrorCategory::Io, format_text("failed to spool an archive member: {}", written.error().text()));
  return {};
}

}  // namespace

Status MemberSpool::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::optional<Slice> slice = overlap(offset, bytes.size(), start_, end_);
  if (!slice) return {};
  // The decoders deliver the folder's output gap-free and in order, so the member's bytes
  // simply follow one another in the spool.
  const std::span<const std::uint8_t> mine = bytes.subspan(slice->skip, slice->stop - slice->skip);
  KV_CHECK(spool_bytes(*spool_, written_, mine));
  written_ += mine.size();
  crc_ = crc32_update(crc_, mine.data(), mine.size());
  return {};
}

FolderSpool::FolderSpool(SharedFile spool, std::vector<SpooledMember> records)
    : spool_(std::move(spool)), records_(std::move(records)) {
  if (!records_.empty()) end_ = records_.back().end;
}

Status FolderSpool::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t piece_end = offset + bytes.size();
  while (cursor_ < records_.size()) {
    SpooledMember& r = records_[cursor_];
    if (r.end <= offset) {
      ++cursor_;
      continue;
    }
    if (r.start >= piece_end) break;
    const std::optional<Slice> slice = overlap(offset, bytes.size(), r.start, r.end);
    if (slice) {
      const std::span<const std::uint8_t> mine = bytes.subspan(slice->skip, slice->stop - slice->skip);
      KV_CHECK(spool_bytes(*spool_, r.spool_offset + r.written, mine));
      r.written += mine.size();
      r.crc = crc32_update(r.crc, mine.data(), mine.size());
    }
    if (piece_end < r.end) break;
    ++cursor_;
  }
  return {};
}

}  // namespace kolvatine
