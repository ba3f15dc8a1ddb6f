/*
 * PartitionWindow checks that a read or write of the given size at the given offset fits within
 * length_. It then adds base_ with an overflow check before forwarding to the inner device. Either
 * failure returns an Io error naming the partition length, the operation and the offset, and the
 * inner device is never called.
 */
#include "partition/partition_window.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

Status outside(std::uint64_t length, const char* what, std::uint64_t offset) {
  return fail_io(ErrorCategory::Io,
                 format_text("this partition runs {} bytes and the {} at {} reaches past it", length, what, offset));
}

}  // namespace

Status PartitionWindow::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!span_within(offset, buffer.size(), length_)) return outside(length_, "read", offset);
  // Even when the offset fits the window, base_ plus offset can exceed 64 bits. checked_add
  // reports that as empty instead of wrapping around.
  const std::optional<std::uint64_t> at = checked_add(base_, offset);
  if (!at) return outside(length_, "read", offset);
  return inner_.read_at(*at, buffer);
}

Status PartitionWindow::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!span_within(offset, data.size(), length_)) return outside(length_, "write", offset);
  const std::optional<std::uint64_t> at = checked_add(base_, offset);
  if (!at) return outside(length_, "write", offset);
  return inner_.write_at(*at, data);
}

}  // namespace kolvatine
