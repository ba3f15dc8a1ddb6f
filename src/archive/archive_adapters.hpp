// The catalog of archive grammars, looked up by their stable spelling.
#pragma once

#include <span>
#include <string_view>

#include "archive/archive_reader.hpp"

namespace kolvatine {

// Zip first, then 7z.
std::span<const ArchiveAdapter* const> archive_adapters();
// None for a spelling no adapter carries.
const ArchiveAdapter* find_archive_adapter(std::string_view name);

}  // namespace kolvatine
