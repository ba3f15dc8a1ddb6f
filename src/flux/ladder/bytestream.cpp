/*
 * Builds the bytestream layer, whose locations hold the byte records a codec framed and the
 * framing facts beside them, and serves those records back. BytestreamBuilder counts each
 * location's outcomes and facts into a ByteLocationSummary, writes a header and the record and
 * fact chunks through its writer, and keeps the summary. BytestreamLayer::seal finishes the writer
 * and turns the summaries into a layer that reads through its access object once opened. Record
 * chunks decode by a fast unchecked pass with a checked fallback. bytestream_location finds a
 * location by its position fraction, and the span check and read_at serve resolved bytes from it,
 * refusing any unresolved byte.
 */
#include "flux/ladder/bytestream.hpp"

#include "common/format_text.hpp"
#include "common/fraction.hpp"

namespace kolvatine {

namespace {

// The wording handed to the chunk decoders for record chunks and for fact chunks.
constexpr ChunkWording kByteChunk{"byte", "records"};
constexpr ChunkWording kFactChunk{"fact", "facts"};

// Record coders are lambdas, so that the chunk templates inline them.
// The delta, the outcome and the value or pattern.
constexpr std::size_t kMaxByteRecordBytes = 2 * kLeb128MaxBytes + 1;

constexpr auto put_byte_record = [](std::uint8_t* out, const ByteRecord& record, const ByteRecord* previous) {
  // Positions are the codec's and need not ascend: deltas wrap.
  out = put_leb128_at(out, previous ? record.position - previous->position : record.position);
  *out++ = static_cast<std::uint8_t>(record.outcome);
  // A resolved byte stores its value and an unresolved one its pattern; the outcome byte says
  // which.
  return put_leb128_at(out, record.outcome == ByteOutcome::Byte ? record.value : record.pattern);
};

// A framing fact is its kind byte, its at and its length as varints, then its provenance, the
// order read_fact_chunks reads them back in.
constexpr auto put_framing_fact = [](std::vector<std::uint8_t>& out, const FramingFact& fact) {
  out.push_back(static_cast<std::uint8_t>(fact.kind));
  put_varint(out, fact.at);
  put_varint(out, fact.length);
  put_provenance_record(out, fact.provenance);
};

// The checked decoder. The delta adds to the last record in out, which is this chunk's previous
// record, because each chunk's first record is taken as absolute.
constexpr auto get_byte_record = [](ChunkCursor& cursor, std::vector<ByteRecord>& out, bool first) -> Status {
  const std::uint64_t delta = KV_TRY(cursor.varint());
  ByteRecord record;
  record.position = first ? delta : out.back().position + delta;
  const std::uint64_t outcome = KV_TRY(cursor.varint());
  const std::uint64_t value = KV_TRY(cursor.varint());
  // Outcome 0 leaves the record's default outcome in place and needs a value of at most 255.
  // Outcome 1 keeps any value as the pattern, and any other outcome refuses.
  if (outcome == 0) {
    if (value > 255) return fail(cursor.refusal("byte chunk states a value wider than a byte"));
    record.value = static_cast<std::uint8_t>(value);
  } else if (outcome == 1) {
    record.outcome = ByteOutcome::Unresolved;
    record.pattern = value;
  } else {
    return fail(cursor.refusal(format_text("byte chunk states an outcome {}, which this version has no reading of",
                                           outcome)));
  }
  out.push_back(record);
  return {};
};

// The fast counterpart for a single chunk read. It declines at an integer take_short_leb128 does
// not take, an outcome byte above 1, or a byte value above 255, pushing nothing for that record.
constexpr auto take_byte_record = [](const std::uint8_t*& at, const std::uint8_t* end, std::vector<ByteRecord>& out,
                                     bool first) {
  std::uint64_t delta = 0, value = 0;
  if (!take_short_leb128(at, end, delta)) return false;
  if (at == end || *at > 1) return false;
  const auto outcome = static_cast<ByteOutcome>(*at++);
  if (!take_short_leb128(at, end, value)) return false;
  ByteRecord record;
  record.position = first ? delta : out.back().position + delta;
  record.outcome = outcome;
  if (outcome == ByteOutcome::Byte) {
    if (value > 255) return false;
    record.value = static_cast<std::uint8_t>(value);
  } else {
    record.pattern = value;
  }
  out.push_back(record);
  return true;
};

// The records of one chunk appended to `out` without a check on the way; false (with `out` as
// it was) at anything get_byte_record would look at twice.
bool append_byte_records_fast(std::span<const std::uint8_t> bytes, std::vector<ByteRecord>& out) {
  // The position is carried in this variable rather than read from out, because the lambda fills
  // the record slot it is handed; each chunk's first record resets it.
  std::uint64_t position = 0;
  return append_chunk_fast(bytes, out,
                           [&](const std::uint8_t*& at, const std::uint8_t* end, ByteRecord& record, bool first) {
                             std::uint64_t delta = 0, value = 0;
                             // Every check comes before position or record is touched, so a
                             // declined record leaves both as they were.
                             if (!take_short_leb128(at, end, delta) || at == end || *at > 1) return false;
                             const auto outcome = static_cast<ByteOutcome>(*at++);
                             if (!take_short_leb128(at, end, value) || (outcome == ByteOutcome::Byte && value > 255)) {
                               return false;
                             }
                             position = first ? delta : position + delta;
                             record.position = position;
                             record.outcome = outcome;
                             if (outcome == ByteOutcome::Byte) {
                               record.value = static_cast<std::uint8_t>(value);
                             } else {
                               record.pattern = value;
                             }
                             return true;
                           });
}

std::string track_text(std::uint64_t numerator, std::uint64_t denominator) {
  // A whole track reads as "track 5" and a fractional one as "track 3/2".
  return denominator == 1 ? format_text("track {}", numerator) : format_text("track {}/{}", numerator, denominator);
}

}  // namespace

Result<BytestreamBuilder> BytestreamBuilder::begin(const char* profile_id, const char* codec_id, Provenance provenance,
                                                   LayerBacking backing) {
  if (provenance.statements.empty()) {
    return fail(layer_refusal(profile_id, "bytestream states no codec for the presentation that produced it, and "
                                               "a code no policy names is a refusal rather than a default"));
  }
  // Only the provenance is checked; the codec id is taken as given, and the private constructor
  // makes begin the way in.
  return BytestreamBuilder(profile_id, codec_id, std::move(provenance), std::move(backing));
}

Status BytestreamBuilder::add_location(const Location& location, std::span<const ByteRecord> records,
                                       std::span<const FramingFact> facts, Provenance provenance) {
  const std::string_view id = profile_id_;
  // The location must be addressed by this layer's own profile id.
  if (location.namespace_ != id) {
    return fail(layer_refusal(id, format_text("location is addressed by the profile '{}' where this bytestream's "
                                                   "codec is declared by '{}'",
                                                   location.namespace_, id)));
  }
  // The summary starts from the location, its provenance and the record count. Every record is
  // then counted as resolved or unresolved, so those two sum to bytes.
  ByteLocationSummary summary{location, std::move(provenance), records.size()};
  for (const ByteRecord& record : records) {
    if (record.outcome == ByteOutcome::Byte) {
      ++summary.resolved_bytes;
    } else {
      ++summary.unresolved_bytes;
    }
  }
  // A landmark fact counts as one alignment, and every other kind adds its length to
  // unframed_bits. A landmark plus a 3-bit fact gives one alignment and three unframed bits.
  for (const FramingFact& fact : facts) {
    if (fact.kind == FramingKind::Landmark) {
      ++summary.alignments;
    } else {
      summary.unframed_bits += fact.length;
    }
  }
  summary.byte_chunks = layer_chunk_count(records.size());
  summary.fact_chunks = layer_chunk_count(facts.size());

  // header_ is rebuilt for each location: the version byte, these seven figures as varints in this
  // order, then the provenance.
  header_.clear();
  header_.push_back(kLayerChunkVersion);
  for (const std::uint64_t value : {summary.bytes, summary.resolved_bytes, summary.unresolved_bytes, summary.alignments,
                                    summary.unframed_bits, summary.byte_chunks, summary.fact_chunks}) {
    put_varint(header_, value);
  }
  put_provenance_record(header_, summary.provenance);
  // Unlike cells, the records need not ascend by position. The summary is kept only once the
  // writer accepts the location.
  KV_CHECK(writer_.append_location<kMaxByteRecordBytes>(location, header_, records, put_byte_record, facts, put_framing_fact));
  locations_.push_back(std::move(summary));
  return {};
}

Result<SealedBytestreamLayer> BytestreamLayer::seal(BytestreamBuilder&& builder) {
  // Finishing the writer comes first, so a refusal there returns before any layer exists.
  FinishedBacking backing = KV_TRY(std::move(builder.writer_).finish());
  return SealedBytestreamLayer{BytestreamLayer(std::move(builder)), std::move(backing)};
}

// The text handed to access_ states the refusal for a layer with no backing to read from.
BytestreamLayer::BytestreamLayer(BytestreamBuilder&& builder)
    : profile_id_(builder.profile_id_), codec_id_(builder.codec_id_), provenance_(std::move(builder.provenance_)),
      locations_(std::move(builder.locations_)),
      access_(profile_id_, "bytestream has no backing to read its bytes from, so nothing was ever written for it to "
                           "serve") {}

void BytestreamLayer::open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
                           std::uint64_t cache_bytes) {
  access_.open(std::move(source), backing_length, cache_bytes);
}

