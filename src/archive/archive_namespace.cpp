/*
 * Presents an archive reader's flat list of stored names as a directory tree. Paths are normalised
 * through split_catalog_path, and lookups compare stored names exactly, after trimming their
 * trailing slashes. A directory is either a stored entry or implied by names that continue past it
 * with '/'. Reads go through the shared kept member, so piecewise reads decode a member once, then
 * copy from the spool or from the archive file at the span's offset. Whole copies are bounded by
 * kEntryCopyLimit, and ranged reads are checked against the declared size.
 */
#include "archive/archive_namespace.hpp"

#include <unordered_set>
#include <utility>  // std::in_range, which checked.hpp uses

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "common/path.hpp"

namespace kolvatine {

namespace {

// Stored names answer stat and listings without their trailing '/' (a zip directory d/ is d).
std::string_view without_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// For "a/b/c" this gives "c"; a path with no slash comes back whole.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Refusals from split_catalog_path pass through; a path with no components yields the empty
// string, which callers treat as the root.
Result<std::string> normalize_entry_path(std::string_view path) {
  std::string joined;
  for (const std::string& component : KV_TRY(split_catalog_path(path))) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return joined;
}

Entry directory_entry(std::string name) {
  Entry entry;
  entry.name = std::move(name);
  entry.kind = EntryKind::Directory;
  entry.declared.push_back(entry_fact("declared-by", "the names of the entries within it"));
  return entry;
}

// Kind and sizes come from the stored entry; the compressed-size fact is added only when the
// grammar records one.
Entry archive_file_entry(std::string name, const ArchiveEntry& stored) {
  Entry entry;
  entry.name = std::move(name);
  entry.kind = stored.is_directory ? EntryKind::Directory : EntryKind::File;
  entry.size_bytes = stored.size;
  entry.declared.push_back(entry_fact("uncompressed-size", std::to_string(stored.size)));
  if (stored.compressed_size)
    entry.declared.push_back(entry_fact("compressed-size", std::to_string(*stored.compressed_size)));
  return entry;
}

// There is no normalisation, so "d/" and "d" differ; when names repeat, the first in archive order
// wins.
std::optional<std::size_t> find_entry(std::span<const ArchiveEntry> entries, std::string_view name) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return i;
  return std::nullopt;
}

Result<std::size_t> find_file_entry(const ArchiveReader& reader, std::string_view name) {
  const std::string_view format = reader.info().name;
  const std::optional<std::size_t> index = find_entry(reader.entries(), name);
  if (!index)
    return fail(archive_error_owned(ErrorCategory::NotFound, format, format_text("entry '{}' not found", name)));
  if (reader.entries()[*index].is_directory)
    return fail(archive_error_owned(ErrorCategory::IsDirectory, format, format_text("entry '{}' is a directory", name)));
  return *index;
}

// Directories are skipped. With prefix "a", the names "a/b" and "a/c/d" match while "ab/c" and "a"
// do not; an empty prefix matches every file.
std::vector<std::size_t> members_under_prefix(std::span<const ArchiveEntry> entries, std::string_view prefix) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    if (entry.is_directory) continue;
    const std::string_view name = entry.name;
    if (prefix.empty() || (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/'))
      found.push_back(i);
  }
  return found;
}

Status read_archive_range(const FileHandle& archive, const MemberSpan& span, std::uint64_t offset,
                          std::span<std::uint8_t> buffer) {
  // Every failure, overflow included, is reported as an Io error that carries the OS error text.
  auto refuse = [](const OsError& error) {
    return fail_io(ErrorCategory::Io, format_text("failed to read an archive entry: {}", error.text()));
  };
  // The offset is relative to the member; the checked sum refuses a total beyond 64 bits as
  // EOVERFLOW rather than wrapping, and a spooled member is read from its spool instead of the
  // archive.
  const std::optional<std::uint64_t> at = checked_add(span.offset, offset);
  if (!at) return refuse(OsError::from_errno(EOVERFLOW));
  if (auto read = read_exact_at(span.spool ? *span.spool : archive, *at, buffer); !read) return refuse(read.error());
  return {};
}

// Every namespace refusal carries the reader's format name.
Error ArchiveNamespace::refusal(ErrorCategory category, std::string&& reason) const {
  return archive_error_owned(category, reader_->info().name, std::move(reason));
}

std::string ArchiveNamespace::debug_form() const {
  return format_text("ArchiveNamespace {{ format: {}, entries: {} }}", quote_text(reader_->info().name),
                     reader_->entries().size());
}

// A stored entry whose trimmed name equals the path wins. Otherwise any name that continues past
// the path with '/' implies a directory. The answer is named by the last component alone, and an
// absent path is an empty optional rather than an error.
Result<std::optional<Entry>> ArchiveNamespace::stat(std::string_view path) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  if (p.empty()) return std::optional<Entry>();  // the root has no entry
  const std::string name(last_component(p));
  const std::span<const ArchiveEntry> stored = reader_->entries();
  for (const ArchiveEntry& entry : stored)
    if (without_trailing_slashes(entry.name) == p) return std::optional<Entry>(archive_file_entry(name, entry));
  // This is reached only with no stored match, so a stored file shadows an implied directory of
  // the same name.
  for (const ArchiveEntry& entry : stored)
    if (entry.name.size() > p.size() && entry.name.starts_with(p) && entry.name[p.size()] == '/')
      return std::optional<Entry>(directory_entry(name));
  return std::optional<Entry>();
}

