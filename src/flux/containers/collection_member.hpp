// One entry of a declared collection as a container reader sees it: asked in this order for
// its name, its size and its whole content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

class CollectionMember {
 public:
  virtual ~CollectionMember() = default;
  // Text; invalid sequences of the underlying name are already replaced.
  virtual std::string name() const = 0;
  virtual std::uint64_t size() const = 0;
  // Exactly `size()` bytes, or an io refusal "failed to read '{}': {}".
  virtual Result<std::vector<std::uint8_t>> read_all() const = 0;
};

}  // namespace kolvatine
