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

// Payloads held in memory, one slot per claim.
class C1541MemoryPayloads final : public C1541PayloadStore {
 public:
  // Appends the slot of the next claim: its payload, or none for an unreadable claim.
  void add(const C1541Payload* payload);
  Result<std::vector<std::uint8_t>> payload(std::size_t claim) const override;
  std::uint64_t resident_bytes() const override { return payloads_.size() * std::uint64_t{C1541_PAYLOAD_BYTES}; }
  std::uint64_t backing_bytes() const override { return 0; }

 private:
  std::vector<std::optional<std::uint32_t>> slots_;
  std::vector<C1541Payload> payloads_;
};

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

// Recognition over locations handed in `Location` order, keeping payloads in memory.
class C1541SectorsBuilder {
 public:
  explicit C1541SectorsBuilder(std::span<const std::string> bytestream_evidence);
  void add_location(const HalfTrackPlace& place, std::optional<std::uint32_t> records_declared,
                    std::span<const c1541::ByteRecord> records, std::span<const c1541::FramingFact> facts);
  Result<std::shared_ptr<C1541Sectors>> finish() &&;

 private:
  SectorReport report_;
  std::unique_ptr<C1541MemoryPayloads> payloads_ = std::make_unique<C1541MemoryPayloads>();
};

}  // namespace kolvatine
