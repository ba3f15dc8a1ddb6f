/*
 * Keeps an authored medium's content in the session's storage and builds new authored media.
 * AuthoredStorageDevice divides content into kExtentSize extents. Each extent that has been
 * written gets a slot in one session storage file, and the file is only made on the first write;
 * an extent with no slot reads as zeros. read_at and write_at step through a span one extent at a
 * time: a whole extent goes straight to or from the caller's buffer, and a partial one passes
 * through a scratch extent. AuthoredContentDevice puts the medium's SessionCache in front of that
 * storage. author_medium checks a kind choice, gives a coordinate-taking kind its storage and
 * cache, and writes its provenance statements, assurance and geometry.
 */
#include "authored/author.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/session_storage.hpp"

namespace kolvatine {

namespace {

// Rounds an offset down to the start of its extent. For example, with 65536-byte extents, offset
// 70000 gives 65536.
std::uint64_t extent_floor(std::uint64_t offset) { return offset - offset % kExtentSize; }

// Slots are handed out densely from 0, one per extent of a content that fits 64 bits, so the
// product cannot overflow; it is checked all the same.
std::optional<std::uint64_t> slot_position(std::uint64_t slot) { return checked_mul<std::uint64_t>(slot, kExtentSize); }

// The first zero part in the order cylinders, heads, sectors per track, sector bytes.
std::optional<std::string_view> first_zero_part(const AuthoredCoordinates& c) {
  // The parts are tested in a fixed order, so the refusal in author_medium names the first zero
  // part in that order.
  if (c.cylinders == 0) return "cylinders";
  if (c.heads == 0) return "heads";
  if (c.sectors_per_track == 0) return "sectors per track";
  if (c.sector_bytes == 0) return "bytes per sector";
  return std::nullopt;
}

// The geometry is labelled as coming from Authorship, and its rationale says no artifact was read.
Geometry authored_geometry(const AuthoredCoordinates& c) {
  return geometry_stated_by(
      GeometrySource::Authorship, "the author's own statement at new_media",
      format_text("the author created this medium whole and stated {}; nothing was read off an artifact, there being "
                  "none",
                  display_coordinates(c)),
      c);
}

}  // namespace

// Answers nullopt for an extent that was never written. The key is an extent's start offset, not
// an arbitrary byte offset.
std::optional<std::uint64_t> AuthoredStorageDevice::slot_of(std::uint64_t extent_offset) const {
  auto it = slots_.find(extent_offset);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

Status AuthoredStorageDevice::read_extent(std::uint64_t extent, std::span<std::uint8_t> into) const {
  auto slot = slots_.find(extent);
  // An extent with no slot is filled with zeros without touching the file, so a device that was
  // never written needs no storage file. A slot exists only after write_at has created file_, so
  // file_ is set whenever the lookup succeeds.
  if (slot == slots_.end()) {
    std::fill(into.begin(), into.end(), std::uint8_t{0});
    return {};
  }
  const auto at = slot_position(slot->second);
  // If the slot's byte position overflows, the read is refused with EINVAL instead of reading at a
  // wrapped position.
  OsStatus got = at ? read_exact_at(*file_, *at, into) : std::unexpected(OsError::from_errno(EINVAL));
  if (!got)
    return fail_io(ErrorCategory::Io,
                   format_text("cannot read the authored medium's session storage: {}", got.error().text()));
  return {};
}

Status AuthoredStorageDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The span check comes first, so end = offset + size below stays within len_.
  KV_CHECK(check_authored_span(len_, offset, buffer.size(), false));
  // Returns before the loop, because the loop always touches at least one extent.
  if (buffer.empty()) return {};
  const std::uint64_t end = offset + buffer.size();
  std::vector<std::uint8_t> extent(kExtentSize);
  // The end is stepped to, never past: an extent near 2^64 must not wrap the loop.
  for (std::uint64_t e = extent_floor(offset);; e += kExtentSize) {
    const std::uint64_t from = std::max(offset, e);
    // to is end when the span finishes inside this extent, and the extent's end otherwise. Example
    // with 65536-byte extents, offset 70000 and size 100000: the first pass has e=65536 and copies
    // 70000..131072. The second pass has e=131072; since end-e=38928 is no more than 65536,
    // to=170000 and the loop stops.
    const std::uint64_t to = end - e <= kExtentSize ? end : e + kExtentSize;
    if (from == e && to - from == kExtentSize) {
      // A whole extent the buffer covers is read straight into it.
      KV_CHECK(read_extent(e, buffer.subspan(from - offset, kExtentSize)));
    } else {
      // A partial extent is read whole into scratch, and only its [from, to) slice is copied out.
      KV_CHECK(read_extent(e, extent));
      std::memcpy(buffer.data() + (from - offset), extent.data() + (from - e), to - from);
    }
    // Stopping when to reaches end, instead of testing e against end, keeps e from stepping past
    // the last extent.
    if (to == end) return {};
  }
}

Status AuthoredStorageDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  KV_CHECK(check_authored_span(len_, offset, data.size(), true));
  if (data.empty()) return {};
  const std::uint64_t end = offset + data.size();
  std::vector<std::uint8_t> extent(kExtentSize);
  for (std::uint64_t e = extent_floor(offset);; e += kExtentSize) {
    const std::uint64_t from = std::max(offset, e);
    const std::uint64_t to = end - e <= kExtentSize ? end : e + kExtentSize;
    // Only an extent the data does not wholly cover needs its old bytes first.
    if (from != e || to - from != kExtentSize) KV_CHECK(read_extent(e, extent));
    // The new bytes go over the scratch extent. If the data covers the whole extent, scratch was
    // not read first and is fully overwritten. For a partial extent with no slot, the rest of
    // scratch comes back as zeros.
    std::memcpy(extent.data() + (from - e), data.data() + (from - offset), to - from);
    // The storage file is made lazily, before any slot is assigned. If making it fails, the
    // extents already written stay written.
    if (!file_) file_ = KV_TRY(create_session_storage());
    // try_emplace keeps an existing extent's slot. A new extent takes next_slot_ and the counter
    // then advances, so slots are dense from 0 and never reused.
    auto [slot, added] = slots_.try_emplace(e, next_slot_);
    if (added) ++next_slot_;
    const auto at = slot_position(slot->second);
    // The whole extent is written back at its slot, even when only part of it changed. A slot
    // position that overflows becomes EFBIG.
    OsStatus written = at ? write_all_at(*file_, *at, extent) : std::unexpected(OsError::from_errno(EFBIG));
    if (!written)
      return fail_io(ErrorCategory::Io,
                     format_text("cannot write the authored medium's session storage: {}", written.error().text()));
    if (to == end) return {};
  }
}

