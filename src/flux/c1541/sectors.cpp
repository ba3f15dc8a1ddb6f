/*
 * Builds the 1541 sector layer one location at a time and serves reads by track and sector. The
 * builder runs recognition on each location and sends every readable claim's payload to a sink. It
 * also keeps a slot list with one entry per claim. Finish runs the checks over the whole
 * recording, turns the slots into a payload store and sorts the declared losses. A read scans
 * every claim for the asked address and answers only when all readable claims hold the same bytes.
 */
#include "flux/c1541/sectors.hpp"

#include "common/format_text.hpp"
#include "flux/c1541/density_map.hpp"
#include "flux/c1541/group_code.hpp"

namespace kolvatine {

namespace {

// Every read refusal carries the family's profile id and a rule name, so the outcomes of
// c1541_read_sector can be told apart.
Error read_refusal(ErrorCategory category, const char* rule, std::string reason) {
  return invalid_image_error_owned(category, C1541_PROFILE_ID, std::move(reason)).with_rule(rule);
}

}  // namespace

namespace {

class MemoryPayloads final : public C1541PayloadStore {
 public:
  MemoryPayloads(std::vector<std::optional<std::uint32_t>> slots, std::vector<C1541Payload> payloads)
      : slots_(std::move(slots)), payloads_(std::move(payloads)) {}

  Result<std::vector<std::uint8_t>> payload(std::size_t claim) const override {
    // An index past the slot list, or a claim without a slot (an unreadable one), is reported as
    // the layer contradicting itself, not as a fact about the disk.
    if (claim >= slots_.size() || !slots_[claim]) return fail(c1541_missing_payload());
    const C1541Payload& bytes = payloads_[*slots_[claim]];
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // Resident bytes are the number of held payloads times C1541_PAYLOAD_BYTES; nothing is kept
  // outside memory.
  std::uint64_t resident_bytes() const override { return payloads_.size() * std::uint64_t{C1541_PAYLOAD_BYTES}; }
  std::uint64_t backing_bytes() const override { return 0; }

 private:
  std::vector<std::optional<std::uint32_t>> slots_;
  std::vector<C1541Payload> payloads_;
};

}  // namespace

Error c1541_missing_payload() {
  return invalid_image_error(ErrorCategory::InvalidImage, C1541_PROFILE_ID,
                             "a readable claim holds no payload, which is this layer contradicting itself rather than "
                             "a fact about the recording");
}

// The slot is not stored, because position in payloads_ alone ties a payload to its claim. This
// depends on the builder appending in claim order.
Status C1541MemoryPayloadSink::append(const C1541PayloadSlot&, const C1541Payload& payload) {
  payloads_.push_back(payload);
  return {};
}

Result<std::unique_ptr<C1541PayloadStore>> C1541MemoryPayloadSink::finish(
    std::vector<std::optional<C1541PayloadSlot>> slots, std::uint64_t) {
  // Payloads were appended in claim order, so the n-th slot held is the n-th payload.
  std::vector<std::optional<std::uint32_t>> indexes;
  // Each held slot takes the next payload index. For example, slots {A, none, B} give indexes {0,
  // none, 1}, so claim 2 reads payloads_[1].
  std::uint32_t next = 0;
  for (const std::optional<C1541PayloadSlot>& slot : slots)
    indexes.push_back(slot ? std::optional<std::uint32_t>(next++) : std::nullopt);
  return std::make_unique<MemoryPayloads>(std::move(indexes), std::move(payloads_));
}

std::string c1541_claim_place(const SectorClaim& claim) {
  return c1541_place_text(claim.half_track_numerator, claim.half_track_denominator);
}

Result<std::vector<std::uint8_t>> c1541_read_sector(std::span<const SectorClaim> claims, const C1541PayloadStore& payloads,
                                                    std::uint8_t track, std::uint8_t sector) {
  std::vector<std::size_t> readable;
  std::vector<std::size_t> unreadable;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].track != track || claims[i].sector != sector) continue;
    (claims[i].readable ? readable : unreadable).push_back(i);
  }
  // Readable claims take precedence: any readable claim answers even when other claims of the same
  // address are unreadable.
  if (!readable.empty()) {
    std::vector<std::uint8_t> first = KV_TRY(payloads.payload(readable[0]));
    // Each further readable payload is compared with the first. The first mismatch refuses the
    // read and names the places of all readable claims, for example "half-track 36, half-track
    // 71/2".
    for (std::size_t k = 1; k < readable.size(); ++k) {
      const std::vector<std::uint8_t> other = KV_TRY(payloads.payload(readable[k]));
      if (other == first) continue;
      std::string places;
      for (std::size_t i : readable) {
        if (!places.empty()) places += ", ";
        places += c1541_claim_place(claims[i]);
      }
      return fail(read_refusal(ErrorCategory::Unavailable, "address-disagrees",
                               format_text("track {} sector {} is recorded readably at {} and they do not hold the same "
                                           "bytes; which one the disk means is not something this evidence answers",
                                           track, sector, places)));
    }
    return first;
  }
  // Only unreadable claims state this address. The refusal counts them and quotes the first one's
  // refusal text, or an empty text if it has none.
  if (!unreadable.empty())
    return fail(read_refusal(ErrorCategory::Unavailable, "address-not-readable",
                             format_text("the recording states track {} sector {} at {} place(s) and no claim of it "
                                         "reads: {}",
                                         track, sector, unreadable.size(), claims[unreadable[0]].refusal.value_or(""))));
  return fail(read_refusal(ErrorCategory::NotFound, "no-such-address",
                           format_text("no record of this recording states track {} sector {}; the family declares {}",
                                       track, sector, c1541_track_declaration(track))));
}