Result<std::vector<Entry>> ArchiveNamespace::entries(std::string_view path) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  const std::span<const ArchiveEntry> stored = reader_->entries();
  std::string prefix;
  // A stored file under this path is refused. A stored directory or an unmatched path proceeds, so
  // a path nothing lies under lists as empty.
  if (!p.empty()) {
    for (const ArchiveEntry& entry : stored) {
      if (without_trailing_slashes(entry.name) != p) continue;
      if (!entry.is_directory)
        return fail(refusal(ErrorCategory::NotDirectory, format_text("'{}' names a file, which holds no names", p)));
      break;
    }
    prefix = p + '/';
  }
  std::vector<Entry> children;
  // The views point into the reader's stored names, which outlive this call.
  std::unordered_set<std::string_view> listed;
  // Each name under the prefix gives its first component after it: with prefix "a/", "a/b/c"
  // yields directory b and "a/x" yields file x.
  for (const ArchiveEntry& entry : stored) {
    const std::string_view name = without_trailing_slashes(entry.name);
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string_view child = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    // The first occurrence in archive order wins, stored or implied.
    if (!listed.insert(child).second) continue;
    // A child that ends the name takes the stored entry's kind and sizes, so a stored "a/d/" lists
    // d as a directory.
    children.push_back(slash == std::string_view::npos ? archive_file_entry(std::string(child), entry)
                                                       : directory_entry(std::string(child)));
  }
  return children;
}

// Shared by the whole-file operations: it finds a non-directory entry by exact name and refuses
// any declared size above kEntryCopyLimit before a buffer of that size is made.
Result<std::size_t> ArchiveNamespace::whole_entry(const std::string& path) const {
  const std::size_t index = KV_TRY(find_file_entry(*reader_, path));
  const std::uint64_t size = reader_->entries()[index].size;
  if (size > kEntryCopyLimit)
    return fail(refusal(ErrorCategory::Unsupported,
                        format_text("'{}' holds {} bytes and copying an entry whole is bounded to {}; read it in "
                                    "parts, or load it into a device of its own",
                                    path, size, kEntryCopyLimit)));
  return index;
}

Result<std::vector<std::uint8_t>> ArchiveNamespace::read_file(std::string_view path) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  const std::size_t index = KV_TRY(whole_entry(p));
  const MemberSpan span = KV_TRY(kept_->open(*reader_, index));
  // The buffer is sized from the declared size, which whole_entry has already bounded.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reader_->entries()[index].size));
  KV_CHECK(read_archive_range(*file_, span, 0, bytes));
  return bytes;
}

// On success the optional always holds the declared size; refusals are the same as read_file's.
Result<std::optional<std::uint64_t>> ArchiveNamespace::whole_file_size(std::string_view path) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  const std::size_t index = KV_TRY(whole_entry(p));
  return std::optional<std::uint64_t>(reader_->entries()[index].size);
}

Result<bool> ArchiveNamespace::read_whole_file_into(std::string_view path, std::span<std::uint8_t> buffer) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  const std::size_t index = KV_TRY(whole_entry(p));
  // The index never changes under an open reader, so a size that differs is no file of this
  // archive's; the caller reads it the plain way.
  if (reader_->entries()[index].size != buffer.size()) return false;
  // A member that is not the kept one is decoded straight into the answer where its grammar
  // can, rather than into a spool read back after; the kept member stays as it is.
  if (!kept_->holds(index) && KV_TRY(reader_->decode_member_into(index, buffer))) return true;
  // This is reached when the kept member already holds the entry or when decode_member_into
  // answered false.
  const MemberSpan span = KV_TRY(kept_->open(*reader_, index));
  KV_CHECK(read_archive_range(*file_, span, 0, buffer));
  return true;
}

// A span past the end is refused under the NotFound category, giving the declared size and the
// requested offset.
Error ArchiveNamespace::past_end(const std::string& path, std::uint64_t size, std::uint64_t offset) const {
  return refusal(ErrorCategory::NotFound,
                 format_text("'{}' holds {} bytes; the requested span at {} runs past it", path, size, offset));
}

// The span is checked against the declared size before any member is opened.
Result<std::size_t> ArchiveNamespace::spanned_entry(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) const {
  const std::size_t index = KV_TRY(find_file_entry(*reader_, path));
  const std::uint64_t size = reader_->entries()[index].size;
  if (!span_within(offset, length, size)) return fail(past_end(path, size, offset));
  return index;
}

Status ArchiveNamespace::check_file_span(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  KV_CHECK(spanned_entry(p, offset, length));
  return {};
}

Status ArchiveNamespace::read_file_at(std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::string p = KV_TRY(normalize_entry_path(path));
  // Checking here, before opening, means no member is decoded for a span that cannot fit.
  const std::size_t index = KV_TRY(spanned_entry(p, offset, buffer.size()));
  const MemberSpan span = KV_TRY(kept_->open(*reader_, index));
  // A grammar answers a span of the declared size; should one fall short, it is never read past.
  if (!span_within(offset, buffer.size(), span.size)) return fail(past_end(p, span.size, offset));
  return read_archive_range(*file_, span, offset, buffer);
}

}  // namespace kolvatine
