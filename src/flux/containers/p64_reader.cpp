/*
 * Reads P64 files in two passes. p64_scan checks the 24-byte header, walks every chunk up to DONE
 * and checksums each chunk and the whole stream, recording where each half-track's data sits
 * without keeping it. p64_decode_track then reads one chunk at a time, checks its eight-byte
 * prologue and range-decodes its pulses through p64_decode_pulses, which resets the shared model
 * first. p64_finish_report adds the header flags and the declared losses once every row is in the
 * report. p64_read_contents runs the same path but keeps every track's pulses in memory.
 */
#include "flux/containers/p64_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/checked.hpp"
#include "common/crc32.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"

namespace kolvatine {

namespace {

Error refusal(ErrorCategory category, std::string reason) {
  return invalid_image_error_owned(category, P64_FORMAT_ID, std::move(reason));
}
Error invalid(std::string reason) { return refusal(ErrorCategory::InvalidImage, std::move(reason)); }

Error read_failure(const char* what, const Error& cause) {
  return Error::io(ErrorCategory::Io, format_text("failed to read {}: {}", what, display_error(cause)));
}

// Little-endian: p[0] is the least significant byte.
std::uint32_t u32_at(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Error exhausted() {
  return invalid("the range-encoded data ends before the pulses the chunk counts, so the chunk is shorter than what "
                 "it says it holds");
}

}  // namespace

Result<P64Scan> p64_scan(ProbeSource& source, std::string_view name) {
  const std::uint64_t length = source.len();
  if (length < P64_HEADER_BYTES)
    return fail(invalid(format_text("{} holds {} bytes, fewer than the {} a P64 header occupies", name, length,
                                    P64_HEADER_BYTES)));
  std::uint8_t header[P64_HEADER_BYTES];
  if (Status read = source.read_at(0, header); !read) return fail(read_failure("the P64 header", read.error()));
  // Only the eight signature characters are compared, not the constant's terminating zero.
  if (std::memcmp(header, P64_SIGNATURE, 8) != 0)
    return fail(invalid(format_text("{} does not open with the eight bytes '{}' every P64 opens with", name,
                                    P64_SIGNATURE)));
  // Header layout: signature at 0, version at 8, flags at 12, stream size at 16 and stream CRC at
  // 20.
  const std::uint32_t version = u32_at(header + 8);
  if (version != P64_VERSION)
    return fail(refusal(ErrorCategory::Unsupported,
                        format_text("the file declares P64 format version {:#010x}, and this release claims version "
                                    "{:#010x} only; refusing to touch it",
                                    version, P64_VERSION)));
  P64Scan scan;
  scan.flags = u32_at(header + 12);
  // Any bit besides write-protected (1) and double-sided (2) is refused as unsupported.
  const std::uint32_t reserved = scan.flags & ~(P64_FLAG_WRITE_PROTECTED | P64_FLAG_DOUBLE_SIDED);
  if (reserved)
    return fail(refusal(ErrorCategory::Unsupported,
                        format_text("the file sets flag bits {:#010x}, which are reserved in the version this release "
                                    "claims; what they mean is not something this build can say",
                                    reserved)));
  scan.stream_size = u32_at(header + 16);
  const std::uint32_t stream_crc = u32_at(header + 20);
  const std::uint64_t stream_size = scan.stream_size;
  // The stream size is a 32-bit value widened to 64 bits, so this sum cannot wrap. The stream must
  // fill exactly the rest of the file.
  if (stream_size + P64_HEADER_BYTES != length)
    return fail(invalid(format_text("the header sizes its chunk stream at {} bytes, which with the {}-byte header "
                                    "accounts for {} of the file's {}",
                                    stream_size, P64_HEADER_BYTES, stream_size + P64_HEADER_BYTES, length)));

  // Every offset below stays within the stream size, itself checked against the file.
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> piece;
  for (;;) {
    // Each chunk header is 12 bytes: four id bytes, a 32-bit data size and the chunk's stored CRC.
    if (offset + P64_CHUNK_HEADER_BYTES > stream_size)
      return fail(invalid("a chunk runs past the end of the chunk stream the header sizes, so the file is not whole"));
    std::uint8_t chunk[P64_CHUNK_HEADER_BYTES];
    if (Status read = source.read_at(P64_HEADER_BYTES + offset, chunk); !read)
      return fail(read_failure("a P64 chunk", read.error()));
    // The stream CRC covers the chunk headers as well as their data, the DONE header included.
    crc = crc32_update(crc, chunk, sizeof chunk);
    const std::uint32_t size = u32_at(chunk + 4);
    const std::uint32_t stored = u32_at(chunk + 8);
    // DONE must carry no data and a stored CRC of 0, the CRC-32 of no bytes.
    if (std::memcmp(chunk, "DONE", 4) == 0) {
      if (size != 0)
        return fail(invalid(format_text("the chunk that says the file ends carries {} bytes, and it is the empty chunk "
                                        "that carries none",
                                        size)));
      if (stored != 0) return fail(invalid("the chunk that says the file ends does not carry the checksum of no data"));
      offset += P64_CHUNK_HEADER_BYTES;
      break;
    }
    // A half-track chunk is "HTP" followed by its index byte as the fourth id byte.
    if (std::memcmp(chunk, "HTP", 3) != 0)
      return fail(refusal(ErrorCategory::Unsupported,
                          format_text("the file holds a '{}' chunk, and this release claims the half-track chunk "
                                      "'HTPx' and the end chunk 'DONE' and no others",
                                      decode_utf8_lossy(std::span<const std::uint8_t>(chunk, 4)))));
    const std::uint8_t index = chunk[3];
    // Refused before any reading, so a huge declared size never reaches the piece buffer or the
    // decoder's allocation.
    if (size > P64_MAX_TRACK_BYTES)
      return fail(invalid(format_text("half-track {} carries {} bytes, past the {} this release reads into memory for "
                                      "one half-track",
                                      index, size, P64_MAX_TRACK_BYTES)));
    // At most 256 chunks are ever recorded, one per index byte, so the search stays short.
    for (const P64Chunk& earlier : scan.chunks)
      if (earlier.index == index)
        return fail(invalid(format_text("the file holds two chunks for half-track {}, and which of them the medium is "
                                        "at that address is not something the container says",
                                        index)));
    const std::uint64_t data_at = offset + P64_CHUNK_HEADER_BYTES;
    // span_within checks the data against the stream bound without the addition wrapping.
    if (!span_within(data_at, size, stream_size))
      return fail(invalid("a chunk's data runs past the end of the chunk stream the header sizes, so the file is not "
                          "whole"));
    // The piece buffer is at least one byte and at most 64 KiB. A 100,000-byte chunk is read as
    // 65,536 bytes and then 34,464.
    piece.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), P64_SCAN_PIECE_BYTES)));
    std::uint32_t chunk_crc = 0;
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
      if (Status read = source.read_at(P64_HEADER_BYTES + data_at + done, std::span<std::uint8_t>(piece.data(), n));
          !read)
        return fail(read_failure("a P64 chunk", read.error()));
      // The same bytes feed both the running stream CRC and this chunk's own CRC.
      crc = crc32_update(crc, piece.data(), n);
      chunk_crc = crc32_update(chunk_crc, piece.data(), n);
      done += n;
    }
    if (chunk_crc != stored)
      return fail(invalid(format_text("half-track {} checksums to {:#010x} where the file stores {:#010x}, so the "
                                      "chunk did not arrive as it was written",
                                      index, chunk_crc, stored)));
    // The data offset is stored as absolute within the file, header included, so p64_decode_track
    // reads from it directly.
    scan.chunks.push_back(P64Chunk{P64_HEADER_BYTES + data_at, size, index});
    offset = data_at + size;
  }
  // Once DONE is reached the offset must equal the stream size; any bytes after DONE are refused.
  if (offset != stream_size)
    return fail(invalid(format_text("the file holds {} bytes past the chunk that says it ends", stream_size - offset)));
  if (crc != stream_crc)
    return fail(invalid(format_text("the chunk stream checksums to {:#010x} where the header stores {:#010x}, so the "
                                    "file did not arrive as it was written",
                                    crc, stream_crc)));
  if (scan.chunks.empty())
    return fail(invalid("the file holds no half-track at all, and a container with no half-track holds no medium"));

  // Sorted by half-track number and then by side, keeping file order otherwise. For example, 0x01
  // (half-track 1) comes before 0x82 (half-track 2, side 1), which comes before 0x03.
  std::stable_sort(scan.chunks.begin(), scan.chunks.end(), [](const P64Chunk& a, const P64Chunk& b) {
    const unsigned ha = a.index & 0x7F, hb = b.index & 0x7F;
    return ha != hb ? ha < hb : (a.index >> 7) < (b.index >> 7);
  });

  scan.evidence.push_back(format_text(
      "{} opens with the P64 signature and declares format version              {:#010x}, the version this release"
      " claims",
      name, P64_VERSION));
  scan.evidence.push_back(format_text(
      "{} half-track chunks and the end chunk account for every byte of the              {}-byte chunk stream, each"
      " checksummed against its own stored value              and all of them against the header's",
      scan.chunks.size(), stream_size));
  if (scan.write_protected()) scan.evidence.push_back("the container declares the medium write-protected");
  scan.evidence.push_back(format_text(
      "positions read as angles on a {}-cycle circle          of the {} Hz reference the container declares, which"
      " is          what the {} profile declares for the same drive",
      P64_CYCLES_PER_ROTATION, P64_REFERENCE_CLOCK_HZ, "c1541"));
  scan.evidence.push_back(format_text(
      "strength read in the family's own vocabulary: {:#010x} is strong,          {:#010x} is absent, and every"
      " value between is a pulse that sometimes          triggers, which the family states as weak",
      P64_STRENGTH_STRONG, 0u));
  return scan;
}

