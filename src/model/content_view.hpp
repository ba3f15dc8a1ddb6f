// A medium's content device for the length of one call: the disk image seen through the
// medium's write-back cache, with the open's readable extents applied to every read.
#pragma once

#include "io/cached_device_view.hpp"
#include "model/assurance.hpp"
#include "model/medium.hpp"

namespace kolvatine {

class NarrowingCheck final : public ReadableExtentCheck {
 public:
  explicit NarrowingCheck(const ReadableNarrowing& narrowing) : narrowing_(narrowing) {}
  Status check_readable_extent(std::uint64_t offset, std::uint64_t length) const override {
    return kolvatine::check_readable_extent(narrowing_, offset, length);
  }

 private:
  const ReadableNarrowing& narrowing_;
};

class DiskContentView {
 public:
  explicit DiskContentView(DiskMedium& medium)
      : check_(medium.narrowing),
        view_(medium.image->as_device(), *medium.cache, medium.narrowing.condition ? &check_ : nullptr) {}
  Device& device() { return view_; }

 private:
  NarrowingCheck check_;
  CachedDeviceView view_;
};

}  // namespace kolvatine
