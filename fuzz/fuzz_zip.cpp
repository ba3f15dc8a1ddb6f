// libFuzzer target over the zip reader and the archive namespace above it.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_zip fuzz/corpus/fuzz_zip
// -max_total_time=600.
//
// Beyond memory safety it checks what the reader promises: an index never holds more records
// than its directory has room for, a member's span lies inside its file and holds the declared
// size, a whole read equals the same member read in pieces, and listings agree with stat.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <utility>  // std::in_range, which checked.hpp uses

#include "archive/archive_file_source.hpp"
#include "archive/archive_namespace.hpp"
#include "archive/zip_archive.hpp"
#include "common/checked.hpp"
#include "io/session_storage.hpp"

namespace {

// Whole reads are tried on members up to this size; larger ones are read in part.
constexpr std::uint64_t kWholeReadBound = 1 << 20;
constexpr std::size_t kMostEntriesVisited = 64;

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_zip.cpp:%d: a promise of the zip reader does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

std::uint64_t file_size(const kolvatine::FileHandle& file) {
  auto size = file.size();
  require(size.has_value());
  return *size;
}

void visit_member(kolvatine::ArchiveNamespace& names, const kolvatine::ArchiveReader& reader,
                  const kolvatine::FileHandle& archive, std::size_t index) {
  using namespace kolvatine;
  const ArchiveEntry& entry = reader.entries()[index];
  auto span = reader.open_member(index);
  if (span) {
    require(span->size == entry.size);
    const std::uint64_t holder = span->spool ? file_size(*span->spool) : file_size(archive);
    require(span_within(span->offset, span->size, holder));
  }

  auto normal = normalize_entry_path(entry.name);
  if (!normal) {
    require(!names.stat(entry.name).has_value() && !names.read_file(entry.name).has_value());
    return;
  }
  const std::string& path = *normal;
  (void)names.stat(path);
  (void)names.entries(path);
  if (entry.is_directory || find_entry(reader.entries(), path) != index) return;

  if (entry.size <= kWholeReadBound) {
    auto whole = names.read_file(path);
    require(whole.has_value() == span.has_value());
    if (!whole) return;
    require(whole->size() == entry.size);
    std::vector<std::uint8_t> pieces;
    std::vector<std::uint8_t> piece(4093);
    for (std::uint64_t at = 0; at < entry.size; at += piece.size()) {
      std::span<std::uint8_t> part(piece.data(), std::min<std::uint64_t>(piece.size(), entry.size - at));
      require(names.read_file_at(path, at, part).has_value());
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    require(pieces == *whole);
  } else {
    std::vector<std::uint8_t> piece(16);
    auto read = names.read_file_at(path, entry.size - piece.size(), piece);
    require(read.has_value() == span.has_value());
  }
  std::vector<std::uint8_t> one(1);
  require(!names.read_file_at(path, entry.size, one).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvatine;
  auto file = create_session_storage();
  require(file.has_value());
  require(write_all_at(**file, 0, std::span<const std::uint8_t>(data, size)).has_value());

  auto opened = open_zip(*file, size);
  if (!opened) return 0;
  const SharedArchiveReader reader = *opened;
  require(reader->size() == size);
  require(reader->entries().size() * 46 <= size);

  ArchiveNamespace names(reader, *file, std::make_shared<KeptMember>());
  (void)names.debug_form();
  auto root = names.entries("");
  require(root.has_value());
  for (const Entry& child : *root) {
    // A listed name that a lookup would read differently (empty, ".", one with a backslash) is
    // left: stored names are listed as stored.
    const auto normal = normalize_entry_path(child.name);
    if (child.name.empty() || !normal || *normal != child.name) continue;
    auto stat = names.stat(child.name);
    require(stat.has_value() && stat->has_value());
  }

  const std::size_t visited = std::min(reader->entries().size(), kMostEntriesVisited);
  for (std::size_t i = 0; i < visited; ++i) visit_member(names, *reader, **file, i);

  const std::vector<std::size_t> files = members_under_prefix(reader->entries().first(visited), "");
  auto gathered = reader->gather_members(files);
  if (gathered) require(gathered->size() == files.size());

  // File sources ride the claim and share the kept member; each answers its entry's size, and a
  // whole-archive gather answers every file or nothing.
  ArchiveClaim claim;
  claim.file = *file;
  claim.reader = reader;
  if (!files.empty()) {
    const ArchiveEntry& first = reader->entries()[files.front()];
    auto source = entry_file_source(claim, first.name);
    if (source) {
      require(source->span.size == first.size && source->read_only);
      require(source->origin.entry_name == first.name && source->origin.archive_size == size);
    }
  }
  if (reader->entries().size() <= kMostEntriesVisited) {
    auto all = gather_file_sources(claim, "");
    if (all) require(all->size() == members_under_prefix(reader->entries(), "").size());
  }
  return 0;
}
