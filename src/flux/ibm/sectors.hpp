// The records an IBM FM or MFM recording states, recognized at the marks the presentation
// located, with both checks of every field stated beside computed. Nothing is repaired: a
// record whose checks disagree is kept and reported, and not served.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ibm/encoding.hpp"
#include "flux/ibm/framing.hpp"

namespace kolvatine {

struct IbmSectorClaim {
  std::optional<std::uint64_t> surface;
  std::uint64_t location = 0;  // the whole track, or 0 for a location between tracks
  std::uint64_t at_byte = 0;   // index of the id field's mark byte among the location's bytes
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  std::uint8_t size_code = 0;
  std::uint16_t header_checksum_stated = 0;
  std::uint16_t header_checksum_computed = 0;
  bool has_data = false;
  std::uint64_t data_at_byte = 0;
  bool data_deleted = false;
  std::uint16_t data_checksum_stated = 0;
  std::uint16_t data_checksum_computed = 0;
  bool readable = false;
  // Whether the id field's own check vouches for the address it states.
  bool id_check_agrees() const { return header_checksum_stated == header_checksum_computed; }
  bool operator==(const IbmSectorClaim&) const = default;
};

// Where a location sits: its side and its step position as a fraction.
struct IbmLocationKey {
  std::optional<std::uint64_t> side;
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
};

// The sector layer: built once, then only read.
struct IbmSectors {
 public:
  std::string_view profile_id() const { return profile_id_; }
  const IbmEncoding& encoding() const { return *encoding_; }
  const std::vector<IbmSectorClaim>& claims() const { return claims_; }
  std::uint64_t claim_count() const { return claims_.size(); }
  // The data field's bytes of claim `index`; empty for a claim without data.
  std::span<const std::uint8_t> payload(std::size_t index) const;
  const LossAccount& declared_loss() const { return loss_; }
  const std::vector<std::string>& evidence() const { return evidence_; }
  // The claim that answers this address: the first, in claim order, whose id check agrees, or
  // the first stating it at all where no such claim does.
  std::optional<std::size_t> answering_claim_at(std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector) const;

 private:
  friend class IbmSectorRecognizer;
  struct PayloadSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string_view profile_id_;
  const IbmEncoding* encoding_ = nullptr;
  std::vector<IbmSectorClaim> claims_;
  std::vector<PayloadSpan> payload_spans_;
  std::vector<std::uint8_t> payload_bytes_;
  LossAccount loss_;
  std::vector<std::string> evidence_;
  // (address key, claim index), sorted, the answering claim per address only.
  std::vector<std::pair<std::uint32_t, std::size_t>> by_address_;
};

// Recognizes locations one at a time, in location order, then answers the layer.
class IbmSectorRecognizer {
 public:
  IbmSectorRecognizer(std::string_view profile_id, const IbmEncoding& encoding);
  void add_location(const IbmLocationKey& key, std::span<const IbmFramedByte> bytes, std::span<const IbmFramingFact> facts);
  IbmSectors finish() &&;

 private:
  IbmSectors layer_;
  std::uint64_t unreadable_ = 0;
  std::uint64_t unpaired_ = 0;
  std::uint64_t deleted_ = 0;
};

// The recognizer for a profile's bytestream, or the refusal for a profile of no IBM encoding.
// `profile_id` must outlive the layer (profile ids are static).
Result<IbmSectorRecognizer> begin_ibm_recognition(std::string_view profile_id);

// The `length` values from `offset`, only when every one of them exists and is resolved.
std::optional<std::vector<std::uint8_t>> framed_bytes_at(std::span<const IbmFramedByte> bytes, std::uint64_t offset,
                                                         std::uint64_t length);

// The bytes a data field holds for a size code: codes 7 and above all read 16384 bytes.
constexpr std::size_t ibm_data_field_bytes(std::uint8_t size_code) {
  return std::size_t{128} << (size_code < 7 ? size_code : 7);
}

// The payload of the claim answering the address, when it reads; the refusal otherwise.
Result<std::span<const std::uint8_t>> ibm_sector_payload(const IbmSectors& sectors, std::uint8_t cylinder,
                                                         std::uint8_t head, std::uint8_t sector);
Result<std::vector<std::uint8_t>> ibm_read_sector(const IbmSectors& sectors, std::uint8_t cylinder, std::uint8_t head,
                                                  std::uint8_t sector);

struct IbmSectorReport {
  std::string profile_id;
  std::string encoding_id;
  std::vector<IbmSectorClaim> claims;
  LossAccount declared_loss;
  std::vector<std::string> evidence;
};

IbmSectorReport inspect(const IbmSectors& sectors);

}  // namespace kolvatine
