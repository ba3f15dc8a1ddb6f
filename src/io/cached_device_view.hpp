// A medium's content device seen through the medium's SessionCache: reads are checked against
// the readable extents the open established, writes land in the cache and nothing reaches the
// inner device before a commit. Built for the length of one call.
#pragma once

#include <cstdint>
#include <span>

#include "io/cache.hpp"
#include "io/device.hpp"
#include "common/error.hpp"

namespace kolvatine {

// The part of an open's assurance the read paths consult: allows [offset, offset + length)
// or answers the refusal (the end saturates at 2^64 - 1, never wraps).
class ReadableExtentCheck {
 public:
  virtual ~ReadableExtentCheck() = default;
  virtual Status check_readable_extent(std::uint64_t offset, std::uint64_t length) const = 0;
};

class CachedDeviceView final : public Device {
 public:
  // `narrowing` is null when the open did not narrow reads.
  CachedDeviceView(Device& inner, SessionCache& cache, const ReadableExtentCheck* narrowing = nullptr)
      : inner_(inner), cache_(cache), narrowing_(narrowing) {}
  std::uint64_t len() const override { return inner_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  Status flush() override { return {}; }

 private:
  Device& inner_;
  SessionCache& cache_;
  const ReadableExtentCheck* narrowing_;
};

}  // namespace kolvatine
