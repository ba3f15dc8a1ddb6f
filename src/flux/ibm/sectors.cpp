/*
 * Recognizes IBM records in framed bytes and serves their payloads by address. add_location finds
 * the mark runs that open fields, pairs each id field with the data field right after it when
 * within the controller's reach, and appends a claim holding stated and computed checks plus its
 * payload. finish declares the losses, writes evidence and builds an address index where a sound
 * id answers before a damaged one, then moves the built layer out, so every add_location call must
 * come first. ibm_sector_payload looks addresses up in that index and serves only readable claims.
 */
#include "flux/ibm/sectors.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/checked.hpp"
#include "common/checksums.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

constexpr std::uint8_t kIdMark = 0xFE;
constexpr std::uint8_t kDataMark = 0xFB;
constexpr std::uint8_t kDeletedMark = 0xF8;
constexpr std::uint8_t kSyncByte = 0xA1;
constexpr std::string_view kFormat = "ibm";

// How far past an id field's last check byte a floppy controller still looks for the data
// mark's first sync byte, in bytes; beyond it the controller reports the record not found. A
// data mark further on belongs to a record whose id field the recording lost.
constexpr std::uint64_t kMfmDataReachBytes = 43;
constexpr std::uint64_t kFmDataReachBytes = 30;

std::uint32_t address_key(std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) {
  // Ordering these keys orders by cylinder, then head, then sector; e.g. cylinder 2, head 1,
  // sector 9 packs to 0x020109.
  return std::uint32_t{cylinder} << 16 | std::uint32_t{head} << 8 | sector;
}

// The check of a field: in MFM the three A1 sync bytes enter it before the mark as constants.
std::uint16_t field_check(bool mfm, std::uint8_t mark, std::span<const std::uint8_t> body) {
  // The CRC-16-CCITT starts at 0xFFFF; MFM folds in the three sync bytes first, then both
  // encodings fold in the mark and the field body.
  std::uint16_t crc = 0xFFFF;
  if (mfm) {
    const std::array<std::uint8_t, 3> sync{kSyncByte, kSyncByte, kSyncByte};
    crc = crc16_ccitt_update(crc, sync);
  }
  crc = crc16_ccitt_update(crc, std::span<const std::uint8_t>(&mark, 1));
  return crc16_ccitt_update(crc, body);
}

std::uint16_t stated_check(std::span<const std::uint8_t> two) {
  // The stated check is big-endian: the first byte is the high half.
  return static_cast<std::uint16_t>(two[0] << 8 | two[1]);
}

// The index of the first byte at each landmark's position (a landmark that framed no byte
// yields none), ascending and without repeats.
std::vector<std::uint64_t> mark_indices(std::span<const IbmFramedByte> bytes, std::span<const IbmFramingFact> facts) {
  std::vector<std::uint64_t> out;
  // Sorted bytes get a binary search per landmark; otherwise the map is filled walking backwards,
  // so for each position the earliest index is the one left.
  const bool ascending = std::is_sorted(bytes.begin(), bytes.end(),
                                        [](const IbmFramedByte& a, const IbmFramedByte& b) { return a.position < b.position; });
  std::unordered_map<std::uint64_t, std::uint64_t> first_at;
  if (!ascending) {
    for (std::uint64_t i = bytes.size(); i-- > 0;) first_at[bytes[i].position] = i;
  }
  for (const IbmFramingFact& fact : facts) {
    if (fact.kind != IbmFramingKind::Landmark) continue;
    if (ascending) {
      auto it = std::lower_bound(bytes.begin(), bytes.end(), fact.at,
                                 [](const IbmFramedByte& b, std::uint64_t at) { return b.position < at; });
      // A landmark at a position where no byte was framed contributes nothing.
      if (it != bytes.end() && it->position == fact.at) out.push_back(static_cast<std::uint64_t>(it - bytes.begin()));
    } else if (auto it = first_at.find(fact.at); it != first_at.end()) {
      out.push_back(it->second);
    }
  }
  // Landmark facts need not arrive in byte order, so indices are sorted and repeats dropped before
  // find_openers measures runs over them.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Opener {
  std::uint64_t index = 0;
  std::uint8_t value = 0;
  std::uint64_t first_mark = 0;  // index of the run's first mark byte (the opener itself in FM)
};

