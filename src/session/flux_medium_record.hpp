// A flux recording loaded from a container, and the verbs the medium's dispatch calls for this
// kind. Only what the dispatch reads is held here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/articles.hpp"
#include "catalog/device_types.hpp"
#include "common/error.hpp"
#include "open/assurance.hpp"
#include "open/identification.hpp"

namespace kolvatine {

struct FluxMediumRecord {
  std::optional<std::string> container_name;
  std::string format_spelling;
  std::string format_name;
  std::uint64_t source_size = 0;
  std::uint8_t device_index = 0;  // into the floppy table
  std::vector<std::string> evidence;
  Assurance assurance;
};

// The refusal of a verb that addresses a byte plane, naming the verb and the medium.
Error flux_byte_plane_refusal(std::string_view verb, const FluxMediumRecord& medium);

// The floppy type it was loaded under, and that row's article.
DeviceType flux_device_type(const FluxMediumRecord& medium);
const Article& flux_article(const FluxMediumRecord& medium);

// Its identity: the container's layer and the article of its drive profile.
Identification flux_identification(const FluxMediumRecord& medium);

}  // namespace kolvatine
