// The 1541 sector layer: the claims recognition stated, the payload of every readable claim, and
// reads by the address the recording states. A read answers only where the recording is
// unambiguous (one readable claim, or several holding the same bytes); every other outcome is
// refused with the rule that stands in the way. The layer is the CBM DOS catalog's sector source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filesystem/sector_source.hpp"
#include "flux/c1541/presentation.hpp"
#include "flux/c1541/sector_claim.hpp"
#include "flux/c1541/sector_recognition.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Where the payloads of readable claims are kept.
class C1541PayloadStore {
 public:
  virtual ~C1541PayloadStore() = default;
  // The payload of claim `claim` (an index into the layer's claims).
  virtual Result<std::vector<std::uint8_t>> payload(std::size_t claim) const = 0;
  virtual std::uint64_t resident_bytes() const = 0;
  virtual std::uint64_t backing_bytes() const = 0;
};

// Where a readable claim's payload is stored: the claim's location and its ordinal among the
// location's readable claims.
struct C1541PayloadSlot {
  HalfTrackPlace place;
  std::uint64_t ordinal = 0;
};

// Takes the payloads of readable claims as recognition meets them (locations in ascending
// order, ordinals ascending), then answers the store that serves them.
class C1541PayloadSink {
 public:
  virtual ~C1541PayloadSink() = default;
  virtual Status append(const C1541PayloadSlot& slot, const C1541Payload& payload) = 0;
  // `slots` holds one entry per claim, in claim order: its payload's slot, or none.
  virtual Result<std::unique_ptr<C1541PayloadStore>> finish(std::vector<std::optional<C1541PayloadSlot>> slots,
                                                            std::uint64_t cache_bytes) = 0;
};

// Payloads held in memory.
class C1541MemoryPayloadSink final : public C1541PayloadSink {
 public:
  Status append(const C1541PayloadSlot& slot, const C1541Payload& payload) override;
  Result<std::unique_ptr<C1541PayloadStore>> finish(std::vector<std::optional<C1541PayloadSlot>> slots,
                                                    std::uint64_t cache_bytes) override;

 private:
  std::vector<C1541Payload> payloads_;
};

// A readable claim without a payload slot: the layer contradicting itself.
Error c1541_missing_payload();

// "half-track 36" or "half-track 71/2", naming where a claim was read.
std::string c1541_claim_place(const SectorClaim& claim);

// Reads by address over the claims in recognition order.
Result<std::vector<std::uint8_t>> c1541_read_sector(std::span<const SectorClaim> claims, const C1541PayloadStore& payloads,
                                                    std::uint8_t track, std::uint8_t sector);

struct C1541Sectors final : public SectorSource {
 public:
  C1541Sectors(SectorReport report, std::unique_ptr<C1541PayloadStore> payloads)
      : report_(std::move(report)), payloads_(std::move(payloads)) {}

  Result<std::vector<std::uint8_t>> read_sector(std::uint8_t track, std::uint8_t sector) const override {
    return c1541_read_sector(report_.claims, *payloads_, track, sector);
  }

  const SectorReport& inspect() const { return report_; }
  std::size_t claim_count() const { return report_.claims.size(); }
  std::size_t location_count() const { return report_.locations.size(); }
  std::uint64_t backing_bytes() const { return payloads_->backing_bytes(); }
  std::uint64_t resident_bytes() const { return payloads_->resident_bytes(); }

 private:
  SectorReport report_;
  std::unique_ptr<C1541PayloadStore> payloads_;
};

// Recognition over locations handed in `Location` order, the payloads going to `sink`.
class C1541SectorsBuilder {
 public:
  C1541SectorsBuilder(std::span<const std::string> bytestream_evidence, std::unique_ptr<C1541PayloadSink> sink);
  Status add_location(const HalfTrackPlace& place, std::optional<std::uint32_t> records_declared,
                      std::span<const ByteRecord> records, std::span<const FramingFact> facts);
  Result<std::shared_ptr<C1541Sectors>> finish(std::uint64_t cache_bytes) &&;

 private:
  SectorReport report_;
  std::unique_ptr<C1541PayloadSink> sink_;
  std::vector<std::optional<C1541PayloadSlot>> slots_;
};

}  // namespace kolvatine
