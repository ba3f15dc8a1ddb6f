#include "flux/capture/capture_chunks.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/leb128.hpp"

namespace kolvatine {

namespace {

std::unexpected<Error> refuse(std::string_view format, std::string reason) {
  return fail(invalid_image_error_default(format, std::move(reason)));
}

const NamespaceWording kMarkerNamespaceWording = {
    "record ends inside the text it states",
    "record states text that is not text",
    "marker states the namespace {}, which this reader cannot place",
};

Result<std::uint64_t> take_varint(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at) {
  const auto read = KV_TRY(read_varint(format, bytes, at));
  at += read.length;
  return read.value;
}

Result<std::string> take_text(std::string_view format, std::span<const std::uint8_t> bytes, std::size_t& at) {
  auto read = KV_TRY(read_text_record(format, bytes, at));
  at += read.length;
  return std::move(read.value);
}

}  // namespace

std::vector<std::span<const std::uint64_t>> split_transition_chunks(std::span<const std::uint64_t> transitions,
                                                                    std::uint64_t per_chunk) {
  const std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(per_chunk, 1, SIZE_MAX));
  std::vector<std::span<const std::uint64_t>> chunks;
  chunks.reserve(ceil_div(transitions.size(), size));
  for (std::size_t first = 0; first < transitions.size(); first += std::min(size, transitions.size() - first)) {
    chunks.push_back(transitions.subspan(first, std::min(size, transitions.size() - first)));
  }
  return chunks;
}

Result<std::vector<std::uint8_t>> encode_transition_chunk(std::span<const std::uint64_t> ticks) {
  // Room for the longest encoding of every gap, written in place and cut to size; the ticks are
  // eight bytes each in memory, so ten bytes each cannot pass the address space.
  std::vector<std::uint8_t> out(ticks.size() * kLeb128MaxBytes);
  std::uint8_t* at = out.data();
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    if (ticks[i] < previous) {
      return refuse(kCaptureChunkFormat, format_text("transition {} at tick {} does not advance past the preceding "
                                                     "tick {}, so it has no unsigned gap",
                                                     i, ticks[i], previous));
    }
    const std::uint64_t gap = ticks[i] - previous;
    previous = ticks[i];
    if (gap < (std::uint64_t{1} << 14)) {
      // Nearly every gap takes one or two bytes; both are written and the second kept only when
      // it is needed, rather than branching on which, which the data decides.
      const std::uint64_t two = gap >> 7 != 0 ? 1 : 0;
      at[0] = static_cast<std::uint8_t>((gap & 0x7F) | (two << 7));
      at[1] = static_cast<std::uint8_t>(gap >> 7);
      at += 1 + two;
      continue;
    }
    at = put_leb128_at(at, gap);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

Status decode_transition_chunk(std::span<const std::uint8_t> payload, std::vector<std::uint64_t>& out) {
  // Nearly every gap takes one or two bytes. Those are decoded without a branch on their
  // length, into a batch that is appended whole, while the running tick stays clear of the top
  // by more than any two-byte gap; anything else is read one value at a time by the reader
  // that words the refusals.
  constexpr std::uint64_t kClearOfTheTop = UINT64_MAX - (std::uint64_t{1} << 14);
  constexpr std::size_t kBatch = 256;
  std::uint64_t batch[kBatch];
  const std::uint8_t* const begin = payload.data();
  const std::uint8_t* const end = begin + payload.size();
  const std::uint8_t* cursor = begin;
  std::uint64_t tick = 0;
  while (cursor != end) {
    std::size_t held = 0;
    while (held < kBatch && end - cursor >= 2 && tick < kClearOfTheTop) {
      const std::uint64_t first = cursor[0];
      const std::uint64_t second = cursor[1];
      if ((first & second & 0x80) != 0) break;  // three bytes or more
      const std::uint64_t two = first >> 7;
      tick += (first & 0x7F) | ((second << 7) & (0 - two));
      cursor += 1 + two;
      batch[held++] = tick;
    }
    out.insert(out.end(), batch, batch + held);
    if (held == kBatch) continue;
    if (cursor == end) break;
    std::uint64_t delta = 0;
    if (!take_short_leb128(cursor, end, delta)) {
      auto at = static_cast<std::size_t>(cursor - begin);
      delta = KV_TRY(take_varint(kCaptureChunkFormat, payload, at));
      cursor = begin + at;
    }
    const auto sum = checked_add(tick, delta);
    if (!sum) {
      return refuse(kCaptureChunkFormat,
                    "section accumulates past the largest tick, so its deltas do not describe a run of transitions");
    }
    tick = *sum;
    out.push_back(tick);
  }
  return {};
}

void encode_marker_chunk(std::vector<std::uint8_t>& out, std::span<const CaptureMarker> markers) {
  for (const CaptureMarker& marker : markers) {
    put_varint(out, marker.tick);
    out.push_back(marker.kind);
    if (marker.kind == kCodedMarkerKind) {
      put_text(out, marker.text);
      put_varint(out, marker.code);
    }
    put_length_prefixed(out, marker.payload);
    put_text(out, marker.namespace_);
    put_varint(out, marker.statements.size());
    for (const std::string& statement : marker.statements) put_text(out, statement);
  }
}

Result<std::vector<CaptureMarker>> decode_marker_chunk(std::string_view format, std::span<const std::uint8_t> payload,
                                                       KnownNamespaces known) {
  std::vector<CaptureMarker> markers;
  for (std::size_t at = 0; at < payload.size();) {
    CaptureMarker marker;
    marker.tick = KV_TRY(take_varint(format, payload, at));
    const std::uint64_t kind = KV_TRY(take_varint(format, payload, at));
    if (kind > kCodedMarkerKind) {
      return refuse(format, format_text("marker states a kind {}, which this version has no reading of", kind));
    }
    marker.kind = static_cast<std::uint8_t>(kind);
    if (marker.kind == kCodedMarkerKind) {
      marker.text = KV_TRY(take_text(format, payload, at));
      const std::uint64_t code = KV_TRY(take_varint(format, payload, at));
      if (code > UINT32_MAX) return refuse(format, "marker states a source code wider than the channel carries");
      marker.code = static_cast<std::uint32_t>(code);
    }
    const std::uint64_t length = KV_TRY(take_varint(format, payload, at));
    if (!span_within(at, length, payload.size())) {
      return refuse(format, "marker chunk ends inside the payload it states, so it holds fewer records than it claims");
    }
    marker.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                          payload.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += static_cast<std::size_t>(length);
    const auto space = KV_TRY(read_known_namespace(format, payload, at, known, kMarkerNamespaceWording));
    marker.namespace_ = space.value;
    at += space.length;
    // Every statement takes at least one byte, so a count past the payload ends at the text
    // reader's refusal; nothing is reserved from it.
    const std::uint64_t statements = KV_TRY(take_varint(format, payload, at));
    for (std::uint64_t i = 0; i < statements; ++i) marker.statements.push_back(KV_TRY(take_text(format, payload, at)));
    markers.push_back(std::move(marker));
  }
  return markers;
}

}  // namespace kolvatine
