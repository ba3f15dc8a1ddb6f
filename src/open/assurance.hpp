// What a disk-image open established about the evidence beneath it, and the checks that
// keep a narrowed medium inside the bytes its source actually holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/device.hpp"
#include "catalog/assurance_condition.hpp"
#include "filesystem/fat.hpp"
#include "common/error.hpp"

namespace kolvatine {

// Whose open a medium's claim is; it decides which read-only refusal a write meets.
enum class ClaimKind : std::uint8_t { LibraryOpened = 0, CallerOpened = 1, Authored = 2 };
std::string_view claim_kind_spelling(ClaimKind kind);

// A refused open is an Error, so no assurance ever carries a third outcome.
enum class AssuranceOutcome : std::uint8_t { Verified = 0, Degraded = 1 };
std::string_view assurance_outcome_spelling(AssuranceOutcome outcome);

// "read-write" or "read-only", as an assurance shows its effective access.
std::string_view assurance_access_spelling(AccessMode access);

// A half-open byte range [start, end).
struct ReadableExtent {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ReadableExtent&) const = default;
};

struct Assurance {
  std::optional<std::uint64_t> declared_bytes;
  std::optional<std::uint64_t> observed_bytes;
  std::optional<std::uint64_t> first_unavailable_byte;
  // The shortfall lines of a degraded open first, then the image adapter's own lines.
  std::vector<std::string> evidence;
  std::vector<ReadableExtent> readable;
  AccessMode access = AccessMode::ReadOnly;
  AssuranceOutcome outcome = AssuranceOutcome::Verified;
  std::optional<AssuranceCondition> condition;
  ClaimKind claim = ClaimKind::LibraryOpened;
};

// The part of an assurance the read paths consult.
struct ReadableNarrowing {
  std::uint64_t held = 0;
  std::uint64_t declared = 0;
  std::optional<AssuranceCondition> condition;
};

// Held = the observed bytes, declared = the declared bytes (0 where absent), and the condition.
ReadableNarrowing readable_narrowing(const Assurance& assurance);

// Fills the 512 bytes at offset 0 through the opened image.
using SectorZeroReader = std::function<Status(std::span<std::uint8_t, 512>)>;
// The FAT reader's check of a boot record's declared size (check_fat_total_sectors): none
// when the sector is no FAT boot record.
using BootRecordTotalsChecker = std::function<std::optional<BootRecordTotals>(std::span<const std::uint8_t, 512>)>;

// Everything an open knows when it weighs its evidence.
struct OpenEvidence {
  std::uint64_t presented_size = 0;
  // Raw and H8D containers are weighed; qcow2, VDI and IMD are not.
  bool raw_like = false;
  SectorZeroReader read_sector_zero;
  BootRecordTotalsChecker check_boot_record;
  std::vector<std::string> adapter_evidence;
  AccessMode access = AccessMode::ReadOnly;
  ClaimKind claim = ClaimKind::LibraryOpened;
};

// The assurance of a just-opened disk image, or the refusal of the open. Sector 0 is read and
// weighed only for a raw-like container of at least 512 bytes; both callbacks must be set then.
Result<Assurance> assure_open(OpenEvidence evidence);

// Allows [offset, offset + length) when the narrowing holds it; the end saturates at 2^64 - 1.
Status check_readable_extent(const ReadableNarrowing& narrowing, std::uint64_t offset, std::uint64_t length);

// The readable-extent refusal for a verb (`what`) that needed `byte`.
Error reach_refusal(const ReadableNarrowing& narrowing, std::string_view what, std::uint64_t byte);

// The write refusal of a medium opened degraded; none when the assurance was not narrowed.
// `path_text` is the medium's path, absent when its source handle has no recoverable name.
std::optional<Error> degraded_write_refusal(const Assurance& assurance, const std::optional<std::string>& path_text);

}  // namespace kolvatine
