// One filesystem an adapter's identification found inside an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kolvatine {

struct FilesystemFinding {
  std::string id;  // such as "hdos" or "fat12"
  std::string name;
  std::vector<std::string> evidence;
  std::uint64_t offset = 0;  // from the start of the image's content
  std::uint64_t length = 0;
  std::uint8_t confidence = 0;
};

}  // namespace kolvatine