// Each step decodes a position flag. A set flag carries a new delta, and a set flag with delta 0
// ends the stream; a clear flag reuses the previous delta. The strength flag works the same way,
// but a decoded value is added to the running strength.
Result<std::vector<P64Pulse>> p64_decode_pulses(std::span<const std::uint8_t> coded, std::uint32_t pulse_count,
                                                P64Model& model, std::uint64_t& strength_resolved) {
  model.reset();
  P64RangeDecoder decoder(coded, model);
  decoder.start();
  if (decoder.exhausted()) return fail(exhausted());
  std::vector<P64Pulse> pulses;
  // The reservation is capped at 65,536 so a large declared count does not allocate before any
  // pulse is decoded.
  pulses.reserve(std::min<std::uint32_t>(pulse_count, 65536));
  std::uint64_t position = 0;
  std::uint32_t strength = 0;
  std::uint32_t delta = 0;
  for (;;) {
    const std::uint32_t position_flag =
        decoder.decode_bit(P64_POSITION_FLAG_ENTRY + model.context(P64_POSITION_FLAG_SLOT));
    model.context(P64_POSITION_FLAG_SLOT) = position_flag;
    if (position_flag) delta = decoder.decode_value(P64_POSITION_MODEL);
    if (decoder.exhausted()) return fail(exhausted());
    // The terminator is checked before the count test, so a stream holding exactly pulse_count
    // pulses ends cleanly.
    if (position_flag && delta == 0) break;
    if (pulses.size() == pulse_count)
      return fail(invalid(format_text("the chunk counts {} pulses and its data holds more, so the count and the stream "
                                      "are not describing the same half-track",
                                      pulse_count)));
    const std::uint64_t next = position + delta;
    // Position is 64-bit, so the sum cannot wrap before it is compared with 32 bits.
    if (next > 0xFFFFFFFFu) return fail(invalid("a pulse position accumulates past what one rotation can address"));
    if (next >= P64_CYCLES_PER_ROTATION)
      return fail(invalid(format_text("a pulse sits at cycle {}, which is not below the {} cycles of one rotation, so "
                                      "it is not an angle on this circle",
                                      next, P64_CYCLES_PER_ROTATION)));
    // Positions must rise strictly from one pulse to the next; only the first pulse has no
    // predecessor to compare with.
    if (!pulses.empty() && next <= position)
      return fail(invalid(format_text("a pulse at cycle {} does not advance past the preceding cycle {}, and a "
                                      "circular pulse stream that doubles back is not one",
                                      next, position)));
    position = next;
    const std::uint32_t strength_flag =
        decoder.decode_bit(P64_STRENGTH_FLAG_ENTRY + model.context(P64_STRENGTH_FLAG_SLOT));
    model.context(P64_STRENGTH_FLAG_SLOT) = strength_flag;
    // The running strength adds in 32 bits and wraps modulo 2^32.
    if (strength_flag) strength += decoder.decode_value(P64_STRENGTH_MODEL);
    if (decoder.exhausted()) return fail(exhausted());
    const std::uint8_t index = p64_strength_index(strength);
    // Counts the weak pulses whose stored value was anything other than exactly P64_STRENGTH_WEAK;
    // the family records them only as weak.
    if (index == P64_WEAK && strength != P64_STRENGTH_WEAK) ++strength_resolved;
    pulses.push_back(P64Pulse{static_cast<std::uint32_t>(position), index});
  }
  // The stream may end before the count as well as run past it, and both are refused.
  if (pulses.size() != pulse_count)
    return fail(invalid(format_text("the chunk counts {} pulses and its data ends after {}", pulse_count,
                                    pulses.size())));
  return pulses;
}

