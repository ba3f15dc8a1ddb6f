/*
 * Lays out each collection entry as a reader member, in the collection's order. A bare handle is
 * named by the last component of its recovered path and sized; a file taken from an archive
 * becomes a SpanMember over its span under its entry name. Each file a member reads from is
 * appended to held_files as its member is laid out, so a refusal part way through leaves the
 * earlier files appended.
 */
#include "session/stream_members.hpp"

#include "archive/member_span.hpp"
#include "common/format_text.hpp"
#include "common/utf8.hpp"
#include "flux/containers/kryoflux_format.hpp"
#include "io/handle_name.hpp"
#include "io/opened_file_member.hpp"

namespace kolvatine {

namespace {

// The last component of the handle's path as text, or none.
std::optional<std::string> member_name(const FileHandle& file) {
  const std::optional<std::string> path = recover_handle_name(file);
  if (!path) return std::nullopt;
  // "a/b/track00.0.raw" yields "track00.0.raw". A path ending in '/' leaves an empty last
  // component, which is answered as none; the bytes are decoded lossily, so a name that is not
  // valid UTF-8 still yields text.
  const std::size_t slash = path->rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(*path)
                                                           : std::string_view(*path).substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
}

}  // namespace

Result<std::vector<std::unique_ptr<CollectionMember>>> lay_out_stream_members(std::vector<CollectionEntry> collection,
                                                                              std::vector<SharedFile>& held_files) {
  std::vector<std::unique_ptr<CollectionMember>> members;
  members.reserve(collection.size());
  for (CollectionEntry& entry : collection) {
    if (SharedFile* handle = std::get_if<SharedFile>(&entry)) {
      std::optional<std::string> name = member_name(**handle);
      if (!name)
        return fail(invalid_image_error_default(
            kKryoFluxFormat, "a KryoFlux member's position exists only in its name, and one handed-over handle has no "
                        "recoverable name: the collection cannot be laid out"));
      const OsResult<std::uint64_t> size = (*handle)->size();
      if (!size)
        return fail_io(ErrorCategory::Io, format_text("cannot size the member '{}': {}", *name, size.error().text()));
      held_files.push_back(*handle);
      members.push_back(std::make_unique<OpenedFileMember>(std::move(*name), std::move(*handle), *size));
      continue;
    }
    FileSource& source = std::get<FileSource>(entry);
    // The spool is the file held when the span has one; otherwise the source's own file is held.
    held_files.push_back(source.span.spool ? source.span.spool : source.file);
    members.push_back(
        std::make_unique<SpanMember>(std::move(source.origin.entry_name), std::move(source.file), std::move(source.span)));
  }
  return members;
}

}  // namespace kolvatine
