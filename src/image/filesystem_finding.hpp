// One filesystem an adapter's identification found inside an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "io/probe_source.hpp"

namespace kolvatine {

struct FilesystemFinding {
  std::string id;  // such as "hdos" or "fat12"
  std::string name;
  std::vector<std::string> evidence;
  std::uint64_t offset = 0;  // from the start of the image's content
  std::uint64_t length = 0;
  std::uint8_t confidence = 0;
};

// The namespace recognition finds over the whole of `source`, reported as one filesystem of
// `length` bytes at offset 0; none (with recognition's evidence added to `lines`) when no
// single reader wins.
Result<std::vector<FilesystemFinding>> find_whole_content_filesystem(ProbeSource& source, std::uint64_t length,
                                                                     std::vector<std::string>& lines);

}  // namespace kolvatine