Result<P64DecodedTrack> p64_decode_track(ProbeSource& source, const P64Chunk& chunk, P64Model& model) {
  const std::uint8_t index = chunk.index;
  if (chunk.data_size < P64_TRACK_PROLOGUE_BYTES)
    return fail(invalid(format_text("half-track {} carries {} bytes, fewer than the eight its pulse count and data "
                                    "size occupy",
                                    index, chunk.data_size)));
  // The size was checked against the stream, and so against the file, by the scan.
  std::vector<std::uint8_t> data(chunk.data_size);
  if (Status read = source.read_at(chunk.data_offset, data); !read)
    return fail(read_failure("a P64 half-track", read.error()));
  const std::uint32_t pulse_count = u32_at(data.data());
  const std::uint32_t coded_size = u32_at(data.data() + 4);
  // Strictly rising positions below 3,200,000 allow at most that many pulses, so a larger count is
  // refused before any decoding.
  if (pulse_count > P64_CYCLES_PER_ROTATION)
    return fail(invalid(format_text("half-track {} counts {} pulses, more than the {} cycles one rotation holds, and "
                                    "no two pulses share a cycle",
                                    index, pulse_count, P64_CYCLES_PER_ROTATION)));
  // The coded size plus the eight-byte prologue must equal the chunk's data size exactly.
  if (std::uint64_t{coded_size} + P64_TRACK_PROLOGUE_BYTES != chunk.data_size)
    return fail(invalid(format_text("half-track {} sizes its range-encoded data at {} bytes, which with its "
                                    "eight-byte prologue accounts for {} of the chunk's {}",
                                    index, coded_size, std::uint64_t{coded_size} + P64_TRACK_PROLOGUE_BYTES,
                                    chunk.data_size)));
  P64DecodedTrack track;
  track.pulses = KV_TRY(p64_decode_pulses(std::span<const std::uint8_t>(data).subspan(P64_TRACK_PROLOGUE_BYTES),
                                          pulse_count, model, track.strength_resolved));
  // For example, index 0x85 gives half-track 5, position 5/2, on side 1.
  const P64TrackPlace place = p64_track_location(index);
  P64HalfTrack& summary = track.half_track;
  summary.side = place.side;
  summary.numerator = place.numerator;
  summary.denominator = place.denominator;
  summary.index = index;
  summary.pulses = track.pulses.size();
  for (const P64Pulse& pulse : track.pulses) {
    summary.absent += pulse.strength == P64_ABSENT;
    summary.weak += pulse.strength == P64_WEAK;
    summary.strong += pulse.strength == P64_STRONG;
  }
  return track;
}

