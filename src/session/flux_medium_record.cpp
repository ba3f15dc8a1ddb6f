#include "session/flux_medium_record.hpp"

#include <fmt/format.h>

namespace kolvatine {

namespace {

std::string flux_name(const FluxMediumRecord& m) {
  return m.container_name ? fmt::format("'{}'", *m.container_name)
                          : std::string("this flux medium (loaded from a declared collection)");
}

}  // namespace

Error flux_byte_plane_refusal(std::string_view verb, const FluxMediumRecord& medium) {
  return invalid_image_error_owned(
      ErrorCategory::Unsupported, medium.format_spelling,
      fmt::format("'{}' addresses a byte plane and {} holds a flux medium, whose recording is pulses in an exact "
                  "rotational frame (P13): its content is reached through the presentation ladder — bitstream(), "
                  "bytestream(), and the namespace door of the direct partition it bears",
                  verb, flux_name(medium)));
}

DeviceType flux_device_type(const FluxMediumRecord& m) {
  return DeviceType{static_cast<std::uint8_t>(DeviceClass::Floppy), m.device_index};
}

const Article& flux_article(const FluxMediumRecord& m) {
  const DeviceTypeRecord* row = find_device_type_record(flux_device_type(m));
  return row ? *row->article : kArticleFlexible525Soft;
}

Identification flux_identification(const FluxMediumRecord& medium) {
  Identification out;
  out.layers.push_back(make_layer(LayerKind::Image, medium.format_spelling, medium.format_name, 100, true,
                                  SizeInformation{medium.source_size, std::nullopt}));
  out.layers.push_back(physical_media_layer_of(flux_article(medium), std::nullopt));
  out.evidence = medium.evidence;
  return out;
}

}  // namespace kolvatine
