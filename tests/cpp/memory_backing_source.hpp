// A backing source over bytes in memory, shared with the test so it can corrupt them under a
// live reader, and recording the offsets read.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "flux/store/layer_backing.hpp"

namespace kvtest {

class MemoryBackingSource final : public kolvatine::BackingSource {
 public:
  explicit MemoryBackingSource(std::shared_ptr<std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  kolvatine::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (reads_) reads_->push_back(offset);
    if (offset > bytes_->size() || buffer.size() > bytes_->size() - offset) {
      return kolvatine::fail_io(kolvatine::ErrorCategory::Io,
                                "failed to read a layer backing: unexpected end of file");
    }
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_->data() + offset, buffer.size());
    return {};
  }

  // Where every later read starts is appended to `reads`.
  void record_reads(std::shared_ptr<std::vector<std::uint64_t>> reads) { reads_ = std::move(reads); }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
  std::shared_ptr<std::vector<std::uint64_t>> reads_;
};

}  // namespace kvtest
