// An archive medium's entries as a namespace: the flat list of stored names becomes a tree,
// with directories where the index stores them and wherever a deeper name implies them.
// Every answer is computed from the index on each call; nothing about the archive is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_kept_member.hpp"
#include "archive/archive_reader.hpp"
#include "filesystem/namespace_catalog.hpp"

namespace kolvatine {

// The most an entry copied whole may hold; larger entries are read in parts or loaded.
inline constexpr std::uint64_t kEntryCopyLimit = 67'108'864;

// Split on '/' and '\', empty and "." components dropped, joined with '/'. The root is the
// empty text. A ".." component is refused as every namespace refuses it: entry names are never
// walked like host paths.
Result<std::string> normalize_entry_path(std::string_view path);

// Kind directory, size 0, "declared-by": "the names of the entries within it".
Entry directory_entry(std::string name);
// The entry's kind and size, with "uncompressed-size" and, where known, "compressed-size".
Entry archive_file_entry(std::string name, const ArchiveEntry& entry);

// The first entry whose stored name equals `name` byte for byte.
std::optional<std::size_t> find_entry(std::span<const ArchiveEntry> entries, std::string_view name);
// The first entry named `name`, refusing a directory (is-directory) and no match (not-found).
Result<std::size_t> find_file_entry(const ArchiveReader& reader, std::string_view name);
// In archive order, the files (not directories) whose stored name begins with `prefix` + '/';
// every file when `prefix` is empty.
std::vector<std::size_t> members_under_prefix(std::span<const ArchiveEntry> entries, std::string_view prefix);

// Fills `buffer` from bytes `offset`.. of the span, in its spool or else in the archive file;
// "failed to read an archive entry: {}" (io).
Status read_archive_range(const FileHandle& archive, const MemberSpan& span, std::uint64_t offset,
                          std::span<std::uint8_t> buffer);

class ArchiveNamespace final : public NamespaceCatalog {
 public:
  // Reads nothing. `kept` is the medium's, so that every namespace built over the medium shares
  // the member it opened last.
  ArchiveNamespace(SharedArchiveReader reader, SharedFile file, std::shared_ptr<KeptMember> kept)
      : reader_(std::move(reader)), file_(std::move(file)), kept_(std::move(kept)) {}

  std::string debug_form() const override;
  // The format's spelling ("zip", "7z").
  std::string kind() const override { return std::string(reader_->info().name); }
  Result<std::vector<Entry>> entries(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<std::vector<std::uint8_t>> read_file(std::string_view path) override;
  Result<std::optional<VolumeLabel>> label() override { return std::optional<VolumeLabel>(); }
  Result<std::vector<std::string>> evidence() override { return std::vector<std::string>(); }
  // Answered from the index alone: nothing is decoded to refuse a span.
  Status check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Status read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  // A whole read placed by the caller: the declared size after read_file's refusals, then the
  // member's bytes straight into the caller's buffer.
  Result<std::optional<std::uint64_t>> whole_file_size(std::string_view path) override;
  Result<bool> read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer) override;

 private:
  // The entry a whole read takes, refusing one larger than the copy bound before anything is
  // decoded or spooled for it.
  Result<std::size_t> whole_entry(const std::string& path) const;
  Error refusal(ErrorCategory category, std::string&& reason) const;
  // The file entry a span read reaches, refusing a span past its declared size.
  Result<std::size_t> spanned_entry(const std::string& path, std::uint64_t offset, std::uint64_t length) const;
  Error past_end(const std::string& path, std::uint64_t size, std::uint64_t offset) const;

  SharedArchiveReader reader_;
  SharedFile file_;
  std::shared_ptr<KeptMember> kept_;
};

}  // namespace kolvatine
