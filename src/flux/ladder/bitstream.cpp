/*
 * Builds the bitstream layer location by location and reads it back. BitstreamBuilder checks each
 * location, sums its cells into a CellLocationSummary, writes a header of those figures plus the
 * cells and facts as chunks through its writer, and keeps the summary. BitstreamLayer::seal
 * finishes the writer and moves the builder's figures and summaries into a layer, which reads
 * through its access object once open has handed it a source. Every cell chunk is decoded by a
 * fast unchecked pass that falls back to a checked one giving a refusal.
 */
#include "flux/ladder/bitstream.hpp"

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// The wording handed to the chunk decoders for cell chunks.
constexpr ChunkWording kCellChunk{"cell", "cells"};

// Record coders are lambdas, so that the chunk templates inline them.
constexpr auto put_cell = [](std::uint8_t* out, const Cell& cell, const Cell* previous) {
  // A cell is its position as a LEB128 delta from the previous cell, or absolute when there is
  // none, then one flags byte of bit plus twice the kind. Positions 7 then 10 are stored as 7 and
  // 3; add_location refuses positions that do not ascend, so the delta never wraps.
  out = put_leb128_at(out, previous ? cell.position - previous->position : cell.position);
  *out++ = static_cast<std::uint8_t>(cell.bit + 2 * static_cast<std::uint8_t>(cell.kind));
  // Only a seeded cell carries evidence, and the decoders below read it back only for that kind;
  // writing it for another kind would shift every later cell.
  if (cell.kind == CellKind::Seeded) out = put_leb128_at(out, cell.evidence);
  return out;
};

// Names the first cell whose position does not exceed its predecessor's. add_location finds it
// with its own scan, add_encoded_location from the encoder's record.
Error disorder_refusal(std::string_view id, std::uint64_t index, std::uint64_t position, std::uint64_t previous) {
  return layer_refusal(id, format_text("cell {} closes at {} which does not advance past the preceding {}", index,
                                       position, previous));
}

// A fact is its kind byte, then the values its kind carries (one for a seam or a short cell, two
// for a long run, none for a carried fact), then its provenance.
constexpr auto put_bitstream_fact = [](std::vector<std::uint8_t>& out, const BitstreamFact& fact) {
  out.push_back(static_cast<std::uint8_t>(fact.kind));
  switch (fact.kind) {
    case BitstreamFactKind::Seam:
    case BitstreamFactKind::ShortCell:
      put_varint(out, fact.first);
      break;
    case BitstreamFactKind::LongRun:
      put_varint(out, fact.first);
      put_varint(out, fact.second);
      break;
    case BitstreamFactKind::Carried:
      break;
  }
  put_provenance_record(out, fact.provenance);
};

}  // namespace

Result<BitstreamBuilder> BitstreamBuilder::begin(const char* profile_id, std::uint64_t reference_clock_hz,
                                                 std::uint64_t cycles_per_rotation, Provenance provenance,
                                                 LayerBacking backing) {
  if (provenance.statements.empty()) {
    return fail(layer_refusal(profile_id, "bitstream states no read channel for the presentation that produced it, "
                                              "and a channel no policy names is a refusal rather than a default"));
  }
  if (cycles_per_rotation == 0) {
    return fail(layer_refusal(profile_id, "bitstream declares a rotation of zero cycles, which states no circle to "
                                              "clock"));
  }
  // The constructor is private, so a builder exists only once both checks above have passed.
  return BitstreamBuilder(profile_id, reference_clock_hz, cycles_per_rotation, std::move(provenance),
                          std::move(backing));
}

