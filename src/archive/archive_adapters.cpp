/*
 * Keeps the archive adapters in a function-local static array built on first use, and finds one by
 * exact comparison with its info name, answering nullptr when none matches.
 */
#include "archive/archive_adapters.hpp"

#include <array>

#include "archive/zip_archive.hpp"

namespace kolvatine {

std::span<const ArchiveAdapter* const> archive_adapters() {
  static const std::array<const ArchiveAdapter*, 1> adapters{&zip_adapter()};
  return adapters;
}

const ArchiveAdapter* find_archive_adapter(std::string_view name) {
  for (const ArchiveAdapter* adapter : archive_adapters())
    if (adapter->info().name == name) return adapter;
  return nullptr;
}

}  // namespace kolvatine
