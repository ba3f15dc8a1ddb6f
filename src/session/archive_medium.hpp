// An archive read as a medium, and the verbs the medium's dispatch calls for this kind. Only
// what the dispatch reads is held here; the archive reader fills the rest when it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "io/cached_source.hpp"
#include "io/device.hpp"
#include "open/assurance.hpp"
#include "open/identification.hpp"

namespace kolvatine {

struct ArchiveMedium {
  std::optional<std::string> name;
  std::string format_spelling;  // "zip", "7z"
  std::string title;            // "ZIP archive", "7z archive"
  std::uint64_t size = 0;
  AccessMode access = AccessMode::ReadOnly;
  bool caller_handed = false;
  Assurance assurance;
  std::unique_ptr<CachedSource> source;
};

// The refusal of a verb that addresses a space, naming the verb and the medium.
Error archive_refusal(std::string_view verb, const std::string& name);

// The raw plane: the archive's own bytes. The span is checked before anything is read.
Status check_archive_raw_read(const ArchiveMedium& medium, std::uint64_t offset, std::uint64_t length);

// Its own layer, from its record alone.
Identification archive_identification(const ArchiveMedium& medium);

}  // namespace kolvatine
