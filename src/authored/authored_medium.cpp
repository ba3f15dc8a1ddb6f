/*
 * Holds the refusal texts and content verbs for authored media. Every content read or write is
 * first checked against content_size, then goes through the medium's cache to its storage device,
 * and authored_commit pushes cached writes into that storage. The device type, partition pool and
 * identification each depend on whether a layout has been recorded and whether the medium has
 * content.
 */
#include "authored/authored_medium.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "partition/partition_pool.hpp"

namespace kolvatine {

std::string describe_authored(const AuthoredMedium& medium) {
  return format_text("this authored medium (a {})", medium.kind->name);
}

Error authored_refusal(std::string_view verb, const std::string& name) {
  return unsupported_error(format_text(
      "'{}' reads a medium the way an image format presents it — the container it is, the layout recorded on it, "
      "the namespace above that — and {} has none of them: it was created whole by the author and is session-backed "
      "until an explicit encode gives it an artifact",
      verb, name));
}

Error authored_blank_refusal(std::string_view verb, const AuthoredMedium& m) {
  return unsupported_error(format_text(
      "'{}' addresses content and this authored medium is a {} — the {} itself, with nothing recorded on it, which "
      "is the whole of what the kind states. Content arrives either way: an authored blank whose content is "
      "addressed states its coordinates at creation ('{}'), and a blank article takes a published layout through "
      "`record_as` on its direct partition",
      verb, m.kind->name, m.article->name, "chs-disk"));
}

// Answers nothing when the span lies inside size, and an io refusal that names the verb and offset
// otherwise.
Status check_authored_span(std::uint64_t size, std::uint64_t offset, std::uint64_t length, bool write) {
  if (span_within(offset, length, size)) return {};
  return fail_io(ErrorCategory::Io, format_text("this authored medium holds {} bytes and the {} at {} reaches past it",
                                                size, write ? "write" : "read", offset));
}

Status authored_content_read(AuthoredMedium& m, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // content_size is dereferenced without a test. The caller must already have refused a blank
  // article.
  KV_CHECK(check_authored_span(*m.content_size, offset, buffer.size(), false));
  return m.cache->read(*m.storage, offset, buffer);
}

Status authored_content_write(AuthoredMedium& m, std::uint64_t offset, std::span<const std::uint8_t> data) {
  KV_CHECK(check_authored_span(*m.content_size, offset, data.size(), true));
  return m.cache->write(*m.storage, offset, data);
}

// Writes the cached extents through to the storage device, which the medium's cache reads from
// later.
Status authored_commit(AuthoredMedium& m) { return m.cache->commit(*m.storage); }

std::optional<DeviceType> authored_device_type(const AuthoredMedium& m) {
  // A medium reports no device until a layout is recorded onto it.
  if (!m.recorded) return std::nullopt;
  return recording_layout_record(*m.recorded).device;
}

PartitionPool authored_partition_pool(const AuthoredMedium& m) {
  // The recorded case is tested first, because a recorded blank article also has a content_size
  // and would otherwise take the coordinates branch.
  if (m.recorded) return direct_partition_floppy(m.content_size.value_or(0), recording_layout_record(*m.recorded).spelling);
  if (m.content_size) return direct_partition_authored_coordinates(*m.content_size);
  return direct_partition_authored_article();
}

Identification authored_identification(const AuthoredMedium& m) {
  Identification out;
  out.layers.push_back(physical_media_layer_of(*m.article, m.content_size));
  out.evidence = m.assurance.evidence;  // the provenance statements
  // Reports modified only when the medium has content and a cache, and that cache holds
  // uncommitted writes; a blank article is never modified.
  out.modified = m.content_size && m.cache && m.cache->is_modified();
  return out;
}

}  // namespace kolvatine