C1541SectorsBuilder::C1541SectorsBuilder(std::span<const std::string> bytestream_evidence,
                                         std::unique_ptr<C1541PayloadSink> sink)
    : sink_(std::move(sink)) {
  report_.evidence = c1541_sector_evidence(bytestream_evidence);
}

Status C1541SectorsBuilder::add_location(const HalfTrackPlace& place, std::optional<std::uint32_t> records_declared,
                                         std::span<const ByteRecord> records,
                                         std::span<const FramingFact> facts) {
  RecognizedLocation location = c1541_recognize_location(place, records_declared, records, facts, report_.declared_loss);
  // The ordinal counts readable claims only, which matches RecognizedLocation::payloads, where the
  // i-th readable claim's payload sits at index i.
  std::uint64_t ordinal = 0;
  for (SectorClaim& claim : location.claims) {
    if (claim.readable) {
      const C1541PayloadSlot slot{place, ordinal};
      // If the append fails, the method returns before this claim's slot is recorded, while claims
      // moved earlier stay in the report.
      KV_CHECK(sink_->append(slot, location.payloads[ordinal]));
      slots_.emplace_back(slot);
      ++ordinal;
    } else {
      // An unreadable claim still takes an empty slot, which keeps slots_ aligned one to one with
      // report_.claims.
      slots_.emplace_back();
    }
    report_.claims.push_back(std::move(claim));
  }
  report_.locations.push_back(std::move(location.summary));
  return {};
}

Result<std::shared_ptr<C1541Sectors>> C1541SectorsBuilder::finish(std::uint64_t cache_bytes) && {
  report_.contested = KV_TRY(c1541_finish_recognition(report_.claims, report_.declared_loss));
  std::unique_ptr<C1541PayloadStore> store = KV_TRY(sink_->finish(std::move(slots_), cache_bytes));
  report_.declared_loss = sort_declared_loss(std::move(report_.declared_loss));
  return std::make_shared<C1541Sectors>(std::move(report_), std::move(store));
}

}  // namespace kolvatine
