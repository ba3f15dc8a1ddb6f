// The small vocabulary every flux layer's records and the physical-disk artifact are written
// in: LEB128 integers, length-prefixed bytes and texts, the Location record and the provenance
// record. Readers are pure functions over a slice and a starting offset; they never read
// outside the slice and consume nothing when they refuse. Writers append and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/store/location.hpp"

namespace kolvatine {

// A decoded value and the number of bytes it occupied.
template <class T>
struct Decoded {
  T value;
  std::size_t length = 0;
};

// The namespace texts a reader may place. Each must be static text (a profile id, "kryoflux",
// "kolvatine"): decoded Locations and provenance ids point at the matching entry.
using KnownNamespaces = std::span<const char* const>;

// Every refusal below is InvalidImage, category invalid-image, named with `format` (the key's
// namespace in the section store, the artifact's own format name in the artifact reader).

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
Result<Decoded<std::uint64_t>> read_varint(std::string_view format, std::span<const std::uint8_t> bytes,
                                           std::size_t offset);

void put_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void put_text(std::vector<std::uint8_t>& out, std::string_view text);
Result<Decoded<std::string>> read_text_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                              std::size_t offset);

void put_location_record(std::vector<std::uint8_t>& out, const Location& location);
Result<Decoded<Location>> read_location_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                               std::size_t offset, KnownNamespaces known);

void put_provenance_record(std::vector<std::uint8_t>& out, const Provenance& provenance);
Result<Decoded<Provenance>> read_provenance_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                                   std::size_t offset, KnownNamespaces known);

// The sentences a namespace read refuses with; records and index keys word them differently.
struct NamespaceWording {
  const char* text_past_end;
  const char* not_text;
  const char* unplaced;  // {} the namespace read
};
struct LocationWording {
  NamespaceWording namespace_;
  const char* zero_steps;
  const char* not_reduced;  // {}/{} the fraction read
};
extern const LocationWording kRecordWording;
extern const LocationWording kIndexWording;

// A namespace text at `offset`, placed among the known ones: the matching known text and the
// bytes the text record took.
Result<Decoded<std::string_view>> read_known_namespace(std::string_view format, std::span<const std::uint8_t> bytes,
                                                       std::size_t offset, KnownNamespaces known,
                                                       const NamespaceWording& wording);
// The four Location fields, worded as `wording` says.
Result<Decoded<Location>> read_location_fields(std::string_view format, std::span<const std::uint8_t> bytes,
                                               std::size_t offset, KnownNamespaces known,
                                               const LocationWording& wording);

}  // namespace kolvatine