Status BitstreamBuilder::check_location(const Location& location, std::uint64_t cell_numerator,
                                        std::uint64_t cell_denominator) const {
  const std::string_view id = profile_id_;
  // The location must be addressed by this layer's own profile id, compared as text.
  if (location.namespace_ != id) {
    return fail(layer_refusal(id, format_text("location is addressed by the profile '{}' where this bitstream's "
                                                  "channel is declared by '{}'",
                                                  location.namespace_, id)));
  }
  // A zero in either part refuses, so a 0/5 cell and a 5/0 cell both fail before any cell is read.
  if (cell_numerator == 0 || cell_denominator == 0) {
    return fail(layer_refusal(id, format_text("location is clocked at a cell of {}/{} cycles, which states no cell",
                                                  cell_numerator, cell_denominator)));
  }
  return {};
}

void BitstreamBuilder::close_summary(CellLocationSummary& summary, std::uint64_t wrap_slack,
                                     std::span<const BitstreamFact> facts) {
  for (const BitstreamFact& fact : facts) {
    // Short cells are counted from the facts, not the cells: each ShortCell fact adds one to the
    // zero the summary starts from.
    if (fact.kind == BitstreamFactKind::ShortCell) ++summary.short_cells;
  }
  summary.wrap_slack = wrap_slack;
  // Chunk counts follow from the record counts alone, so a reader asks for exactly this many
  // chunks of each section.
  summary.cell_chunks = layer_chunk_count(summary.cells);
  summary.fact_chunks = layer_chunk_count(facts.size());

  // header_ is reused for every location and holds only the header of the location being added,
  // which the caller appends right after.
  header_.clear();
  header_.push_back(kLayerChunkVersion);
  // The header is the chunk version byte, then these ten figures as varints in this fixed order,
  // then the provenance.
  for (const std::uint64_t value :
       {std::uint64_t{summary.zone}, summary.cell_numerator, summary.cell_denominator, summary.cells,
        summary.one_bits, summary.resolved_cells, summary.short_cells, wrap_slack, summary.cell_chunks,
        summary.fact_chunks}) {
    put_varint(header_, value);
  }
  put_provenance_record(header_, summary.provenance);
}

Status BitstreamBuilder::add_location(const Location& location, std::uint32_t zone, std::uint64_t cell_numerator,
                                      std::uint64_t cell_denominator, std::uint64_t wrap_slack,
                                      std::span<const Cell> cells, std::span<const BitstreamFact> facts,
                                      Provenance provenance) {
  // The checks run before anything is counted or written, so a refused location leaves the writer
  // and locations_ untouched.
  KV_CHECK(check_location(location, cell_numerator, cell_denominator));
  // Aggregate initialization fills location, provenance, zone, both cell parts and the cell count
  // in declaration order; the remaining counts start at zero.
  CellLocationSummary summary{location, std::move(provenance), zone, cell_numerator, cell_denominator, cells.size()};
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Positions must strictly ascend. A repeat such as 40 after 40 refuses at the second cell's
    // index, before anything reaches the backing.
    if (i > 0 && cells[i].position <= cells[i - 1].position) {
      return fail(disorder_refusal(profile_id_, i, cells[i].position, cells[i - 1].position));
    }
    summary.one_bits += cells[i].bit;
    if (cells[i].kind != CellKind::Recorded) ++summary.resolved_cells;
  }
  close_summary(summary, wrap_slack, facts);
  // kMaxCellBytes is the bound given for one encoded cell. The summary is kept only after the
  // append succeeds, so locations_ lists just the locations the writer accepted.
  KV_CHECK(writer_.append_location<kMaxCellBytes>(location, header_, cells, put_cell, facts, put_bitstream_fact));
  locations_.push_back(std::move(summary));
  return {};
}

