// A collection member that is a file opened on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/collection_member.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

class OpenedFileMember final : public CollectionMember {
 public:
  OpenedFileMember(std::string name, SharedFile file, std::uint64_t len)
      : name_(std::move(name)), file_(std::move(file)), len_(len) {}
  std::string name() const override { return name_; }
  std::uint64_t size() const override { return len_; }
  // `len` bytes from offset 0; "failed to read '{}': {}" (io).
  Result<std::vector<std::uint8_t>> read_all() const override;
  const SharedFile& file() const { return file_; }

 private:
  std::string name_;
  SharedFile file_;
  std::uint64_t len_;
};

}  // namespace kolvatine
