// The zip grammar: single-disk archives without zip64 records, members stored or deflated.
// Opening reads the end record and the whole central directory into an index; a member is
// read in place when stored, or inflated into a private spool when deflated.
#pragma once

#include <cstdint>

#include "archive/archive_reader.hpp"

namespace kolvatine {

const ArchiveAdapter& zip_adapter();

// Reads the index of the archive `file` of `size` bytes. Refusals are zip archive errors
// (invalid-image unless they say otherwise); read failures "failed to read archive: {}" (io).
Result<SharedArchiveReader> open_zip(SharedFile file, std::uint64_t size);

// "failed to inflate '{}'" naming the entry (invalid-image).
Error zip_inflate_error(const ArchiveEntry& entry);

}  // namespace kolvatine
