#include "session/archive_medium.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

namespace {

Error unsupported(std::string reason) { return Error::io(ErrorCategory::Unsupported, std::move(reason)); }

}  // namespace

Error archive_refusal(std::string_view verb, const std::string& name) {
  return unsupported(fmt::format(
      "'{}' addresses a space and {} holds an archive medium, whose vantage is a namespace: an archive records no "
      "scheme, has no volume and no sector to address, and its content is reached through the namespace door of the "
      "direct partition it bears",
      verb, name));
}

Status check_archive_raw_read(const ArchiveMedium& a, std::uint64_t offset, std::uint64_t length) {
  if (!span_within(offset, length, a.source->len()))
    return fail_io(ErrorCategory::Io, fmt::format("read past end of image (offset {}, length {})", offset, length));
  return {};
}

Identification archive_identification(const ArchiveMedium& medium) {
  Identification out;
  Layer layer;
  layer.kind = LayerKind::Archive;
  layer.id = medium.format_spelling;
  layer.name = medium.title;
  layer.known = true;
  layer.confidence = 100;
  layer.size = SizeInformation{medium.size, std::nullopt};
  out.layers.push_back(std::move(layer));
  // The index's entry count is not carried by the archive medium's record yet, so the line
  // that states it is left out rather than written with a count nobody read.
  return out;
}

}  // namespace kolvatine