// Call only after every row has been pushed, because the container-provenance loss counts
// report.half_tracks.
void p64_finish_report(P64Report& report, const P64Scan& scan, std::uint64_t strength_resolved) {
  report.version = P64_VERSION;
  report.write_protected = scan.write_protected();
  report.double_sided = scan.double_sided();
  if (strength_resolved)
    declare_loss(report.declared_loss, "strength-resolution",
                 "pulses stored at a trigger value between never and always                      that the family's"
                 " vocabulary states only as weak",
                 strength_resolved);
  declare_loss(report.declared_loss, "container-provenance",
               "the reduction that produced this medium, which the container records          nothing of; what is"
                 " here is what was stored",
               report.half_tracks.size());
  declare_loss(report.declared_loss, "located-origin",
               "the rule that placed the circle's start, which the container does not          state: its cycle"
                 " zero is a datum rather than a seam or an index",
               1);
  report.declared_loss = sort_declared_loss(std::move(report.declared_loss));
}

std::string p64_policy_statement(std::string_view name) {
  return format_text("decoded from the P64 container {}, which holds a medium at rest", name);
}

std::string p64_location_statement(std::uint8_t index) {
  return format_text("stored in the container's half-track chunk {}", index);
}

std::string p64_backing_evidence(std::uint64_t backing_bytes) {
  return format_text(
      "every half-track decoded once into a {}-byte section backing in          private session storage, addressed"
      " by half-track",
      backing_bytes);
}

// contents.pulses[i] holds the pulses of contents.report.half_tracks[i], both in the scan's sorted
// order.
Result<P64Contents> p64_read_contents(ProbeSource& source, std::string_view name) {
  P64Scan scan = KV_TRY(p64_scan(source, name));
  P64Contents contents;
  P64Model model;
  std::uint64_t strength_resolved = 0;
  for (const P64Chunk& chunk : scan.chunks) {
    P64DecodedTrack track = KV_TRY(p64_decode_track(source, chunk, model));
    strength_resolved += track.strength_resolved;
    contents.report.half_tracks.push_back(track.half_track);
    contents.pulses.push_back(std::move(track.pulses));
  }
  contents.report.evidence = std::move(scan.evidence);
  p64_finish_report(contents.report, scan, strength_resolved);
  return contents;
}

}  // namespace kolvatine
