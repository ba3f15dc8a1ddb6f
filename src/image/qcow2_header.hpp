// The qcow2 header: its fields as this reader uses them, their parse and checks, and the probe
// that recognizes the format from an artifact's head.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/image_claim.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::uint32_t QCOW2_MAGIC = 0x514649FB;  // "QFI\xfb"
inline constexpr std::uint32_t QCOW2_VERSION_CEILING = 3;
inline constexpr std::uint32_t QCOW2_BACKING_FORMAT_EXTENSION = 0xE2792ACA;
// Bits 9 to 55 of an L1 or L2 entry: the host offset of a table or cluster.
inline constexpr std::uint64_t QCOW2_OFFSET_MASK = 0x00FFFFFFFFFFFE00ULL;
inline constexpr std::uint64_t QCOW2_COPIED = 1ULL << 63;
inline constexpr std::uint64_t QCOW2_COMPRESSED = 1ULL << 62;
inline constexpr std::uint64_t QCOW2_ZERO = 1ULL;
// Where a version 3 header keeps its autoclear feature bits and its own length.
inline constexpr std::uint64_t QCOW2_AUTOCLEAR_OFFSET = 88;
inline constexpr std::uint64_t QCOW2_HEADER_LENGTH_OFFSET = 100;

struct Qcow2Header {
  std::uint32_t version = 0;
  std::uint32_t cluster_bits = 0;
  std::uint64_t virtual_size = 0;
  std::uint32_t l1_size = 0;
  std::uint64_t l1_table_offset = 0;
  std::uint64_t refcount_table_offset = 0;
  std::uint32_t refcount_table_clusters = 0;
  std::uint32_t nb_snapshots = 0;
  std::uint32_t refcount_order = 0;  // 4 for version 2
  std::optional<std::string> backing_file;
  std::optional<std::string> backing_format;

  std::uint64_t cluster_size() const { return 1ULL << cluster_bits; }
};

// "Qcow2Header { version: 3, cluster_bits: 16, ... }".
std::string debug_qcow2_header(const Qcow2Header& header);

// An InvalidImage refusal of the "qcow2" format.
Error qcow2_error(ErrorCategory category, std::string reason);

// Reads and checks the header, the backing file name and the header extensions.
Result<Qcow2Header> parse_qcow2_header(Device& device);
// Walks the extension list in [start, end); answers the backing format name if one is there.
Result<std::optional<std::string>> parse_qcow2_extensions(Device& device, std::uint64_t start, std::uint64_t end);

// Judges the first bytes of an artifact; never fails.
ImageClaim qcow2_probe(const ProbeInput& input);

}  // namespace kolvatine
