/*
 * Weighs what a disk-image open found into an Assurance, and turns that record into refusals.
 * assure_open reads sector 0 only for a raw-like image and passes it to the boot-record checker.
 * The result is a verified assurance over the whole presented size, a degraded read-only one
 * narrowed to the bytes held, or a refusal when the boot record's evidence conflicts.
 * readable_narrowing extracts the part reads consult, which check_readable_extent and
 * reach_refusal use to keep reads inside held bytes.
 */
#include "open/assurance.hpp"

#include <limits>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"

namespace kolvatine {

namespace {

// The message names `held` twice because the readable extent starts at byte 0, so the count of
// bytes held is also the first byte not held. A rule is attached only when the narrowing carries a
// condition.
Error readable_extent_refusal(const ReadableNarrowing& narrowing, std::string_view what) {
  return Error::io(ErrorCategory::Unavailable,
                   format_text("{}: the source holds {} bytes where {} were declared, so nothing from byte {} on is "
                               "available to read",
                               what, narrowing.held, narrowing.declared, narrowing.held),
                   narrowing.condition ? assurance_condition_rule(*narrowing.condition) : nullptr);
}

// A verified assurance leaves declared_bytes and condition unset, so its narrowing passes every
// read and degraded_write_refusal returns none for it; access is whatever the claim allowed.
Assurance verified(std::uint64_t size, std::vector<std::string> adapter_evidence, AccessMode access, ClaimKind claim) {
  Assurance a;
  a.observed_bytes = size;
  a.evidence = std::move(adapter_evidence);
  a.readable = {ReadableExtent{0, size}};
  a.access = access;
  a.outcome = AssuranceOutcome::Verified;
  a.claim = claim;
  return a;
}

// Only called with declared > size.
Assurance truncated(std::uint64_t size, const BootRecordDeclares& declares, std::vector<std::string> adapter_evidence,
                    ClaimKind claim) {
  // Because declared exceeds size, the shortfall subtraction cannot wrap: a 1,000,000-byte source
  // declaring 1,474,560 gives "the source holds 1000000 bytes, 474560 short" and a readable extent
  // of [0, 1000000). Four shortfall lines are always written and a fifth only below area_end,
  // hence the reserve of five.
  Assurance a;
  a.declared_bytes = declares.volume_bytes;
  a.observed_bytes = size;
  a.first_unavailable_byte = size;
  a.readable = {ReadableExtent{0, size}};
  // Whatever the claim allowed: a source short of its own declaration is never written.
  a.access = AccessMode::ReadOnly;
  a.outcome = AssuranceOutcome::Degraded;
  a.condition = AssuranceCondition::SourceTruncated;
  a.claim = claim;
  a.evidence.reserve(5 + adapter_evidence.size());
  a.evidence.push_back(declares.text);
  a.evidence.push_back(format_text("the source holds {} bytes, {} short", size, declares.volume_bytes - size));
  a.evidence.push_back(format_text("bytes 0..{} read; byte {} is the first the source does not hold", size, size));
  a.evidence.emplace_back(
      "write authority is withheld for this session's whole life; only a new open over a whole source establishes it "
      "again");
  if (size < declares.area_end) {
    a.evidence.push_back(format_text(
        "the interpretation's own leading structures end at byte {}, past what the source holds, so no entry is "
        "addressable",
        declares.area_end));
  }
  for (auto& line : adapter_evidence) a.evidence.push_back(std::move(line));
  return a;
}

}  // namespace

std::string_view claim_kind_spelling(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::LibraryOpened: return "library-opened";
    case ClaimKind::CallerOpened: return "caller-opened";
    case ClaimKind::Authored: return "authored";
  }
  return "library-opened";
}

std::string_view assurance_outcome_spelling(AssuranceOutcome outcome) {
  return outcome == AssuranceOutcome::Verified ? "verified" : "degraded";
}

std::string_view assurance_access_spelling(AccessMode access) {
  return access == AccessMode::ReadWrite ? "read-write" : "read-only";
}

// For a verified assurance declared becomes 0 and condition stays empty, which is what lets
// check_readable_extent pass every range.
ReadableNarrowing readable_narrowing(const Assurance& assurance) {
  return ReadableNarrowing{assurance.observed_bytes.value_or(0), assurance.declared_bytes.value_or(0),
                           assurance.condition};
}

