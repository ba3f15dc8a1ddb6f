// Streams a layer's sections into its backing in strictly ascending key order, then closes the
// backing with its index, directory and footer. Only the index entries stay in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "flux/store/index_footer.hpp"
#include "flux/store/layer_backing.hpp"
#include "flux/store/section_index.hpp"
#include "flux/store/section_keys.hpp"

namespace kolvatine {

// Every layer of the system cuts its index into chunks of this many entries.
inline constexpr std::uint64_t kIndexChunkEntries = 64;

// A backing closed by `finish`, and its total length (what the layer reports as its backing
// bytes and hands its reader).
struct FinishedBacking {
  LayerBacking backing;
  std::uint64_t length = 0;
};

template <SectionKey Key>
class SectionWriter {
 public:
  // The backing is taken fresh (position 0). A chunk size of 0 would cut nothing; it is held
  // to 1.
  explicit SectionWriter(LayerBacking backing, std::uint64_t index_chunk_size = kIndexChunkEntries)
      : backing_(std::move(backing)), chunk_size_(std::max<std::uint64_t>(index_chunk_size, 1)) {}
  SectionWriter(SectionWriter&&) = default;
  SectionWriter& operator=(SectionWriter&&) = default;
  SectionWriter(const SectionWriter&) = delete;
  SectionWriter& operator=(const SectionWriter&) = delete;

  // Writes one section. A key not strictly after the previous one is refused ("a section does
  // not sort after the one appended before it, so the backing is not being emitted in key
  // order") and nothing is written; a write failure leaves the writer where it was.
  Status append(const Key& key, std::span<const std::uint8_t> payload) {
    if (!entries_.empty() && !(entries_.back().key < key)) {
      return fail(invalid_image_error_default(
          key.format_name(),
          "a section does not sort after the one appended before it, so the backing is not being emitted in key "
          "order"));
    }
    const std::uint32_t check = crc32(payload);
    const std::uint64_t offset = backing_.position;
    KV_CHECK(write_backing(backing_, payload));
    entries_.push_back({key, offset, payload.size(), check});
    return {};
  }

  // Writes consecutive sections in one write: section i is bytes[ends[i-1], ends[i]) under
  // keys[i]. It answers what appending them one by one would, except that a failed write
  // records none of them; keys that do not ascend among themselves are appended one by one.
  Status append_run(std::span<const Key> keys, std::span<const std::size_t> ends,
                    std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (!(keys[i - 1] < keys[i])) return append_each(keys, ends, bytes);
    }
    if (keys.empty()) return {};
    if (!entries_.empty() && !(entries_.back().key < keys.front())) return append(keys.front(), bytes.first(ends[0]));
    const std::uint64_t offset = backing_.position;
    const std::size_t first = entries_.size();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto payload = bytes.subspan(begin, ends[i] - begin);
      entries_.push_back({keys[i], offset + begin, payload.size(), crc32(payload)});
      begin = ends[i];
    }
    if (auto written = write_backing(backing_, bytes.first(begin)); !written) {
      entries_.resize(first);
      return written;
    }
    return {};
  }

  // The same with the run's bytes in pieces laid back to back (`ends` counts across them), so
  // that bytes kept in several buffers are written without first being gathered into one.
  Status append_run(std::span<const Key> keys, std::span<const std::size_t> ends,
                    std::span<const std::span<const std::uint8_t>> pieces) {
    bool ascending = keys.empty() || entries_.empty() || entries_.back().key < keys.front();
    for (std::size_t i = 1; ascending && i < keys.size(); ++i) ascending = keys[i - 1] < keys[i];
    if (!ascending) {
      // Rare, and answered section by section: gathering here costs nothing that matters.
      std::vector<std::uint8_t> bytes;
      for (const auto piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
      return append_run(keys, ends, std::span<const std::uint8_t>(bytes));
    }
    if (keys.empty()) return {};
    const std::uint64_t offset = backing_.position;
    const std::size_t first = entries_.size();
    // Each section's check runs over the pieces it spans.
    std::size_t piece = 0, within = 0, begin = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::uint32_t check = 0;
      for (std::size_t left = ends[i] - begin; left > 0 && piece < pieces.size();) {
        if (within == pieces[piece].size()) {
          ++piece;
          within = 0;
          continue;
        }
        const std::size_t take = std::min(left, pieces[piece].size() - within);
        check = crc32_update(check, pieces[piece].data() + within, take);
        within += take;
        left -= take;
      }
      entries_.push_back({keys[i], offset + begin, ends[i] - begin, check});
      begin = ends[i];
    }
    // Only the bytes the sections cover are written, as the single-buffer form writes them.
    std::size_t left = begin;
    for (const auto bytes : pieces) {
      if (left == 0) break;
      const std::size_t take = std::min(left, bytes.size());
      if (auto written = write_backing(backing_, bytes.first(take)); !written) {
        entries_.resize(first);
        backing_.position = offset;
        return written;
      }
      left -= take;
    }
    return {};
  }

  std::uint64_t sections() const { return entries_.size(); }

  // Writes the index chunks, the directory and the footer. The writer is spent either way.
  Result<FinishedBacking> finish() && {
    std::vector<IndexDirectoryEntry<Key>> directory;
    std::vector<std::uint8_t> encoded;
    const std::span<const IndexEntry<Key>> all(entries_);
    for (std::size_t first = 0; first < all.size(); first += chunk_size_) {
      const auto group = all.subspan(first, std::min<std::size_t>(chunk_size_, all.size() - first));
      encoded.clear();
      encode_index_chunk<Key>(encoded, group);
      directory.push_back({group.front().key, backing_.position, encoded.size()});
      KV_CHECK(write_backing(backing_, encoded));
    }
    encoded.clear();
    encode_index_directory<Key>(encoded, directory);
    const IndexFooter footer{backing_.position, encoded.size()};
    KV_CHECK(write_backing(backing_, encoded));
    KV_CHECK(write_backing(backing_, encode_index_footer(footer)));
    entries_.clear();
    const std::uint64_t length = backing_.position;
    return FinishedBacking{std::move(backing_), length};
  }

 private:
  Status append_each(std::span<const Key> keys, std::span<const std::size_t> ends,
                     std::span<const std::uint8_t> bytes) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      KV_CHECK(append(keys[i], bytes.subspan(begin, ends[i] - begin)));
      begin = ends[i];
    }
    return {};
  }

  LayerBacking backing_;
  std::uint64_t chunk_size_;
  std::vector<IndexEntry<Key>> entries_;
};

using LocationSectionWriter = SectionWriter<LocationSectionKey>;
using ClaimSectionWriter = SectionWriter<ClaimSectionKey>;
using CaptureSectionWriter = SectionWriter<CaptureSectionKey>;
using OrbitSectionWriter = SectionWriter<OrbitSectionKey>;

}  // namespace kolvatine