Result<std::vector<std::uint8_t>> BytestreamLayer::read_backing(const LocationSectionKey& key) const {
  return access_.read(key);
}

Result<std::vector<ByteRecord>> BytestreamLayer::read_byte_chunk(const ByteLocationSummary& location,
                                                                 std::uint64_t chunk) const {
  const std::vector<std::uint8_t> bytes =
      KV_TRY(read_backing(
          LocationSectionKey{location.location, static_cast<std::uint8_t>(LayerSection::Records), chunk}));
  std::vector<ByteRecord> records;
  // One Records section by chunk index, decoded into an empty vector, with both the fast and the
  // checked decoder handed over.
  KV_CHECK(decode_layer_chunk_fast(profile_id(), bytes, kByteChunk, records, take_byte_record, get_byte_record));
  return records;
}

Result<std::vector<ByteRecord>> BytestreamLayer::byte_records(const ByteLocationSummary& location) const {
  std::vector<ByteRecord> records;
  // The reservation trusts the summary's count; the count actually read may differ, which
  // location_bytes_read_at checks.
  records.reserve(location.bytes);
  const SectionRun run = access_.read_run(location.location, static_cast<std::uint8_t>(LayerSection::Records),
                                          location.byte_chunks);
  for (std::size_t chunk = 0; chunk < run.ends.size(); ++chunk) {
    // A declined fast pass leaves records as they were, so the checked pass of the same chunk
    // starts from the same place.
    if (append_byte_records_fast(run.section(chunk), records)) continue;
    KV_CHECK(decode_layer_chunk(profile_id(), run.section(chunk), kByteChunk, records, get_byte_record));
  }
  // A refusal the run met is returned after the delivered chunks are decoded, and the records
  // gathered so far are dropped with it.
  if (run.refused) return fail(*run.refused);
  return records;
}