// A run of 2R+1 consecutive marks opens a field at the byte 3R past its first (for MFM the
// byte after three A1 marks, for FM the mark itself).
std::vector<Opener> find_openers(bool mfm, std::span<const IbmFramedByte> bytes, const std::vector<std::uint64_t>& marks) {
  // MFM needs three consecutive mark bytes, the A1 syncs, and opens at the byte after them; FM
  // opens at its single mark. E.g. MFM mark indices 10, 11 and 12 open a field at 13.
  const std::uint64_t need = mfm ? 3 : 1;
  const std::uint64_t skip = mfm ? 3 : 0;
  std::vector<Opener> out;
  for (std::size_t i = 0; i < marks.size();) {
    std::size_t run = 1;
    while (i + run < marks.size() && marks[i + run] == marks[i] + run) ++run;
    if (run >= need) {
      const std::uint64_t at = marks[i] + skip;
      // An opener past the framed bytes or on an unresolved byte is dropped.
      if (at < bytes.size() && bytes[at].resolved) out.push_back({at, bytes[at].value, marks[i]});
    }
    i += run;
  }
  return out;
}

// Whether the data opener's first mark begins within the controller's reach of the id field's
// last check byte, measured in cells along the location.
bool data_within_reach(bool mfm, std::span<const IbmFramedByte> bytes, std::uint64_t last_check,
                       const Opener& opener) {
  // The gap runs from the end of the id's last check byte to the data run's first mark, in cells,
  // and a sync at or before that end is in reach. E.g. MFM reach is 43 * 16 = 688 cells, so with
  // id_end at 1016 a sync at 1600, 584 past, is in reach.
  const std::uint64_t id_end = bytes[last_check].position + IBM_BYTE_CELLS;
  const std::uint64_t sync = bytes[opener.first_mark].position;
  const std::uint64_t reach = (mfm ? kMfmDataReachBytes : kFmDataReachBytes) * IBM_BYTE_CELLS;
  return sync <= id_end || sync - id_end <= reach;
}

}  // namespace

std::span<const std::uint8_t> IbmSectors::payload(std::size_t index) const {
  // payload_spans_ gets one entry per claim in claim order, so index is a claim index.
  const PayloadSpan& span = payload_spans_.at(index);
  return std::span<const std::uint8_t>(payload_bytes_).subspan(span.offset, span.length);
}

std::optional<std::size_t> IbmSectors::answering_claim_at(std::uint8_t cylinder, std::uint8_t head,
                                                          std::uint8_t sector) const {
  const std::uint32_t key = address_key(cylinder, head, sector);
  // After finish by_address_ is sorted by key with one entry per key, so an exact key match is the
  // answering claim.
  auto it = std::lower_bound(by_address_.begin(), by_address_.end(), key,
                             [](const auto& entry, std::uint32_t k) { return entry.first < k; });
  if (it == by_address_.end() || it->first != key) return std::nullopt;
  return it->second;
}

IbmSectorRecognizer::IbmSectorRecognizer(std::string_view profile_id, const IbmEncoding& encoding) {
  layer_.profile_id_ = profile_id;
  layer_.encoding_ = &encoding;
}

