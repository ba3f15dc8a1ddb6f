#include "session/archive_medium.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"

namespace kolvatine {

Error archive_refusal(std::string_view verb, const std::string& name) {
  return unsupported_error(fmt::format(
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
  out.layers.push_back(make_layer(LayerKind::Archive, medium.format_spelling, medium.title, 100, true,
                                  SizeInformation{medium.size, std::nullopt}));
  // The index's entry count is not carried by the archive medium's record yet, so the line
  // that states it is left out rather than written with a count nobody read.
  return out;
}

}  // namespace kolvatine
