// The one door every namespace answers through, whatever format lies beneath it (FAT, HDOS,
// CP/M; the archive namespace and CBM DOS come in through it too). A storage space makes one
// call here per verb.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "filesystem/volume_label.hpp"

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
  // The namespace's kind in its stable spelling, such as "FAT12", "hdos" or "cpm-heath-h17".
  virtual std::string kind() const = 0;
  // Whether the namespace is a volume's filesystem, which the archive verbs' refusals name.
  virtual bool is_volume() const { return false; }

  // The children of a directory.
  virtual Result<std::vector<Entry>> entries(std::string_view path) = 0;
  // One path, or none when nothing is there.
  virtual Result<std::optional<Entry>> stat(std::string_view path) = 0;
  virtual Result<std::vector<std::uint8_t>> read_file(std::string_view path) = 0;
  // None where the format carries no label field.
  virtual Result<std::optional<VolumeLabel>> label() = 0;
  // What recognized the namespace.
  virtual Result<std::vector<std::string>> evidence() = 0;

  // Refuses a span past the file's end before the caller takes a buffer for it; nothing there
  // is left to the read. The default asks stat.
  virtual Status check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length);
  // Fills the buffer from the file at the offset; a span past the file's end is refused. The
  // default reads the whole file to serve the span.
  virtual Status read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer);

  // A whole-file read whose bytes the caller places itself. Where the namespace can tell a
  // file's size before reading it: that size, after every refusal read_file would give before
  // reading data. The default answers none, and the caller reads with read_file.
  virtual Result<std::optional<std::uint64_t>> whole_file_size(std::string_view path);
  // Fills `buffer` with the whole file, as read_file reads it; false, with nothing of use
  // filled, when the file does not hold exactly buffer.size() bytes (it changed since its size
  // was asked).
  virtual Result<bool> read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer);

  // The writing verbs. The default is the refusal of a namespace this release does not write.
  virtual Status write_file(std::string_view path, std::span<const std::uint8_t> contents);
  virtual Status resize_file(std::string_view path, std::uint64_t size);
  virtual Status write_file_at(std::string_view path, std::uint64_t offset, std::span<const std::uint8_t> data);
  virtual Status make_directory(std::string_view path);

 protected:
  // "this release reads the {kind} namespace and does not write it" (read-only, rule
  // "namespace-not-writable").
  Error not_writable() const;
};

// A flat namespace holds names at its root alone: any other path is refused as no directory,
// in the format's words (`flat` says what is flat, such as "the HDOS catalog").
Status check_flat_root(std::string_view path, std::string_view format, std::string_view flat);

// What a namespace asks of the medium it stands on before it acts: whether a write may start
// (read-only and degraded media refuse it before anything else is looked at), and how far a
// file's read may reach on a medium whose source holds less than it declares. A namespace
// read through a layer rather than a medium has none.
class NamespaceHost {
 public:
  virtual ~NamespaceHost() = default;
  virtual Status check_writable() const = 0;
  // Whether reads are bounded at all; when not, nothing needs working out for check_reach.
  virtual bool bounds_reads() const = 0;
  // Refuses a read of `what` that touches the namespace's bytes up to `end`.
  virtual Status check_reach(std::string_view what, std::uint64_t end) const = 0;
};

}  // namespace kolvatine
