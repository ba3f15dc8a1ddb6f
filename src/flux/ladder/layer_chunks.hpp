// The one chunked form the three location layers (pulses, cells, bytes) share. Per location a
// layer appends its header, then its records in chunks, then its facts in chunks; a chunk is the
// version byte 01, a count of at most 4,096 entries and the entries, each layer supplying only
// how one entry is written and read. Every chunk restarts its position deltas, so any chunk
// decodes alone.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked.hpp"
#include "common/error.hpp"
#include "common/format_text.hpp"
#include "common/leb128.hpp"
#include "flux/ladder/layer_reader.hpp"
#include "flux/store/section_writer.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

inline constexpr std::size_t kLayerChunkEntries = 4096;
inline constexpr std::uint8_t kLayerChunkVersion = 1;

enum class LayerSection : std::uint8_t { Header = 0, Records = 1, Facts = 2 };

constexpr std::uint64_t layer_chunk_count(std::uint64_t entries) { return ceil_div(entries, kLayerChunkEntries); }

// A growing byte buffer that encoders write through a pointer, after asking once for the most
// room a run of records can take; nothing is zeroed first.
class RunBuffer {
 public:
  // Room for `more` bytes past the end; answers where they go. `more` counts records held in
  // memory, so the sum cannot wrap.
  std::uint8_t* reserve(std::size_t more) {
    const std::size_t need = size_ + more;
    if (need > capacity_) {
      const std::size_t grown = std::max(need, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (size_ != 0) std::memcpy(bigger.get(), bytes_.get(), size_);
      bytes_ = std::move(bigger);
      capacity_ = grown;
    }
    return bytes_.get() + size_;
  }
  // The bytes up to `end` (within the room reserved last) now belong to the buffer.
  void commit(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - bytes_.get()); }
  void append(std::span<const std::uint8_t> more) {
    std::uint8_t* at = reserve(more.size());
    if (!more.empty()) std::memcpy(at, more.data(), more.size());
    size_ += more.size();
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Writes a location layer's sections, location after location in ascending order.
class LocationLayerWriter {
 public:
  explicit LocationLayerWriter(LayerBacking backing) : writer_(std::move(backing)) {}

  // Appends the header, then the record chunks, then the fact chunks of one location, in one
  // write. A refusal (a location out of order is refused at its header) or a failed write ends
  // the call.
  //
  // `put_record(out, record, previous)` writes one record of at most kMaxRecordBytes at `out`
  // and answers the byte after it; `put_fact(buffer, fact)` appends one fact. `previous` is null
  // for a chunk's first record.
  template <std::size_t kMaxRecordBytes, class Record, class Fact, class PutRecord, class PutFact>
  Status append_location(const Location& location, std::span<const std::uint8_t> header,
                         std::span<const Record> records, PutRecord put_record, std::span<const Fact> facts,
                         PutFact put_fact) {
    run_.clear();
    keys_.clear();
    ends_.clear();
    run_.append(header);
    close_section(location, LayerSection::Header, 0);
    std::uint64_t chunk = 0;
    for (std::size_t first = 0; first < records.size(); first += kLayerChunkEntries, ++chunk) {
      const auto group = records.subspan(first, std::min(kLayerChunkEntries, records.size() - first));
      std::uint8_t* out = run_.reserve(1 + kLeb128MaxBytes + group.size() * kMaxRecordBytes);
      *out++ = kLayerChunkVersion;
      out = put_leb128_at(out, group.size());
      const Record* previous = nullptr;
      for (const Record& record : group) {
        out = put_record(out, record, previous);
        previous = &record;
      }
      run_.commit(out);
      close_section(location, LayerSection::Records, chunk);
    }
    return append_facts(location, facts, put_fact);
  }

  // The same with the records already encoded as chunks: `records` holds them back to back and
  // `ends` says where each ends. They are written from where they lie, never copied into the run.
  template <class Fact, class PutFact>
  Status append_encoded_location(const Location& location, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> records, std::span<const std::size_t> ends,
                                 std::span<const Fact> facts, PutFact put_fact) {
    run_.clear();
    keys_.clear();
    ends_.clear();
    close_section(location, LayerSection::Header, 0, header.size());
    for (std::size_t chunk = 0; chunk < ends.size(); ++chunk) {
      keys_.push_back(LocationSectionKey{location, static_cast<std::uint8_t>(LayerSection::Records), chunk});
      ends_.push_back(header.size() + ends[chunk]);
    }
    put_facts(location, facts, put_fact, header.size() + records.size());
    const std::span<const std::uint8_t> pieces[] = {header, records, run_.bytes()};
    return writer_.append_run(keys_, ends_, std::span<const std::span<const std::uint8_t>>(pieces));
  }

  Result<FinishedBacking> finish() && { return std::move(writer_).finish(); }

 private:
  // The fact chunks after the records, then the whole run in one write.
  template <class Fact, class PutFact>
  Status append_facts(const Location& location, std::span<const Fact> facts, PutFact put_fact) {
    put_facts(location, facts, put_fact, 0);
    return writer_.append_run(keys_, ends_, run_.bytes());
  }

  // The fact chunks appended to the run, whose first byte lies `base` bytes into the location's
  // sections.
  template <class Fact, class PutFact>
  void put_facts(const Location& location, std::span<const Fact> facts, PutFact put_fact, std::size_t base) {
    std::uint64_t chunk = 0;
    for (std::size_t first = 0; first < facts.size(); first += kLayerChunkEntries, ++chunk) {
      const auto group = facts.subspan(first, std::min(kLayerChunkEntries, facts.size() - first));
      buffer_.clear();
      buffer_.push_back(kLayerChunkVersion);
      put_varint(buffer_, group.size());
      for (const Fact& fact : group) put_fact(buffer_, fact);
      run_.append(buffer_);
      close_section(location, LayerSection::Facts, chunk, base + run_.size());
    }
  }

  void close_section(const Location& location, LayerSection kind, std::uint64_t chunk) {
    close_section(location, kind, chunk, run_.size());
  }
  void close_section(const Location& location, LayerSection kind, std::uint64_t chunk, std::size_t end) {
    keys_.push_back(LocationSectionKey{location, static_cast<std::uint8_t>(kind), chunk});
    ends_.push_back(end);
  }

  LocationSectionWriter writer_;
  RunBuffer run_;
  std::vector<LocationSectionKey> keys_;
  std::vector<std::size_t> ends_;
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
        format_text("backing states {} chunk version {}, which this build has no reading of", wording.noun, version)));
  }
  const std::uint64_t count = KV_TRY(cursor.varint());
  for (std::uint64_t i = 0; i < count; ++i) KV_CHECK(get(cursor, out, i == 0));
  if (cursor.consumed() != bytes.size()) {
    return fail(cursor.refusal(format_text("{} chunk decodes {} {} out of {} of its {} bytes, so it is not the chunk "
                                           "the index describes",
                                           wording.noun, count, wording.entries, cursor.consumed(), bytes.size())));
  }
  return {};
}