Status AuthoredContentDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The span is checked against the storage's length before the cache sees the read.
  KV_CHECK(check_authored_span(storage_.len(), offset, buffer.size(), false));
  return cache_.read(storage_, offset, buffer);
}

Status AuthoredContentDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Writes only reach the cache here; the storage changes only when the cache is committed.
  KV_CHECK(check_authored_span(storage_.len(), offset, data.size(), true));
  return cache_.write(storage_, offset, data);
}

std::unique_ptr<SessionCache> authored_cache(std::uint64_t cache_bytes) {
  return std::make_unique<SessionCache>(SessionCache::bound_for(cache_bytes), true);
}

Result<AuthoredMedium> author_medium(const AuthoredKindChoice& choice, std::uint64_t cache_bytes) {
  const AuthoredKind& kind = authored_kind_record(choice.code);
  AuthoredMedium medium;
  medium.kind = &kind;
  medium.article = kind.article;
  medium.cache_bytes = cache_bytes;

  // For a blank article, size stays 0, so its readable extent and observed bytes below are both
  // empty.
  std::uint64_t size = 0;
  if (kind.takes_coordinates) {
    // authored_kind() answers no coordinate-taking kind without them; a caller that built the
    // choice by hand is held to the same rule.
    if (!choice.coordinates)
      return fail(unsupported_error(format_text("the {} is its coordinates, so its declaration carries them: cylinders, "
                                          "heads, sectors per track and the sector size, every part stated",
                                          kind.name)));
    const AuthoredCoordinates& c = *choice.coordinates;
    if (const auto zero = first_zero_part(c))
      return fail(unsupported_error(format_text("an authored disk of {} {} addresses nothing: a geometry is whole or it is "
                                          "nothing, so every part of it is stated and every part is more than zero",
                                          0, *zero)));
    // nullopt means the product of the parts does not fit in 64 bits.
    const std::optional<std::uint64_t> product = coordinates_size(c);
    if (!product)
      return fail(unsupported_error(format_text("the authored coordinates {} address more bytes than any medium can hold",
                                          display_coordinates(c))));
    size = *product;
    medium.coordinates = c;
    medium.content_size = size;
    // Only a coordinate-taking kind gets storage and a cache here. A blank article gets them only
    // when record_layout records onto it.
    medium.storage = std::make_unique<AuthoredStorageDevice>(size);
    medium.cache = authored_cache(cache_bytes);
  }

  // These evidence lines are the provenance that authored_identification copies, and record_layout
  // appends to them later.
  std::vector<std::string>& statements = medium.assurance.evidence;
  statements.push_back(format_text("created whole by the author at new_media: a {}, which is the article '{}' ({})",
                                   kind.name, kind.article->id, kind.article->name));
  statements.push_back(
      "authorship is the third fact class beside discovery and declaration: nothing here was read off an artifact, "
      "and these are the medium's original facts");
  if (medium.coordinates) {
    statements.push_back(format_text(
        "the author states the recording's coordinates: {} \u2014 the medium's geometry, whose one reading is "
        "authorship",
        display_coordinates(*medium.coordinates)));
    statements.push_back(format_text("session-backed: {} bytes of blank content held in the session's own bounded "
                                     "working set until an explicit encode gives it an artifact",
                                     size));
  } else {
    statements.push_back(
        format_text("nothing is recorded on it, so it states no coordinates: {}", kind.article->declaration));
  }
  statements.push_back(
      "no device is assumed \u2014 device_type() answers none \u2014 until a layout is recorded onto it, which is "
      "what binds one");

  // An authored medium is Verified and ReadWrite with no condition. It has no declared size and no
  // first unavailable byte, because nothing was read from an artifact.
  medium.assurance.outcome = AssuranceOutcome::Verified;
  medium.assurance.condition.reset();
  medium.assurance.access = AccessMode::ReadWrite;
  medium.assurance.claim = ClaimKind::Authored;
  medium.assurance.readable = {ReadableExtent{0, size}};
  medium.assurance.declared_bytes.reset();
  medium.assurance.observed_bytes = size;
  medium.assurance.first_unavailable_byte.reset();

  // A blank article's geometry comes from establish_geometry with no facts and a size of zero.
  medium.geometry = medium.coordinates ? authored_geometry(*medium.coordinates) : establish_geometry({}, 0);
  return medium;
}

}  // namespace kolvatine
