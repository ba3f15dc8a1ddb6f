/*
 * Writes and reads the flux record encoding: LEB128 integers, length-prefixed bytes and texts,
 * Location records and provenance records. Each reader takes a slice and a starting offset and
 * returns the value with the number of bytes it took. Callers add that count to the offset to
 * reach the next field, which is how the location and provenance readers chain their fields.
 * Namespace texts must equal one of the caller's known texts, and decoded views point at that
 * entry rather than into the slice. Every refusal goes through refuse, and the wording tables
 * supply the sentence.
 */
#include "flux/store/wire_records.hpp"

#include <algorithm>
#include <numeric>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/leb128.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

// Sentences for refusals in records and backings; the {} markers are filled at run time through
// fmt::runtime with the namespace or the fraction that was read.
const LocationWording kRecordWording = {
    {"record ends inside the text it states", "record states text that is not text",
     "backing names the profile {}, which this reader cannot place, so the backing is not the one this layer "
     "wrote"},
    "backing states a location over zero steps, which is no position",
    "backing states the location {}/{}, which is not in the reduced form every written key carries",
};

// The same refusals as kRecordWording, worded for index keys.
const LocationWording kIndexWording = {
    {"index ends inside the namespace it names", "index names a namespace that is not text",
     "index names the namespace {}, which this reader cannot place, so the index is not the one this layer "
     "wrote"},
    "index states a location over zero steps, which is no position",
    "index states the location {}/{}, which is not in the reduced form every written key carries",
};

namespace {

// Provenance reads only a namespace, so it needs just the three namespace sentences.
constexpr NamespaceWording kProvenanceWording = {
    "record ends inside the text it states", "record states text that is not text",
    "backing states the provenance namespace {}, which this reader cannot place, so the backing is not the one "
    "this layer wrote"};

// Wraps the reason as an invalid-image error named with `format`, so every reader fails the same
// way.
std::unexpected<Error> refuse(std::string_view format, std::string reason) {
  return fail(invalid_image_error_default(format, std::move(reason)));
}

std::string ends_mid_value(std::size_t at) {
  return format_text("section ends mid-value at byte {}, so the chunk states fewer ticks than it encodes", at);
}

// The bytes of a length-prefixed text at `offset`, not yet checked as text.
Result<Decoded<std::span<const std::uint8_t>>> read_text_bytes(std::string_view format,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t offset, const NamespaceWording& wording) {
  // The declared length must fit within the bytes after the prefix. The returned length counts
  // prefix and text together: a 1-byte prefix stating 5 gives 6.
  const auto length = KV_TRY(read_varint(format, bytes, offset));
  const std::size_t start = offset + length.length;
  if (!span_within(start, length.value, bytes.size())) return refuse(format, wording.text_past_end);
  const auto text = bytes.subspan(start, static_cast<std::size_t>(length.value));
  return Decoded<std::span<const std::uint8_t>>{text, length.length + text.size()};
}

// Views the bytes as characters without copying, so the view lasts only as long as the slice.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) { write_leb128(out, value); }

Result<Decoded<std::uint64_t>> read_varint(std::string_view format, std::span<const std::uint8_t> bytes,
                                           std::size_t offset) {
  // Reports the byte as max(size, offset), so an offset past the end names itself.
  if (offset >= bytes.size()) return refuse(format, ends_mid_value(std::max(bytes.size(), offset)));
  // A first byte below 0x80 has no continuation bit and is the whole value.
  if (bytes[offset] < 0x80) return Decoded<std::uint64_t>{bytes[offset], 1};  // most index values
  const Leb128Outcome outcome = read_leb128(bytes, offset);
  if (outcome.read) return Decoded<std::uint64_t>{outcome.read->value, outcome.read->length};
  if (outcome.fault == Leb128Fault::Truncated) return refuse(format, ends_mid_value(bytes.size()));
  // An overflow is met only at a tenth byte that is present.
  const std::uint8_t tenth = bytes[offset + 9];
  // Nine bytes carry 63 bits, so a tenth byte may add only its lowest bit. Anything higher in it
  // cannot fit in 64 bits.
  if ((tenth & 0x7F) > 1) return refuse(format, format_text("section encodes a value wider than a tick at byte {}", offset));
  // With a legal tenth byte, the overflow means it continues. More than ten remaining bytes means
  // the encoding is too long; otherwise it runs off the end of the slice.
  if (bytes.size() - offset > 10) {
    return refuse(format,
                  format_text("section encodes a value in more than {} bytes at byte {}, which no tick occupies", 10, offset));
  }
  return refuse(format, ends_mid_value(bytes.size()));
}

void put_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The prefix is the byte count, which is the count read_text_bytes checks on reading.
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  // Writes the raw bytes unchecked; readers refuse them later if they are not UTF-8.
  put_length_prefixed(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<Decoded<std::string>> read_text_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                              std::size_t offset) {
  // The text must be valid UTF-8 and is copied into an owned string.
  const auto text = KV_TRY(read_text_bytes(format, bytes, offset, kRecordWording.namespace_));
  if (!is_valid_utf8(text.value)) return refuse(format, kRecordWording.namespace_.not_text);
  return Decoded<std::string>{std::string(as_text(text.value)), text.length};
}

Result<Decoded<std::string_view>> read_known_namespace(std::string_view format, std::span<const std::uint8_t> bytes,
                                                       std::size_t offset, KnownNamespaces known,
                                                       const NamespaceWording& wording) {
  const auto text = KV_TRY(read_text_bytes(format, bytes, offset, wording));
  const std::string_view read = as_text(text.value);
  // Every key of an index names a namespace, so the match comes first; the known texts are
  // text, so a match is text too.
  for (const char* candidate : known) {
    // Returns the known entry rather than the read bytes, so the result outlives the slice.
    if (read == std::string_view(candidate)) return Decoded<std::string_view>{candidate, text.length};
  }
  // An unmatched text is refused as not text if it is not UTF-8; otherwise the refusal names it.
  if (!is_valid_utf8(text.value)) return refuse(format, wording.not_text);
  return refuse(format, format_text(fmt::runtime(wording.unplaced), read));
}

// Writes fields in the order read_location_fields reads them. The side is stored as side + 1, with
// 0 for no side: side 0 is written as 1 and read back as 0.
void put_location_record(std::vector<std::uint8_t>& out, const Location& location) {
  put_text(out, location.namespace_);
  put_varint(out, location.position.numerator);
  put_varint(out, location.position.denominator);
  // The highest side cannot be stated one above itself; it saturates.
  put_varint(out, location.side ? std::max(*location.side, *location.side + 1) : 0);
}

Result<Decoded<Location>> read_location_fields(std::string_view format, std::span<const std::uint8_t> bytes,
                                               std::size_t offset, KnownNamespaces known,
                                               const LocationWording& wording) {
  Location location;
  const auto space = KV_TRY(read_known_namespace(format, bytes, offset, known, wording.namespace_));
  location.namespace_ = space.value;
  std::size_t at = offset + space.length;
  const auto numerator = KV_TRY(read_varint(format, bytes, at));
  at += numerator.length;
  const auto denominator = KV_TRY(read_varint(format, bytes, at));
  at += denominator.length;
  // A zero denominator states no position.
  if (denominator.value == 0) return refuse(format, wording.zero_steps);
  // Only the reduced form is accepted: 1/2 passes, 2/4 is refused. Since gcd(0, d) is d, position
  // zero is accepted only as 0/1.
  if (std::gcd(numerator.value, denominator.value) != 1) {
    return refuse(format, format_text(fmt::runtime(wording.not_reduced), numerator.value, denominator.value));
  }
  location.position = {numerator.value, denominator.value};
  const auto side = KV_TRY(read_varint(format, bytes, at));
  at += side.length;
  // Undoes the writer's plus one; 0 leaves the side empty.
  if (side.value != 0) location.side = side.value - 1;
  // The length is every byte from `offset` through the side.
  return Decoded<Location>{location, at - offset};
}

Result<Decoded<Location>> read_location_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                               std::size_t offset, KnownNamespaces known) {
  // Record wording; index keys can call read_location_fields with kIndexWording instead.
  return read_location_fields(format, bytes, offset, known, kRecordWording);
}