Result<Assurance> assure_open(OpenEvidence evidence) {
  const std::uint64_t size = evidence.presented_size;
  // Under 512 bytes there is no whole sector 0 to weigh, and non-raw-like containers are not
  // weighed, so both count as verified without any read.
  if (size < 512 || !evidence.raw_like) {
    return verified(size, std::move(evidence.adapter_evidence), evidence.access, evidence.claim);
  }

  std::array<std::uint8_t, 512> sector{};
  // A failed read of sector 0 ends the open with that status.
  KV_CHECK(evidence.read_sector_zero(std::span<std::uint8_t, 512>(sector)));
  const std::optional<BootRecordTotals> check =
      evidence.check_boot_record(std::span<const std::uint8_t, 512>(sector));
  if (!check) return verified(size, std::move(evidence.adapter_evidence), evidence.access, evidence.claim);

  // A source exactly as long as its declaration is whole: 1,474,560 bytes declared against
  // 1,474,560 held is verified, while 1,474,559 held is truncated and degraded.
  if (const auto* declares = std::get_if<BootRecordDeclares>(&*check)) {
    if (declares->volume_bytes <= size) {
      return verified(size, std::move(evidence.adapter_evidence), evidence.access, evidence.claim);
    }
    return truncated(size, *declares, std::move(evidence.adapter_evidence), evidence.claim);
  }
  // A conflicting record that still fits the source is verified; past it no safe bound on the
  // readable part exists, so the open is refused with the evidence-conflict rule instead of
  // degraded.
  if (const auto* conflict = std::get_if<BootRecordConflict>(&*check)) {
    if (conflict->byte_length <= size) {
      return verified(size, std::move(evidence.adapter_evidence), evidence.access, evidence.claim);
    }
    Error e = invalid_image_error_owned(
        ErrorCategory::InvalidImage, "fat",
        format_text("{}; the source holds {} bytes against a declared {}, and no safe bound can be stated for the "
                    "difference, so this medium is refused rather than read in part",
                    conflict->text, size, conflict->byte_length));
    e.rule = assurance_condition_rule(AssuranceCondition::EvidenceConflict);
    return fail(std::move(e));
  }
  return verified(size, std::move(evidence.adapter_evidence), evidence.access, evidence.claim);
}

Status check_readable_extent(const ReadableNarrowing& narrowing, std::uint64_t offset, std::uint64_t length) {
  // Saturating on overflow refuses an offset near 2^64 rather than wrapping to a small end. With a
  // condition and 1,000,000 bytes held, offset 999,488 and length 512 end at 1,000,000 and pass;
  // length 513 is refused.
  const std::uint64_t end = checked_add(offset, length).value_or(std::numeric_limits<std::uint64_t>::max());
  if (!narrowing.condition || narrowing.held >= end) return {};
  return fail(readable_extent_refusal(
      narrowing, format_text("bytes {}..{} are outside this medium's readable extent", offset, end)));
}

Error reach_refusal(const ReadableNarrowing& narrowing, std::string_view what, std::uint64_t byte) {
  return readable_extent_refusal(narrowing,
                                 format_text("{} reaches byte {}, past this medium's readable extent", what, byte));
}

std::optional<Error> degraded_write_refusal(const Assurance& assurance, const std::optional<std::string>& path_text) {
  // Only a narrowed assurance carries a condition, so a verified open gets no refusal here.
  if (!assurance.condition) return std::nullopt;
  const std::string name = quoted_name(path_text);
  // Truncated assurances set both sizes and take the numeric wording; the generic wording covers a
  // condition recorded without both.
  const std::string shortfall =
      assurance.observed_bytes && assurance.declared_bytes
          ? format_text("the source holds {} bytes where {} were declared", *assurance.observed_bytes,
                        *assurance.declared_bytes)
          : std::string("the evidence beneath it falls short of its declaration");
  const char* rule = assurance_condition_rule(*assurance.condition);
  return Error::io(ErrorCategory::ReadOnly,
                   format_text("{} opened degraded ({}) and is read-only for this session's whole life: {}, so write "
                               "authority was never established",
                               name, rule, shortfall),
                   rule);
}

}  // namespace kolvatine
