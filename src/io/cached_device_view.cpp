/*
 * Sends a view's reads and writes through the session cache, first checking each read against the
 * open's narrowing when one is set.
 */
#include "io/cached_device_view.hpp"

namespace kolvatine {

Status CachedDeviceView::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (narrowing_ != nullptr) KV_CHECK(narrowing_->check_readable_extent(offset, buffer.size()));
  return cache_.read(inner_, offset, buffer);
}

Status CachedDeviceView::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return cache_.write(inner_, offset, data);
}

}  // namespace kolvatine