Result<std::vector<FramingFact>> BytestreamLayer::read_fact_chunks(const ByteLocationSummary& location) const {
  // The known namespaces are taken once and used for every fact's provenance.
  const KnownNamespaces known = access_.known();
  const auto get_fact = [&](ChunkCursor& cursor, std::vector<FramingFact>& out, bool) -> Status {
    const std::uint64_t kind = KV_TRY(cursor.varint());
    // Only kinds 0 and 1 are read, and the number is cast to FramingKind as it stands.
    if (kind > 1) {
      return fail(
          cursor.refusal(format_text("fact chunk states a kind {}, which this version has no reading of", kind)));
    }
    FramingFact fact;
    fact.kind = static_cast<FramingKind>(kind);
    fact.at = KV_TRY(cursor.varint());
    fact.length = KV_TRY(cursor.varint());
    fact.provenance = KV_TRY(cursor.provenance(known));
    out.push_back(std::move(fact));
    return {};
  };
  std::vector<FramingFact> facts;
  KV_CHECK(read_location_chunks(access_, location.location, LayerSection::Facts, location.fact_chunks, kFactChunk,
                                facts, get_fact));
  return facts;
}

Result<LocationBytes> bytestream_location(const Bytestream& bytestream, std::uint64_t numerator,
                                          std::uint64_t denominator) {
  for (const ByteLocationSummary& location : bytestream.layer.locations()) {
    const SourcePosition& at = location.location.position;
    // Positions are compared as fractions by cross-multiplying in 128 bits, so a request for 2/2
    // finds the location at 1/1 and no product overflows. The first match in location order
    // answers, and the caller's own numerator and denominator are kept for its wording.
    if (static_cast<u128>(at.numerator) * denominator == static_cast<u128>(numerator) * at.denominator) {
      return LocationBytes{&bytestream, location, numerator, denominator};
    }
  }
  // A position with no location is NotFound, and the message states the number of report rows.
  return fail_io(ErrorCategory::NotFound,
                 format_text("this bytestream holds no {}: the medium beneath it carried {} locations, and a track it "
                             "does not hold is absent rather than blank",
                             track_text(numerator, denominator), bytestream.report.size()));
}