void IbmSectorRecognizer::add_location(const IbmLocationKey& key, std::span<const IbmFramedByte> bytes,
                                       std::span<const IbmFramingFact> facts) {
  const bool mfm = layer_.encoding_->mfm;
  const std::vector<Opener> openers = find_openers(mfm, bytes, mark_indices(bytes, facts));
  for (std::size_t o = 0; o < openers.size(); ++o) {
    // Only id openers start claims; a data opener is used only as the one directly after an id.
    if (openers[o].value != kIdMark) continue;
    const std::uint64_t id_at = openers[o].index;
    // C, H, R, N and two check bytes; if any is unresolved or past the end no claim is recorded
    // and nothing is counted.
    auto id = framed_bytes_at(bytes, id_at + 1, 6);
    if (!id) continue;
    IbmSectorClaim claim;
    claim.surface = key.side;
    // A location key with a denominator other than 1 records location 0.
    claim.location = key.denominator == 1 ? key.numerator : 0;
    claim.at_byte = id_at;
    claim.cylinder = (*id)[0];
    claim.head = (*id)[1];
    claim.sector = (*id)[2];
    claim.size_code = (*id)[3];
    claim.header_checksum_stated = stated_check(std::span<const std::uint8_t>(*id).subspan(4, 2));
    // The id check covers the mark and the four address bytes, not the two stated check bytes.
    claim.header_checksum_computed = field_check(mfm, kIdMark, std::span<const std::uint8_t>(*id).first(4));

    std::optional<std::vector<std::uint8_t>> data;
    // Only the very next opener can carry this id's data, and only if it is a data or deleted-data
    // mark within reach; every other case counts as unpaired.
    if (o + 1 < openers.size() && (openers[o + 1].value == kDataMark || openers[o + 1].value == kDeletedMark) &&
        data_within_reach(mfm, bytes, id_at + 6, openers[o + 1])) {
      const Opener& opener = openers[o + 1];
      // The field is read with its two check bytes, which are checked and then trimmed off by the
      // resize. A data field that runs past the framed bytes leaves the claim without data and is
      // not counted as unpaired.
      const std::size_t length = ibm_data_field_bytes(claim.size_code);
      data = framed_bytes_at(bytes, opener.index + 1, length + 2);
      if (data) {
        claim.has_data = true;
        claim.data_at_byte = opener.index;
        claim.data_deleted = opener.value == kDeletedMark;
        const std::span<const std::uint8_t> field(*data);
        claim.data_checksum_stated = stated_check(field.subspan(length, 2));
        claim.data_checksum_computed = field_check(mfm, opener.value, field.first(length));
        data->resize(length);
      }
    } else {
      ++unpaired_;
    }
    // Readable needs data and both checks agreeing; deleted data with agreeing checks is still
    // readable, and deleted_ counts it either way.
    claim.readable = claim.has_data && claim.header_checksum_stated == claim.header_checksum_computed &&
                     claim.data_checksum_stated == claim.data_checksum_computed;
    if (!claim.readable) ++unreadable_;
    if (claim.data_deleted) ++deleted_;

    // Every claim gets a span, zero-length without data, so payload_spans_ stays index-aligned
    // with claims_.
    IbmSectors::PayloadSpan span{layer_.payload_bytes_.size(), data ? data->size() : 0};
    if (data) layer_.payload_bytes_.insert(layer_.payload_bytes_.end(), data->begin(), data->end());
    layer_.payload_spans_.push_back(span);
    layer_.claims_.push_back(claim);
  }
}