// A chunk's version and count, read on the fast path: false where the version is not the one
// written, or a value is one only the full reader may judge, or the count could not fit in what
// is left (each entry takes a byte at least).
inline bool take_chunk_head(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& count) {
  std::uint64_t version = 0;
  return take_short_leb128(at, end, version) && version == kLayerChunkVersion && take_short_leb128(at, end, count) &&
         count <= static_cast<std::uint64_t>(end - at);
}

// A chunk's entries decoded into place on the fast path: `take(at, end, entry, first)` fills one
// entry and answers false at anything only the full reader may judge; then `out` is left as it
// was and false is answered.
template <class Entry, class Take>
bool append_chunk_fast(std::span<const std::uint8_t> bytes, std::vector<Entry>& out, Take take) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  std::uint64_t count = 0;
  if (!take_chunk_head(at, end, count)) return false;
  const std::size_t mark = out.size();
  out.resize(mark + static_cast<std::size_t>(count));
  Entry* entry = out.data() + mark;
  for (std::uint64_t i = 0; i < count; ++i, ++entry) {
    if (!take(at, end, *entry, i == 0)) {
      out.resize(mark);
      return false;
    }
  }
  if (at != end) {
    out.resize(mark);
    return false;
  }
  return true;
}

// decode_layer_chunk, first through `fast(at, end, out, first)`: an unchecked walk over the
// chunk that appends one entry and answers true, or answers false at the first thing it does
// not take in stride (a value of ten bytes, anything a refusal would name). Then whatever it
// appended is dropped and `get` decodes the chunk from its start, so every answer and every
// refusal is the checked decoder's.
template <class Entry, class Fast, class Get>
Status decode_layer_chunk_fast(std::string_view format, std::span<const std::uint8_t> bytes,
                               const ChunkWording& wording, std::vector<Entry>& out, Fast fast, Get get) {
  const std::size_t mark = out.size();
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  std::uint64_t count = 0;
  if (take_chunk_head(at, end, count)) {
    std::uint64_t i = 0;
    while (i < count && fast(at, end, out, i == 0)) ++i;
    if (i == count && at == end) return {};
  }
  out.resize(mark);
  return decode_layer_chunk(format, bytes, wording, out, get);
}

// Every chunk of one section kind of a location, read in order and decoded into `out`.
template <class Entry, class Get>
Status read_location_chunks(const LayerAccess& access, const Location& location, LayerSection kind,
                            std::uint64_t chunks, const ChunkWording& wording, std::vector<Entry>& out, Get get) {
  const SectionRun run = access.read_run(location, static_cast<std::uint8_t>(kind), chunks);
  for (std::size_t chunk = 0; chunk < run.ends.size(); ++chunk) {
    KV_CHECK(decode_layer_chunk(access.family(), run.section(chunk), wording, out, get));
  }
  if (run.refused) return fail(*run.refused);
  return {};
}

}  // namespace kolvatine
