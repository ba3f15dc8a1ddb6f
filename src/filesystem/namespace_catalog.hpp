// The interface every recognized namespace answers, whatever format lies beneath it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/volume_label.hpp"
#include "common/error.hpp"
#include "common/loss.hpp"

namespace kolvatine {

enum class EntryKind : std::uint8_t { File, Directory };

inline const char* entry_kind_spelling(EntryKind kind) { return kind == EntryKind::File ? "file" : "directory"; }

// An answer of stat or entries.
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size_bytes = 0;
  // What the namespace states about the entry beyond the common fields; empty for FAT.
  std::vector<EntryFact> declared;
  bool operator==(const Entry&) const = default;
};

class NamespaceCatalog {
 public:
  virtual ~NamespaceCatalog() = default;
  virtual std::string debug_form() const = 0;
  // The children of a directory.
  virtual Result<std::vector<Entry>> entries(std::string_view path) = 0;
  // One path, or none when nothing is there.
  virtual Result<std::optional<Entry>> stat(std::string_view path) = 0;
  virtual Result<std::vector<std::uint8_t>> read_file(std::string_view path) = 0;
  // None where the format carries no label field.
  virtual Result<std::optional<VolumeLabel>> label() = 0;
  // What recognized the namespace.
  virtual Result<std::vector<std::string>> evidence() = 0;
  // Fills the buffer from the file at the offset; a span past the file's end is refused.
  virtual Status read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// The refusal of a span that runs past a file's end, in the words every catalog uses.
Error span_past_file(std::string_view path, std::uint64_t file_bytes, std::uint64_t offset);
// Fills the buffer from a file read whole, refusing a span past its end.
Status copy_file_span(std::string_view path, std::span<const std::uint8_t> whole, std::uint64_t offset,
                      std::span<std::uint8_t> buffer);

}  // namespace kolvatine
