// Recording a published DOS layout onto a blank authored article: what FORMAT does to a new
// floppy. The medium then has content of the layout's size, the layout's geometry and device
// type, and a boot record the FAT reader recognises by its own evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"
#include "catalog/layouts.hpp"
#include "authored/authored_medium.hpp"

namespace kolvatine {

using SectorWriter = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> sector)>;

// Writes the 512-byte FAT12 boot sector at offset 0 and the first sector of every FAT copy
// (media descriptor, FF FF, zeroes) through `write`; nothing else. A failed write ends it.
Status write_fat12_boot_record(const RecordingParameters& parameters, const SectorWriter& write);

// Lays the layout onto the medium, once, as committed state: rollback does not take it away.
// Refusals (unsupported): already recorded, a chs-disk, an article the layout does not fit.
// A failure of the new content's writes or commit leaves the medium as it was.
Status record_layout(AuthoredMedium& medium, RecordingLayout code);

}  // namespace kolvatine
