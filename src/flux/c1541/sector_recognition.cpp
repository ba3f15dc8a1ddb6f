/*
 * Reads one location's framed bytes as CBM DOS sector records, then tallies the claims of every
 * location. Records are cut into runs at each gap in position and at each landmark end. A run
 * opening with the header opener becomes a pending header. The next run opening with the data
 * opener pairs with it only when its landmark begins within the drive's reach of the header. A
 * data block that opens the location is held back and offered to the location's last header,
 * measured round the circle. Each header yields one claim judged by the first rule it breaks, and
 * readable claims also yield their payload.
 */
#include "flux/c1541/sector_recognition.hpp"

#include <algorithm>
#include <cstring>

#include "common/format_text.hpp"
#include "flux/c1541/density_map.hpp"
#include "flux/c1541/drive_reach.hpp"
#include "flux/c1541/group_code.hpp"

namespace kolvatine {

namespace {

constexpr const char* kGrammarDeclaration =
    "declared from the published CBM DOS recording conventions: a sector is written as an eight-byte header block "
    "opening 0x08, holding the sector, the track and the two disk-identity bytes with their checksum, and then \u2014 "
    "after a gap and a second sync \u2014 a 260-byte data block opening 0x07, holding 256 payload bytes and their "
    "checksum";

// These names serve both as claim rules and as loss-account keys in c1541_finish_recognition,
// which tallies claims by comparing their rule text against them.
constexpr const char* kBlockFailedChecksum = "block-failed-checksum";
constexpr const char* kBlockUnresolved = "block-unresolved";
constexpr const char* kBlockTruncated = "block-truncated";
constexpr const char* kRecordUnpaired = "record-unpaired";
constexpr const char* kAddressOffTrack = "address-off-track";

// The shape of one block of the grammar.
struct BlockShape {
  std::uint32_t length;
  std::uint32_t checksum_at;
  std::uint32_t checked_from;  // checked bytes [checked_from, checked_to)
  std::uint32_t checked_to;
};
// Header: the stated checksum is byte 1, and the exclusive-or covers bytes 2 to 5, which emit
// reads as sector, track and both identity bytes. Data: the checksum is byte 257, over bytes 1 to
// 256, the payload. Byte 0 of each block is its opener.
constexpr BlockShape kHeader = {C1541_HEADER_BLOCK_BYTES, 1, 2, 6};
constexpr BlockShape kData = {C1541_DATA_BLOCK_BYTES, 257, 1, 257};

// A stretch of consecutive framed bytes: records[first, first + count), and where the landmark
// ahead of it begins (its first byte's position where no landmark ends there).
struct Run {
  std::size_t first = 0;
  std::size_t count = 0;
  // The start of the landmark ahead of the run; pairing measures a data block's distance from its
  // header by this value.
  std::uint64_t sync = 0;
};

// One run read as a block; its kept bytes stay in the location's records.
struct Block {
  std::size_t first = 0;
  std::uint64_t at = 0;
  std::uint64_t sync = 0;
  // Bytes of the shape the run actually supplies; a run longer than the shape contributes only its
  // first length bytes.
  std::uint32_t present = 0;
  bool truncated = false;
  // Counts both the bytes the run is short of and the present bytes the codec left unresolved.
  std::uint64_t unresolved = 0;
  std::uint8_t stated = 0;
  std::uint8_t computed = 0;
};

bool resolved(const ByteRecord& record) { return record.outcome == ByteOutcome::Byte; }

Block evaluate(std::span<const ByteRecord> records, const Run& run, const BlockShape& shape) {
  Block block;
  block.first = run.first;
  block.at = records[run.first].position;
  block.sync = run.sync;
  block.present = static_cast<std::uint32_t>(std::min<std::size_t>(shape.length, run.count));
  // Example: a run three bytes short of its shape sets truncated and starts unresolved at 3. Those
  // missing bytes add nothing to computed, and stated stays 0 if the checksum byte is among them.
  block.truncated = run.count < shape.length;
  block.unresolved = shape.length - block.present;
  for (std::uint32_t i = 0; i < block.present; ++i) {
    const ByteRecord& record = records[run.first + i];
    if (!resolved(record)) {
      ++block.unresolved;
      continue;
    }
    // An unresolved byte never feeds stated or computed, so an unresolved checksum byte leaves
    // stated at 0.
    if (i == shape.checksum_at) block.stated = record.value;
    if (i >= shape.checked_from && i < shape.checked_to) block.computed ^= record.value;
  }
  return block;
}

// Byte i of a block: its value when present and resolved, else 0.
std::uint8_t byte_of(std::span<const ByteRecord> records, const Block& block, std::uint32_t i) {
  // Absent and unresolved bytes read as 0, so a truncated or damaged header still gives its claim
  // an address; the verdict says whether that address reads.
  if (i >= block.present) return 0;
  const ByteRecord& record = records[block.first + i];
  return resolved(record) ? record.value : 0;
}

struct Verdict {
  const char* rule = nullptr;
  std::string refusal;
};

// Checks the header first and then the data, and the first rule broken is the verdict; a null rule
// means readable. Truncation is tested before unresolved because evaluate also counts missing
// bytes as unresolved. The stated track is checked against the place only after the header's
// checksum holds.
Verdict judge(const HalfTrackPlace& place, std::span<const ByteRecord> records, const Block& header,
             const std::optional<Block>& data) {
  if (header.truncated)
    return {kBlockTruncated, format_text("framing ends before the {}-byte header block does", C1541_HEADER_BLOCK_BYTES)};
  if (header.unresolved)
    return {kBlockUnresolved,
            format_text("{} byte(s) of the header hold a pattern the family's table does not assign", header.unresolved)};
  if (header.stated != header.computed)
    return {kBlockFailedChecksum, format_text("the header states the checksum {:#04x} and its own bytes compute {:#04x}",
                                              header.stated, header.computed)};
  if (const std::uint8_t track = byte_of(records, header, 3);
      !c1541_read_near_track(place.numerator, place.denominator, track))
    return {kAddressOffTrack,
            format_text("the header states track {} and was read at {}, more than half a track from it; a drive "
                        "stepped to track {} does not read what is recorded there",
                        track, c1541_place_text(place.numerator, place.denominator), track)};
  // Only a header that passes every header check gets here, so a header with an earlier fault is
  // never reported as unpaired.
  if (!data) return {kRecordUnpaired, "the recording follows this header with no data block"};
  if (data->truncated)
    return {kBlockTruncated, format_text("framing ends before the {}-byte data block does", C1541_DATA_BLOCK_BYTES)};
  if (data->unresolved)
    return {kBlockUnresolved, format_text("{} byte(s) of the data block hold a pattern the family's table does not "
                                          "assign",
                                          data->unresolved)};
  if (data->stated != data->computed)
    return {kBlockFailedChecksum, format_text("the data block states the checksum {:#04x} and its own bytes compute "
                                              "{:#04x}",
                                              data->stated, data->computed)};
  return {};
}

// A landmark as (its end, its start), so the run framed after it finds where it began.
using LandmarkSpan = std::pair<std::uint64_t, std::uint64_t>;

// Sorted by end so cut_runs can binary-search for a landmark ending exactly at a record's
// position.
std::vector<LandmarkSpan> landmark_spans(std::span<const FramingFact> facts) {
  std::vector<LandmarkSpan> spans;
  for (const FramingFact& fact : facts)
    if (fact.kind == FramingKind::Landmark) spans.emplace_back(fact.at + fact.length, fact.at);
  std::sort(spans.begin(), spans.end());
  return spans;
}

// A record continues the current run only when it sits exactly one group after the previous record
// and no landmark ends at it. For example, records at p, p+G and p+2G form one run; if a landmark
// ends at p+2G, the third record instead opens a new run whose sync is that landmark's start.
std::vector<Run> cut_runs(std::span<const ByteRecord> records, std::span<const LandmarkSpan> landmarks) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t position = records[i].position;
    // Pairing the position with 0 makes lower_bound land on the first landmark whose end is at or
    // past the position, whatever its start.
    const auto landmark = std::lower_bound(landmarks.begin(), landmarks.end(), LandmarkSpan{position, 0});
    const bool after_landmark = landmark != landmarks.end() && landmark->first == position;
    const bool joins = i > 0 && position == records[i - 1].position + C1541_GCR_GROUP_BITS && !after_landmark;
    if (joins) {
      ++runs.back().count;
    } else {
      // With no landmark ending here, the run's own first position is used as its sync.
      runs.push_back(Run{i, 1, after_landmark ? landmark->second : position});
    }
  }
  return runs;
}

