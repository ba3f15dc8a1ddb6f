// The index a finished backing carries after its sections: chunks of index entries, and a
// directory naming each chunk by its first key. Integers are LEB128.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/store/section_keys.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

// One section: where its payload lies and the CRC-32 of the payload. The check is read as
// the LEB128 value it is written as, so a corrupt index can state one wider than 32 bits.
template <SectionKey Key>
struct IndexEntry {
  Key key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t check = 0;
};

// One index chunk, named by its first entry's key.
template <SectionKey Key>
struct IndexDirectoryEntry {
  Key first_key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Count, then per entry: key, offset, length, check.
template <SectionKey Key>
void encode_index_chunk(std::vector<std::uint8_t>& out, std::span<const IndexEntry<Key>> entries) {
  put_varint(out, entries.size());
  for (const IndexEntry<Key>& entry : entries) {
    entry.key.encode(out);
    put_varint(out, entry.offset);
    put_varint(out, entry.length);
    put_varint(out, entry.check);
  }
}

// Count, then per chunk: first key, offset, length.
template <SectionKey Key>
void encode_index_directory(std::vector<std::uint8_t>& out, std::span<const IndexDirectoryEntry<Key>> entries) {
  put_varint(out, entries.size());
  for (const IndexDirectoryEntry<Key>& entry : entries) {
    entry.first_key.encode(out);
    put_varint(out, entry.offset);
    put_varint(out, entry.length);
  }
}

// A key followed by `Fields` LEB128 values, at `offset`: what an index chunk entry (three
// values) and a directory entry (two) are. The first refusal ends the read.
template <SectionKey Key, std::size_t Fields>
struct KeyedRecord {
  Key key;
  std::uint64_t values[Fields];
};

template <SectionKey Key, std::size_t Fields>
Result<Decoded<KeyedRecord<Key, Fields>>> read_keyed_record(std::string_view format,
                                                            std::span<const std::uint8_t> bytes, std::size_t offset,
                                                            KnownNamespaces known) {
  auto key = KV_TRY(Key::decode(format, bytes, offset, known));
  KeyedRecord<Key, Fields> record{std::move(key.value), {}};
  std::size_t at = offset + key.length;
  for (std::size_t i = 0; i < Fields; ++i) {
    const auto value = KV_TRY(read_varint(format, bytes, at));
    record.values[i] = value.value;
    at += value.length;
  }
  return Decoded<KeyedRecord<Key, Fields>>{std::move(record), at - offset};
}

}  // namespace kolvatine
