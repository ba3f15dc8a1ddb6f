// One entry of a declared collection of sources (one disk spread over many stream files), as
// the collection readers see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class CollectionMember {
 public:
  virtual ~CollectionMember() = default;
  virtual std::string name() const = 0;
  virtual std::uint64_t size() const = 0;
  // The whole member as bytes.
  virtual Result<std::vector<std::uint8_t>> read_all() const = 0;
};

// Bytes [offset, offset + size) of `file` as a new vector, for the member called `name`; an
// empty span reads nothing. A failed or short read is refused with "failed to read '{}': {}"
// (io).
Result<std::vector<std::uint8_t>> read_member_bytes(const std::string& name, const FileHandle& file,
                                                    std::uint64_t offset, std::uint64_t size);

}  // namespace kolvatine