// How many bits the location's circle holds, as its framing counted them: the framed stretch
// after the last landmark runs on through the seam to the first landmark, one circle on, and
// nothing framed or stated reaches past that. None without a landmark, when no circle was framed.
std::optional<std::uint64_t> framed_circle_bits(std::span<const ByteRecord> records,
                                                std::span<const FramingFact> facts) {
  std::optional<std::uint64_t> first_landmark;
  std::uint64_t end = 0;
  for (const FramingFact& fact : facts) {
    end = std::max(end, fact.at + fact.length);
    if (fact.kind == FramingKind::Landmark) first_landmark = std::min(first_landmark.value_or(fact.at), fact.at);
  }
  // The last record's group end counts when framing covers the circle's end exactly and no
  // unframed fact extends past it.
  if (!records.empty()) end = std::max(end, records.back().position + C1541_GCR_GROUP_BITS);
  // Example: with the first landmark at 40 and the last span ending at 40 + n, the result is n;
  // with no landmark there is no circle to measure.
  if (!first_landmark || end <= *first_landmark) return std::nullopt;
  return end - *first_landmark;
}

// Whether a data block whose landmark begins at `sync` lies within the header's reach.
bool reaches(const Block& header, std::uint64_t sync) {
  // The first test keeps the unsigned subtraction from wrapping when the data landmark lies before
  // the header's first byte.
  return sync >= header.at && c1541_data_within_reach(sync - header.at);
}

}  // namespace