Status BitstreamBuilder::add_encoded_location(const Location& location, std::uint32_t zone,
                                              std::uint64_t cell_numerator, std::uint64_t cell_denominator,
                                              std::uint64_t wrap_slack, const CellChunkEncoder& cells,
                                              std::span<const BitstreamFact> facts, Provenance provenance) {
  KV_CHECK(check_location(location, cell_numerator, cell_denominator));
  // The encoder keeps the first disorder it met, and the location is refused from that record
  // without the cells being looked at again.
  if (const auto& disorder = cells.disorder()) {
    return fail(disorder_refusal(profile_id_, disorder->index, disorder->position, disorder->previous));
  }
  CellLocationSummary summary{location, std::move(provenance), zone, cell_numerator, cell_denominator, cells.cells()};
  // The encoder's cells exist here only as encoded bytes, so its counts stand in for the figures
  // add_location would sum.
  summary.one_bits = cells.ones();
  summary.resolved_cells = cells.resolved();
  close_summary(summary, wrap_slack, facts);
  KV_CHECK(writer_.append_encoded_location(location, header_, cells.bytes(), cells.ends(), facts,
                                           put_bitstream_fact));
  locations_.push_back(std::move(summary));
  return {};
}

Result<SealedBitstreamLayer> BitstreamLayer::seal(BitstreamBuilder&& builder) {
  // The writer is finished first. If that fails, the refusal returns and no layer is built.
  FinishedBacking backing = KV_TRY(std::move(builder.writer_).finish());
  return SealedBitstreamLayer{BitstreamLayer(std::move(builder)), std::move(backing)};
}

// The layer takes over the builder's figures and summaries. The text handed to access_ states the
// refusal for a layer with no backing to read from.
BitstreamLayer::BitstreamLayer(BitstreamBuilder&& builder)
    : profile_id_(builder.profile_id_), reference_clock_hz_(builder.reference_clock_hz_),
      cycles_per_rotation_(builder.cycles_per_rotation_), provenance_(std::move(builder.provenance_)),
      locations_(std::move(builder.locations_)),
      access_(profile_id_, "bitstream has no backing to read its cells from, so nothing was ever written for it to "
                           "serve") {}

void BitstreamLayer::open(std::unique_ptr<BackingSource> source, std::uint64_t backing_length,
                          std::uint64_t cache_bytes) {
  access_.open(std::move(source), backing_length, cache_bytes);
}

Result<std::vector<std::uint8_t>> BitstreamLayer::read_backing(const LocationSectionKey& key) const {
  return access_.read(key);
}

// Decodes one cell chunk, handing each cell to `put(out, cell)`; the position runs on from the
// chunk's first cell whatever `out` keeps of it.
template <class Out, class Put>
Status decode_cell_chunk(std::string_view profile_id, std::span<const std::uint8_t> bytes, std::vector<Out>& out,
                         Put put) {
  // position is shared by both decoders and reset by each chunk's first cell, so the fast and the
  // checked pass compute the same positions from the same bytes.
  std::uint64_t position = 0;
  // The fast decoder reads raw bytes and answers a bare false at anything beyond it: an integer
  // take_short_leb128 does not take, a position overflow, a missing flags byte, or flags of 6 or
  // more.
  const auto fast = [&](const std::uint8_t*& at, const std::uint8_t* end, std::vector<Out>& into, bool first) {
    std::uint64_t delta = 0;
    if (!take_short_leb128(at, end, delta)) return false;
    if (first) {
      position = delta;
    } else if (__builtin_add_overflow(position, delta, &position)) {
      return false;
    }
    if (at == end || *at >= 6) return false;
    const std::uint8_t flags = *at++;
    Cell cell{position, 0, static_cast<std::uint8_t>(flags & 1), static_cast<CellKind>(flags >> 1)};
    if (cell.kind == CellKind::Seeded && !take_short_leb128(at, end, cell.evidence)) return false;
    put(into, cell);
    return true;
  };
  const auto checked = [&](ChunkCursor& cursor, std::vector<Out>& into, bool first) -> Status {
    const std::uint64_t delta = KV_TRY(cursor.varint());
    if (first) {
      position = delta;
    } else {
      const auto sum = checked_add(position, delta);
      if (!sum) return fail(cursor.refusal("cell chunk accumulates past one rotation"));
      position = *sum;
    }
    const std::uint64_t flags = KV_TRY(cursor.varint());
    // Flags keep the bit in flags % 2 and the kind in flags / 2, so 5 is bit 1 of kind value 2.
    // Flags of 6 and up are refused, with the message stating flags / 2.
    if (flags >= 6) {
      return fail(cursor.refusal(
          format_text("cell chunk states the evidence {}, which this version has no reading of", flags / 2)));
    }
    Cell cell{position, 0, static_cast<std::uint8_t>(flags % 2), static_cast<CellKind>(flags / 2)};
    if (cell.kind == CellKind::Seeded) cell.evidence = KV_TRY(cursor.varint());
    put(into, cell);
    return {};
  };
  return decode_layer_chunk_fast(profile_id, bytes, kCellChunk, out, fast, checked);
}