IbmSectors IbmSectorRecognizer::finish() && {
  LossAccount loss;
  // Each loss is declared only when its count is nonzero.
  if (unreadable_ != 0) {
    declare_loss(loss, "unreadable-record",
                 "records the recording states whose own checks disagree with their bytes, kept with both numbers "
                 "because what is there is a fact",
                 unreadable_);
  }
  if (unpaired_ != 0) {
    declare_loss(loss, "unpaired-record",
                 "id fields the recording does not follow with a data field, which hold no data and say so", unpaired_);
  }
  if (deleted_ != 0) {
    declare_loss(loss, "deleted-data-mark",
                 "records whose data field was opened by a deleted-data mark, which is what the recording states and "
                 "not a judgement about whether they count",
                 deleted_);
  }
  layer_.loss_ = sort_declared_loss(std::move(loss));
  layer_.evidence_ = {
      format_text("{} record(s) recognized under {}, framed at the marks the layer below located rather than at bytes "
                  "that merely read like them",
                  layer_.claims_.size(), layer_.encoding_->name),
      "every claim carries the address the recording states for itself and both checks, stated beside computed; "
      "nothing is repaired and nothing is filled",
  };
  auto& index = layer_.by_address_;
  index.reserve(layer_.claims_.size());
  for (std::size_t i = 0; i < layer_.claims_.size(); ++i) {
    const IbmSectorClaim& c = layer_.claims_[i];
    index.emplace_back(address_key(c.cylinder, c.head, c.sector), i);
  }
  // An id field whose check fails may state any address at all, so it must not stand in front
  // of a record whose id check vouches for the same address: that record answers it, and a
  // damaged id answers only an address no sound id states (where it is refused, never served).
  const std::vector<IbmSectorClaim>& claims = layer_.claims_;
  // Ties on a key sort sound ids first, then earlier claims, and unique keeps the first of each
  // key; e.g. a damaged claim 3 and a sound claim 7 both stating 0/0/1 sort as 7, 3, so 7 answers.
  std::sort(index.begin(), index.end(), [&claims](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const bool sound_a = claims[a.second].id_check_agrees(), sound_b = claims[b.second].id_check_agrees();
    if (sound_a != sound_b) return sound_a;
    return a.second < b.second;
  });
  index.erase(std::unique(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              index.end());
  // finish is rvalue-qualified and moves the layer out, so the recognizer holds nothing usable
  // afterwards.
  return std::move(layer_);
}

Result<IbmSectorRecognizer> begin_ibm_recognition(std::string_view profile_id) {
  const IbmEncoding* encoding = ibm_encoding_of(profile_id);
  if (encoding == nullptr) {
    return fail(invalid_image_error(ErrorCategory::InvalidImage, profile_id,
                                    "this profile enrols the IBM record grammar and declares no FM or MFM encoding for "
                                    "it to read with"));
  }
  return IbmSectorRecognizer(profile_id, *encoding);
}

std::optional<std::vector<std::uint8_t>> framed_bytes_at(std::span<const IbmFramedByte> bytes, std::uint64_t offset,
                                                         std::uint64_t length) {
  std::vector<std::uint8_t> out;
  // A zero length returns an empty field without testing the offset, so it is never refused.
  if (length == 0) return out;
  if (!span_within(offset, length, bytes.size())) return std::nullopt;
  out.reserve(length);
  for (std::uint64_t i = offset; i < offset + length; ++i) {
    // One unresolved byte refuses the whole field rather than serving part of it.
    if (!bytes[i].resolved) return std::nullopt;
    out.push_back(bytes[i].value);
  }
  return out;
}

Result<std::span<const std::uint8_t>> ibm_sector_payload(const IbmSectors& sectors, std::uint8_t cylinder,
                                                         std::uint8_t head, std::uint8_t sector) {
  // An address no claim states is NotFound; a stated but unreadable claim is Unavailable, and its
  // message carries both checks, stated and computed.
  const std::optional<std::size_t> index = sectors.answering_claim_at(cylinder, head, sector);
  if (!index) {
    return fail(invalid_image_error_owned(
        ErrorCategory::NotFound, kFormat,
        format_text("no record of this recording states cylinder {}, head {}, sector {}", cylinder, head, sector)));
  }
  const IbmSectorClaim& claim = sectors.claims()[*index];
  if (!claim.readable) {
    return fail(invalid_image_error_owned(
        ErrorCategory::Unavailable, kFormat,
        format_text("cylinder {}, head {}, sector {} is stated and not readable: its id check is {:#06x} against "
                    "{:#06x} computed, and its data check {:#06x} against {:#06x}; nothing is repaired and nothing is "
                    "filled in",
                    cylinder, head, sector, claim.header_checksum_stated, claim.header_checksum_computed,
                    claim.data_checksum_stated, claim.data_checksum_computed)));
  }
  // The span views the sectors' payload storage; ibm_read_sector copies it into a vector for a
  // caller that wants its own bytes.
  return sectors.payload(*index);
}

Result<std::vector<std::uint8_t>> ibm_read_sector(const IbmSectors& sectors, std::uint8_t cylinder, std::uint8_t head,
                                                  std::uint8_t sector) {
  const std::span<const std::uint8_t> payload = KV_TRY(ibm_sector_payload(sectors, cylinder, head, sector));
  return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

IbmSectorReport inspect(const IbmSectors& sectors) {
  return {std::string(sectors.profile_id()), std::string(sectors.encoding().id), sectors.claims(),
          sectors.declared_loss(), sectors.evidence()};
}

}  // namespace kolvatine