std::string c1541_place_text(std::uint64_t numerator, std::uint64_t denominator) {
  // A whole position prints without its denominator.
  if (denominator == 1) return format_text("half-track {}", numerator);
  return format_text("half-track {}/{}", numerator, denominator);
}

// The bytestream's own family and the profile addressing it are checked separately, each with its
// own refusal.
Status c1541_check_bytestream_family(std::string_view profile_id, std::string_view stated_profile_id) {
  if (profile_id != C1541_PROFILE_ID)
    return fail(invalid_image_error_owned(
        ErrorCategory::InvalidImage, C1541_PROFILE_ID,
        format_text("the bytestream was resolved for the family '{}' and these are the                  '{}' record "
                    "grammar's sectors; a recording states its records in the                  terms its own family "
                    "declares",
                    profile_id, C1541_PROFILE_ID)));
  if (stated_profile_id != C1541_PROFILE_ID)
    return fail(invalid_image_error_owned(
        ErrorCategory::InvalidImage, C1541_PROFILE_ID,
        format_text("the bytestream is addressed by the profile '{}' and this grammar is declared by '{}'; a "
                    "recording is read by the family it is",
                    stated_profile_id, C1541_PROFILE_ID)));
  return {};
}

std::vector<std::string> c1541_sector_evidence(std::span<const std::string> bytestream_evidence) {
  std::vector<std::string> lines = {
      format_text("{}: {}", C1541_GRAMMAR_NAME, kGrammarDeclaration),
      format_text("a header block opens {:#04x} and a data block {:#04x}; a framed byte that opens neither opens "
                  "nothing",
                  C1541_HEADER_OPENER, C1541_DATA_OPENER),
      format_text("each block's checksum is {}, over the bytes the family declares: the header's {}..{} and the data "
                  "block's {}..{}",
                  "the exclusive-or of every checked byte", kHeader.checked_from, kHeader.checked_to,
                  kData.checked_from, kData.checked_to),
      format_text("a record's data block is the block the recording carries next after its header, the family "
                  "writing one framing landmark ahead of each, and only when that landmark begins within {} bits ({} "
                  "framed bytes) of the header's first byte, going on round the circle from a location's last "
                  "header: that is the reach a drive gives it, and a lost sector never fits inside it, so a header "
                  "whose next block lies beyond it holds no data",
                  C1541_DATA_REACH_BITS, C1541_DATA_REACH_BITS / C1541_GCR_GROUP_BITS),
      "a block stating a checksum its own bytes do not compute is kept as a claim, stated unreadable, and counted",
      "a header block no data block follows is kept as a claim, stated as holding no data, and counted",
      "a header read more than half a track from the track it states is kept as a claim, stated unreadable, and "
      "counted: a drive stepped to that track does not read it there",
      "this is where the bytestream's silence ends: the layer below assigns no byte to a header or a sector, and "
      "this one states which bytes it read as both, under the family's declared grammar and nothing else",
  };
  // The grammar's lines come first, then every bytestream line, each marked as lying beneath.
  for (const std::string& line : bytestream_evidence) lines.push_back(format_text("the bytestream beneath it: {}", line));
  return lines;
}

