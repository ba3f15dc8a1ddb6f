// A member of a medium's partition pool, and the pool itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

enum class PartitionPlacement : std::uint8_t { Primary, Logical, Direct };
enum class PartitionRole : std::uint8_t { Data, Structure };
// Which namespace a partition bears without a declaration.
enum class Determination : std::uint8_t { Fat, Native, None };

const char* placement_spelling(PartitionPlacement placement);  // "primary", "logical", "direct"
const char* role_spelling(PartitionRole role);                 // "data", "structure"

struct Partition {
  // Both present or both absent.
  std::optional<std::uint64_t> start_bytes;
  std::optional<std::uint64_t> length_bytes;
  // The identity of the volume composed over the partition: kind 2 in the top byte, the ordinal below.
  std::optional<std::uint64_t> volume_id;
  std::vector<std::string> evidence;
  std::optional<Error> issue;
  PartitionPlacement placement = PartitionPlacement::Direct;
  std::optional<std::string> type_reading;
  // Present only for the direct partition.
  std::optional<std::string> provenance;
  std::uint32_t ordinal = 0;
  std::optional<std::uint8_t> type_byte;
  PartitionRole role = PartitionRole::Data;
  bool active = false;
  bool is_claimed = false;
  bool is_addressable = false;
  Determination determination = Determination::None;

  bool is_direct() const { return provenance.has_value(); }
  bool bears_namespace() const { return determination != Determination::None; }
};

enum class ContentOutcome : std::uint8_t { Blank, Schema, DirectVolume, UnknownNonblank };
// "blank", "schema", "direct-volume", "unknown-nonblank".
const char* content_outcome_spelling(ContentOutcome outcome);

struct PartitionPool {
  std::optional<std::string> scheme;  // none or "mbr"
  std::vector<std::string> scheme_evidence;
  std::vector<Partition> partitions;
  ContentOutcome content = ContentOutcome::Blank;
  // The reason that goes with "unknown-nonblank".
  std::string content_reason;
};

inline constexpr std::uint64_t kVolumeIdKind = std::uint64_t{2} << 56;
inline std::uint64_t volume_id_for(std::uint32_t ordinal) { return kVolumeIdKind + ordinal; }

}  // namespace kolvatine