void put_provenance_record(std::vector<std::uint8_t>& out, const Provenance& provenance) {
  // The id is written as plain text, but the reader accepts it only if it matches a known
  // namespace.
  put_text(out, provenance.id);
  put_varint(out, provenance.statements.size());
  for (const std::string& statement : provenance.statements) put_text(out, statement);
}

Result<Decoded<Provenance>> read_provenance_record(std::string_view format, std::span<const std::uint8_t> bytes,
                                                   std::size_t offset, KnownNamespaces known) {
  const auto space = KV_TRY(read_known_namespace(format, bytes, offset, known, kProvenanceWording));
  std::size_t at = offset + space.length;
  const auto count = KV_TRY(read_varint(format, bytes, at));
  at += count.length;
  Provenance provenance;
  // Takes the characters of the matched known entry, which are static text, so the id does not
  // depend on the slice.
  provenance.id = space.value.data();
  // Nothing is reserved from the count: every statement takes at least one byte, so a count
  // larger than the bytes that follow ends at the text reader's refusal.
  for (std::uint64_t i = 0; i < count.value; ++i) {
    // Each statement must be valid UTF-8 and advances `at` by its prefix and bytes.
    auto statement = KV_TRY(read_text_record(format, bytes, at));
    at += statement.length;
    provenance.statements.push_back(std::move(statement.value));
  }
  // The length covers the id, the count and every statement.
  return Decoded<Provenance>{std::move(provenance), at - offset};
}

}  // namespace kolvatine