RecognizedLocation c1541_recognize_location(const HalfTrackPlace& place, std::optional<std::uint32_t> records_declared,
                                            std::span<const ByteRecord> records,
                                            std::span<const FramingFact> facts, LossAccount& account) {
  RecognizedLocation out;
  SectorLocation& summary = out.summary;
  summary.half_track_numerator = place.numerator;
  summary.half_track_denominator = place.denominator;
  summary.surface = place.side;
  summary.records_declared = records_declared;

  // Sums the present bytes of every emitted block, for the byte-outside-a-record loss below.
  std::uint64_t covered = 0;
  auto emit = [&](const Block& header, const std::optional<Block>& data) {
    SectorClaim claim;
    claim.half_track_numerator = place.numerator;
    claim.half_track_denominator = place.denominator;
    claim.surface = place.side;
    claim.at_bit = header.at;
    // Header bytes 2 to 5 are taken as sector, track, low and high identity bytes, all inside the
    // checksummed range.
    claim.sector = byte_of(records, header, 2);
    claim.track = byte_of(records, header, 3);
    claim.id_low = byte_of(records, header, 4);
    claim.id_high = byte_of(records, header, 5);
    claim.header_checksum_stated = header.stated;
    claim.header_checksum_computed = header.computed;
    claim.unresolved_bytes = header.unresolved;
    covered += header.present;
    if (data) {
      claim.has_data = true;
      claim.data_at_bit = data->at;
      claim.data_checksum_stated = data->stated;
      claim.data_checksum_computed = data->computed;
      claim.unresolved_bytes += data->unresolved;
      covered += data->present;
    }
    // Whether the stated address falls inside the density map is recorded whether or not the claim
    // reads.
    claim.within_declaration = c1541_within_declaration(claim.track, claim.sector);
    Verdict verdict = judge(place, records, header, data);
    claim.readable = verdict.rule == nullptr;
    ++summary.headers;
    // Counts headers paired with a data block, readable or not.
    if (data) ++summary.records;
    if (claim.readable) {
      ++summary.readable;
      C1541Payload& payload = out.payloads.emplace_back();
      // A readable verdict implies a data block that is whole and fully resolved, so data is set
      // and every byte after its opener is a present, resolved record.
      for (std::uint32_t i = 0; i < C1541_PAYLOAD_BYTES; ++i) payload[i] = records[data->first + 1 + i].value;
    } else {
      claim.rule = verdict.rule;
      claim.refusal = std::move(verdict.refusal);
      // Only checksum failures are tallied per location; the other rules are tallied in
      // c1541_finish_recognition.
      if (std::string_view(claim.rule) == kBlockFailedChecksum) ++summary.failed_checksum;
    }
    out.claims.push_back(std::move(claim));
  };

  // pending is the last header not yet emitted. leading is a data block met before any claim,
  // which may belong to the header that closes the circle.
  std::optional<Block> pending;
  std::optional<Block> leading;
  const std::vector<LandmarkSpan> landmarks = landmark_spans(facts);
  for (const Run& run : cut_runs(records, landmarks)) {
    const ByteRecord& opener = records[run.first];
    // A run opening with an unresolved byte, or with any value other than the two openers, holds
    // no record.
    if (!resolved(opener) || (opener.value != C1541_DATA_OPENER && opener.value != C1541_HEADER_OPENER)) {
      ++summary.runs_without_a_record;
    } else if (opener.value == C1541_DATA_OPENER) {
      const Block data = evaluate(records, run, kData);
      // A data block beyond the header's reach is another sector's: the header holds no data,
      // and the block is one no header of this location claims.
      if (pending && !reaches(*pending, data.sync)) {
        emit(*pending, std::nullopt);
        pending.reset();
      }
      if (pending) {
        emit(*pending, data);
        pending.reset();
      } else if (!leading && out.claims.empty()) {
        leading = data;
      } else {
        ++summary.runs_without_a_record;
      }
    } else {
      // A second header arriving before any data block leaves the first one without data.
      if (pending) emit(*pending, std::nullopt);
      pending = evaluate(records, run, kHeader);
    }
  }
  // The data block that opens the location belongs to the header that closes it, when it lies
  // within the header's reach going on round the circle.
  if (pending && leading) {
    // Example: on a circle of 1000 framed bits, a last header at 950 and a leading landmark at 20
    // lie 20 + 1000 - 950 = 70 bits apart, and pair if 70 is within reach.
    const std::optional<std::uint64_t> circle = framed_circle_bits(records, facts);
    if (!circle || !reaches(*pending, leading->sync + *circle)) {
      emit(*pending, std::nullopt);
      pending.reset();
    }
  }
  if (pending) {
    // leading may be empty here, which emits the final header unpaired.
    emit(*pending, leading);
  } else if (leading) {
    // A leading block that no header took is counted like any other run without a record.
    ++summary.runs_without_a_record;
  }

  const std::uint64_t total = records.size();
  // Clamped at zero, so the subtraction cannot wrap.
  declare_loss(account, "byte-outside-a-record",
               "bytes the recording carries that no block of the family's grammar covers \u2014 the gaps and tails "
               "between records; the sector layer states the blocks and says nothing about what lies between them",
               total > covered ? total - covered : 0);
  if (summary.runs_without_a_record)
    declare_loss(account, "run-without-a-record",
                 "framed runs opening with a byte that opens neither of the family's blocks, so no record was read "
                 "from them",
                 summary.runs_without_a_record);
  return out;
}