Result<std::vector<Cell>> BitstreamLayer::read_cell_chunk(const Location& location, std::uint64_t chunk) const {
  const std::vector<std::uint8_t> bytes =
      KV_TRY(read_backing(LocationSectionKey{location, static_cast<std::uint8_t>(LayerSection::Records), chunk}));
  std::vector<Cell> cells;
  // Decodes one whole Records section of the location, chosen by chunk index, keeping every cell
  // in stored order.
  KV_CHECK(decode_cell_chunk(profile_id(), bytes, cells, [](std::vector<Cell>& out, const Cell& c) { out.push_back(c); }));
  return cells;
}

namespace {

// The bits of one cell chunk appended to `bits` without a check on the way; false (with `bits`
// and `resolved` as they were) at anything decode_cell_chunk would look at twice.
bool append_chunk_bits_fast(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& bits,
                            std::uint64_t& resolved) {
  // kinds counts this chunk's cells whose flags are 2 or more. It reaches resolved only when the
  // whole chunk succeeds, so the checked retry of a declined chunk does not count it twice.
  std::uint64_t position = 0, kinds = 0;
  const bool taken = append_chunk_fast(
      bytes, bits, [&](const std::uint8_t*& at, const std::uint8_t* end, std::uint8_t& bit, bool first) {
        std::uint64_t delta = 0;
        // For a cell after the first, the overflow check adds the delta in place. The first cell's
        // delta becomes its position only once every check has passed.
        if (!take_short_leb128(at, end, delta) || (!first && __builtin_add_overflow(position, delta, &position)) ||
            at == end || *at >= 6) {
          return false;
        }
        if (first) position = delta;
        const std::uint8_t flags = *at++;
        std::uint64_t evidence = 0;
        // Flags 4 and 5 carry evidence, which is read only to step past it, since only bits are
        // kept.
        if (flags >= 4 && !take_short_leb128(at, end, evidence)) return false;
        bit = flags & 1;
        kinds += flags >= 2;
        return true;
      });
  if (taken) resolved += kinds;
  return taken;
}

}  // namespace

Status BitstreamLayer::append_location_bits(const CellLocationSummary& location, std::vector<std::uint8_t>& bits,
                                            std::uint64_t& resolved) const {
  const SectionRun run =
      access_.read_run(location.location, static_cast<std::uint8_t>(LayerSection::Records), location.cell_chunks);
  // The loop covers the sections the run delivered, as many as run.ends holds. A refusal the run
  // met is returned only after those sections are decoded.
  for (std::size_t chunk = 0; chunk < run.ends.size(); ++chunk) {
    // Each chunk is tried with the fast pass first, and only a chunk it declines is decoded again,
    // with checks, from the same bytes.
    if (append_chunk_bits_fast(run.section(chunk), bits, resolved)) continue;
    KV_CHECK(decode_cell_chunk(profile_id(), run.section(chunk), bits, [&](std::vector<std::uint8_t>& out, const Cell& c) {
      out.push_back(c.bit);
      resolved += c.kind != CellKind::Recorded;
    }));
  }
  // Bits already appended, and the resolved count already added, stay in the caller's variables
  // when a refusal returns here or from a chunk's checked decoding.
  if (run.refused) return fail(*run.refused);
  return {};
}

}  // namespace kolvatine
