// One entry of a declared collection of sources (one disk spread over many stream files), as
// the collection readers see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolvatine {

class CollectionMember {
 public:
  virtual ~CollectionMember() = default;
  virtual std::string name() const = 0;
  virtual std::uint64_t size() const = 0;
  // The whole member as bytes.
  virtual Result<std::vector<std::uint8_t>> read_all() const = 0;
};

}  // namespace kolvatine