Result<std::vector<ContestedAddress>> c1541_finish_recognition(std::span<const SectorClaim> claims,
                                                               LossAccount& account) {
  // Having no claim at all is refused under its own rule rather than returned as an empty result.
  if (claims.empty())
    return fail(invalid_image_error_owned(ErrorCategory::InvalidImage, C1541_PROFILE_ID,
                                          "no run of this bytestream opens with a byte the family's record grammar "
                                          "names, so there is no sector layer to hold")
                    .with_rule("no-record-recognized"));
  std::uint64_t failed = 0, unresolved = 0, truncated = 0, unpaired = 0, off_track = 0, outside = 0;
  // One counter for each track and sector byte pair, indexed as track * 256 + sector; for example,
  // track 18 sector 1 is 4609.
  std::vector<std::uint32_t> readable(65536, 0);
  for (const SectorClaim& claim : claims) {
    // A readable claim has no rule, so it adds to none of the rule tallies.
    const std::string_view rule = claim.rule ? claim.rule : "";
    failed += rule == kBlockFailedChecksum;
    unresolved += rule == kBlockUnresolved;
    truncated += rule == kBlockTruncated;
    unpaired += rule == kRecordUnpaired;
    off_track += rule == kAddressOffTrack;
    // Outside-declaration is counted for every claim, readable or not, so it can overlap a rule
    // tally.
    outside += !claim.within_declaration;
    if (claim.readable) ++readable[std::size_t{claim.track} << 8 | claim.sector];
  }
  if (failed)
    declare_loss(account, kBlockFailedChecksum,
                 "records a block of which states a checksum its own bytes do not compute; recorded here, never "
                 "repaired, and never served as a sector",
                 failed);
  if (unresolved)
    declare_loss(account, kBlockUnresolved,
                 "records a block of which covers a group the codec left unresolved; a pattern the family's table does "
                 "not assign is not a byte, so the block is not read",
                 unresolved);
  if (truncated)
    declare_loss(account, kBlockTruncated, "records whose framing ends before the block the grammar declares does",
                 truncated);
  if (unpaired)
    declare_loss(account, kRecordUnpaired,
                 "header blocks the recording follows with no data block, so the address is stated and its contents "
                 "are not",
                 unpaired);
  if (off_track)
    declare_loss(account, kAddressOffTrack,
                 "records whose header was read more than half a track from the track it states; stated as recorded "
                 "and never served for that address, since a drive stepped to that track does not read them",
                 off_track);
  if (outside)
    declare_loss(account, "address-outside-declaration",
                 "records stating a track or sector the family's own density map does not cover; stated as recorded "
                 "and never corrected onto the grid",
                 outside);
  std::vector<ContestedAddress> contested;
  // Scanning the table in index order lists contested addresses by track, then by sector.
  for (std::size_t address = 0; address < readable.size(); ++address)
    if (readable[address] >= 2)
      contested.push_back(ContestedAddress{static_cast<std::uint8_t>(address >> 8),
                                           static_cast<std::uint8_t>(address & 0xFF), readable[address]});
  return contested;
}

}  // namespace kolvatine
