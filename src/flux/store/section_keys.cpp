/*
 * Encodes and decodes the four section key types and orders capture scopes. Each decoder moves a
 * cursor `at` forward from `offset` through its fields using the helpers below, and stops at the
 * first refusal through KV_TRY. It reports at − offset as the bytes it consumed. Each encoder
 * writes its fields in the order its decoder reads them, so the two must change together.
 */
#include "flux/store/section_keys.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Wraps an invalid-image error for the format as an unexpected value that callers can return
// directly.
std::unexpected<Error> refuse(std::string_view format, std::string reason) {
  return fail(invalid_image_error_default(format, std::move(reason)));
}

std::string unknown_kind(std::uint64_t kind) {
  return format_text("index states a section kind {}, which this version has no reading of", kind);
}

// Reads an LEB128 field at `at` and moves past it.
Result<std::uint64_t> take_varint(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at) {
  const auto read = KV_TRY(read_varint(format, bytes, at));
  // The cursor moves only after a successful read; on a refusal KV_TRY returns first and leaves
  // `at` untouched.
  at += read.length;
  return read.value;
}

// A kind no higher than `highest`; scope codes and kinds are single bytes on the wire, which
// are also their LEB128 forms.
Result<std::uint8_t> take_kind(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at,
                               std::uint8_t highest) {
  const std::uint64_t kind = KV_TRY(take_varint(format, bytes, at));
  // The check comes before narrowing to a byte, so a stated kind of 300 is refused rather than
  // truncated to 44.
  if (kind > highest) return refuse(format, unknown_kind(kind));
  return static_cast<std::uint8_t>(kind);
}

Result<Location> take_location(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at,
                               KnownNamespaces known, const LocationWording& wording) {
  // Advances past every field of the location record, using the wording the caller passes in.
  const auto location = KV_TRY(read_location_fields(format, bytes, at, known, wording));
  at += location.length;
  return location.value;
}

}  // namespace

void LocationSectionKey::encode(std::vector<std::uint8_t>& out) const {
  put_location_record(out, location);
  // Kinds here are at most 2, so the raw byte is also its LEB128 form, which decode reads back
  // with take_varint.
  out.push_back(kind);
  put_varint(out, chunk);
}

Result<Decoded<LocationSectionKey>> LocationSectionKey::decode(std::string_view format,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t offset, KnownNamespaces known) {
  std::size_t at = offset;
  LocationSectionKey key;
  // Location and claim keys read their location with kRecordWording; capture and orbit keys use
  // kIndexWording.
  key.location = KV_TRY(take_location(format, bytes, at, known, kRecordWording));
  key.kind = KV_TRY(take_kind(format, bytes, at, 2));
  key.chunk = KV_TRY(take_varint(format, bytes, at));
  return Decoded<LocationSectionKey>{key, at - offset};
}

void ClaimSectionKey::encode(std::vector<std::uint8_t>& out) const {
  put_location_record(out, location);
  put_varint(out, ordinal);
}

Result<Decoded<ClaimSectionKey>> ClaimSectionKey::decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                         std::size_t offset, KnownNamespaces known) {
  std::size_t at = offset;
  ClaimSectionKey key;
  key.location = KV_TRY(take_location(format, bytes, at, known, kRecordWording));
  key.ordinal = KV_TRY(take_varint(format, bytes, at));
  return Decoded<ClaimSectionKey>{key, at - offset};
}

std::strong_ordering SectionScope::operator<=>(const SectionScope& other) const {
  if (const auto c = code <=> other.code; c != 0) return c;
  // Every whole-capture scope compares equal whatever its number, because encode never writes that
  // number.
  if (code == SectionScopeCode::WholeCapture) return std::strong_ordering::equal;
  return number <=> other.number;
}

void CaptureSectionKey::encode(std::vector<std::uint8_t>& out) const {
  put_location_record(out, location);
  out.push_back(static_cast<std::uint8_t>(scope.code));
  // Only run and observation scopes carry a number on the wire.
  if (scope.code != SectionScopeCode::WholeCapture) put_varint(out, scope.number);
  out.push_back(kind);
  put_varint(out, chunk);
}

Result<Decoded<CaptureSectionKey>> CaptureSectionKey::decode(std::string_view format,
                                                             std::span<const std::uint8_t> bytes, std::size_t offset,
                                                             KnownNamespaces known) {
  std::size_t at = offset;
  CaptureSectionKey key;
  key.location = KV_TRY(take_location(format, bytes, at, known, kIndexWording));
  const std::uint64_t code = KV_TRY(take_varint(format, bytes, at));
  // Only codes 0, 1 and 2 name a SectionScopeCode; anything else is refused before the cast.
  if (code > 2) {
    return refuse(format, format_text("index states a section scope {}, which this version has no reading of", code));
  }
  key.scope.code = static_cast<SectionScopeCode>(code);
  // A whole-capture scope leaves its number at 0.
  if (key.scope.code != SectionScopeCode::WholeCapture) key.scope.number = KV_TRY(take_varint(format, bytes, at));
  // Capture kinds run 0 to 5.
  key.kind = KV_TRY(take_kind(format, bytes, at, 5));
  key.chunk = KV_TRY(take_varint(format, bytes, at));
  return Decoded<CaptureSectionKey>{key, at - offset};
}

void OrbitSectionKey::encode(std::vector<std::uint8_t>& out) const {
  // Orbit keys write the fixed namespace text in place of a location record.
  put_text(out, kOrbitNamespace);
  put_varint(out, surface);
  put_varint(out, radius);
  out.push_back(kind);
  put_varint(out, chunk);
}

Result<Decoded<OrbitSectionKey>> OrbitSectionKey::decode(std::string_view format, std::span<const std::uint8_t> bytes,
                                                         std::size_t offset, KnownNamespaces known) {
  std::size_t at = offset;
  // The namespace must be one of the known ones, but the key keeps none of it; its bytes are only
  // skipped.
  const auto space = KV_TRY(read_known_namespace(format, bytes, at, known, kIndexWording.namespace_));
  at += space.length;
  OrbitSectionKey key;
  key.surface = KV_TRY(take_varint(format, bytes, at));
  key.radius = KV_TRY(take_varint(format, bytes, at));
  // A radius of zero is refused, which keeps every decoded orbit key's radius above zero.
  if (key.radius == 0) return refuse(format, "index states an orbit at radius zero, which is no orbit");
  key.kind = KV_TRY(take_kind(format, bytes, at, 1));
  key.chunk = KV_TRY(take_varint(format, bytes, at));
  return Decoded<OrbitSectionKey>{key, at - offset};
}

}  // namespace kolvatine