Status check_location_bytes_span(const LocationBytes& bytes, std::uint64_t offset, std::uint64_t length) {
  const std::string_view id = bytes.bytestream->layer.profile_id();
  std::uint64_t end = 0;
  // offset + length must fit in 64 bits before end is compared with the size.
  if (__builtin_add_overflow(offset, length, &end)) {
    return fail(layer_refusal(id, "the read's extent does not fit in an offset"));
  }
  // end may equal the size. In a 6250-byte location, 10 bytes from offset 6240 read up to the last
  // byte, while 16 bytes from there refuse at 6256.
  if (end > bytes.size()) {
    return fail(layer_refusal(
        id, format_text("{} holds {} framed bytes and the read wants {}..{}: nothing before the first frame is a byte "
                        "at all, and nothing past the circle's last frame is either",
                        track_text(bytes.track_numerator, bytes.track_denominator), bytes.size(), offset, end)));
  }
  return {};
}

Status location_bytes_read_at(const LocationBytes& bytes, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  KV_CHECK(check_location_bytes_span(bytes, offset, buffer.size()));
  // Every read loads all of the location's records, whatever the span asked for.
  const std::vector<ByteRecord> records = KV_TRY(bytes.bytestream->layer.byte_records(bytes.location));
  // The summary promised these records; a backing that holds fewer is refused, not overrun.
  if (!span_within(offset, buffer.size(), records.size())) {
    // offset + buffer.size() cannot overflow here, since check_location_bytes_span has already
    // passed.
    return fail(layer_refusal(bytes.bytestream->layer.profile_id(),
                                   format_text("{} holds {} framed bytes and the read wants {}..{}: nothing before the "
                                               "first frame is a byte at all, and nothing past the circle's last frame "
                                               "is either",
                                               track_text(bytes.track_numerator, bytes.track_denominator),
                                               records.size(), offset, offset + buffer.size())));
  }
  // Bytes are copied as they are checked, so a refusal at an unresolved record leaves the part of
  // buffer before it already written.
  for (std::size_t k = 0; k < buffer.size(); ++k) {
    const ByteRecord& record = records[offset + k];
    if (record.outcome != ByteOutcome::Byte) {
      return fail(layer_refusal(
          bytes.bytestream->layer.profile_id(),
          format_text("a byte in {}..{} of {} holds a pattern the family's table does not assign: it is stated as "
                      "unresolved in the stream's account, and serving a value for it would invent one",
                      offset, offset + buffer.size(), track_text(bytes.track_numerator, bytes.track_denominator))));
    }
    buffer[k] = record.value;
  }
  return {};
}

}  // namespace kolvatine
