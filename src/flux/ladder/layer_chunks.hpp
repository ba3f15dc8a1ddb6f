// The one chunked form the three location layers (pulses, cells, bytes) share. Per location a
// layer appends its header, then its records in chunks, then its facts in chunks; a chunk is the
// version byte 01, a count of at most 4,096 entries and the entries, each layer supplying only
// how one entry is written and read. Every chunk restarts its position deltas, so any chunk
// decodes alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/error.hpp"
#include "flux/ladder/layer_reader.hpp"
#include "flux/store/section_writer.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

inline constexpr std::size_t kLayerChunkEntries = 4096;
inline constexpr std::uint8_t kLayerChunkVersion = 1;

enum class LayerSection : std::uint8_t { Header = 0, Records = 1, Facts = 2 };

constexpr std::uint64_t layer_chunk_count(std::uint64_t entries) { return ceil_div(entries, kLayerChunkEntries); }

// put_varint, with the one-byte values most chunk fields are written in place.
inline void put_chunk_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else {
    put_varint(out, value);
  }
}

// Writes a location layer's sections, location after location in ascending order.
class LocationLayerWriter {
 public:
  explicit LocationLayerWriter(LayerBacking backing) : writer_(std::move(backing)) {}

  // Appends the header, then the record chunks, then the fact chunks of one location. The first
  // append refusal (a location out of order is refused at its header) ends the call; sections
  // already appended stay in the backing.
  template <class Record, class Fact, class PutRecord, class PutFact>
  Status append_location(const Location& location, std::span<const std::uint8_t> header,
                         std::span<const Record> records, PutRecord put_record, std::span<const Fact> facts,
                         PutFact put_fact) {
    KV_CHECK(writer_.append(LocationSectionKey{location, static_cast<std::uint8_t>(LayerSection::Header), 0}, header));
    KV_CHECK(append_chunks(location, LayerSection::Records, records, put_record));
    return append_chunks(location, LayerSection::Facts, facts, put_fact);
  }

  Result<FinishedBacking> finish() && { return std::move(writer_).finish(); }

 private:
  // `put(out, entry, previous)` appends one entry; `previous` is null for a chunk's first.
  template <class Entry, class Put>
  Status append_chunks(const Location& location, LayerSection kind, std::span<const Entry> entries, Put put) {
    std::uint64_t chunk = 0;
    for (std::size_t first = 0; first < entries.size(); first += kLayerChunkEntries, ++chunk) {
      const auto group = entries.subspan(first, std::min(kLayerChunkEntries, entries.size() - first));
      buffer_.clear();
      buffer_.push_back(kLayerChunkVersion);
      put_varint(buffer_, group.size());
      const Entry* previous = nullptr;
      for (const Entry& entry : group) {
        put(buffer_, entry, previous);
        previous = &entry;
      }
      KV_CHECK(writer_.append(LocationSectionKey{location, static_cast<std::uint8_t>(kind), chunk}, buffer_));
    }
    return {};
  }

  LocationSectionWriter writer_;
  std::vector<std::uint8_t> buffer_;
};

// Reads the values of one section in order; every refusal is named with the layer's format.
class ChunkCursor {
 public:
  ChunkCursor(std::string_view format, std::span<const std::uint8_t> bytes) : format_(format), bytes_(bytes) {}

  Result<std::uint64_t> varint() {
    // Most values of a chunk are one byte, nearly all under nine: read those in place, and leave
    // the ten-byte edge and every refusal to the wire reader.
    if (bytes_.size() - at_ >= 9) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 9; ++i) {
        const std::uint8_t byte = bytes_[at_ + i];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
          at_ += i + 1;
          return value;
        }
      }
    }
    const auto read = KV_TRY(read_varint(format_, bytes_, at_));
    at_ += read.length;
    return read.value;
  }
  Result<std::string> text() {
    auto read = KV_TRY(read_text_record(format_, bytes_, at_));
    at_ += read.length;
    return std::move(read.value);
  }
  Result<Location> location(KnownNamespaces known) {
    const auto read = KV_TRY(read_location_record(format_, bytes_, at_, known));
    at_ += read.length;
    return read.value;
  }
  Result<Provenance> provenance(KnownNamespaces known) {
    auto read = KV_TRY(read_provenance_record(format_, bytes_, at_, known));
    at_ += read.length;
    return std::move(read.value);
  }
  // Length-prefixed bytes; refused with `past_end` when they would run past the section.
  Result<std::vector<std::uint8_t>> bytes(const char* past_end) {
    const std::uint64_t length = KV_TRY(varint());
    if (!span_within(at_, length, bytes_.size())) return fail(refusal(past_end));
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
    at_ += length;
    return out;
  }

  std::size_t consumed() const { return at_; }
  std::size_t size() const { return bytes_.size(); }
  Error refusal(std::string reason) const { return layer_refusal(format_, std::move(reason)); }

 private:
  std::string_view format_;
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// How a chunk names itself in its refusals: "pulse" chunks decode "pulses", "byte" chunks
// "records".
struct ChunkWording {
  std::string_view noun;
  std::string_view entries;
};

// Decodes one chunk, appending its entries to `out`: the version (1), the count, then `count`
// calls of `get(cursor, out, first)`, which appends one entry. The chunk must be consumed
// exactly. The count only bounds the loop: each entry takes at least one byte, so a count larger
// than the section fails at its end. Callers reserve from their own summaries.
template <class Entry, class Get>
Status decode_layer_chunk(std::string_view format, std::span<const std::uint8_t> bytes, const ChunkWording& wording,
                          std::vector<Entry>& out, Get get) {
  ChunkCursor cursor(format, bytes);
  const std::uint64_t version = KV_TRY(cursor.varint());
  if (version != kLayerChunkVersion) {
    return fail(cursor.refusal(
        fmt::format("backing states {} chunk version {}, which this build has no reading of", wording.noun, version)));
  }
  const std::uint64_t count = KV_TRY(cursor.varint());
  for (std::uint64_t i = 0; i < count; ++i) KV_CHECK(get(cursor, out, i == 0));
  if (cursor.consumed() != bytes.size()) {
    return fail(cursor.refusal(fmt::format("{} chunk decodes {} {} out of {} of its {} bytes, so it is not the chunk "
                                           "the index describes",
                                           wording.noun, count, wording.entries, cursor.consumed(), bytes.size())));
  }
  return {};
}

// Every chunk of one section kind of a location, read in order and decoded into `out`.
template <class Entry, class Get>
Status read_location_chunks(const LayerAccess& access, const Location& location, LayerSection kind,
                            std::uint64_t chunks, const ChunkWording& wording, std::vector<Entry>& out, Get get) {
  for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
    const std::vector<std::uint8_t> bytes =
        KV_TRY(access.read(LocationSectionKey{location, static_cast<std::uint8_t>(kind), chunk}));
    KV_CHECK(decode_layer_chunk(access.family(), bytes, wording, out, get));
  }
  return {};
}

}  // namespace kolvatine
