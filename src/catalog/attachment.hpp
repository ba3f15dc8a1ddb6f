// The identity of one device slot: a bay prefix from the device catalog and an index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kolvatine {

struct Attachment {
  // Always one of the catalog's own prefix texts, never owned.
  std::string_view prefix;
  std::uint32_t index = 0;

  bool operator==(const Attachment&) const = default;
};

// "hdd0": the prefix, then the index in decimal.
std::string display_attachment(const Attachment& attachment);
// "the device at hdd0", as refusals name a slot.
std::string display_device_at(const Attachment& attachment);

// Reads an attachment identity such as "hdd0" or "hdd007" (slot 7 of "hdd").
Result<Attachment> parse_attachment(std::string_view text);

}  // namespace kolvatine
