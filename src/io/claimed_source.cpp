/*
 * Reads a window [base, base + len) of a borrowed handle, refusing any range that passes the
 * window and every write.
 */
#include "io/claimed_source.hpp"

#include <cerrno>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

Error read_past_end_of_image(std::uint64_t offset, std::uint64_t length) {
  return Error::io(ErrorCategory::Io, format_text("read past end of image (offset {}, length {})", offset, length));
}

Status ClaimedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!span_within(offset, buffer.size(), len_)) return fail(read_past_end_of_image(offset, buffer.size()));
  // The bounds check runs first, so an empty read is accepted only at offsets span_within accepts.
  if (buffer.empty()) return {};
  // base_ + offset can overflow even after the window check passes; that case is reported as
  // EINVAL rather than wrapping to a wrong file offset.
  const auto at = checked_add<std::uint64_t>(base_, offset);
  OsStatus got = at ? read_exact_at(handle_, *at, buffer) : std::unexpected(OsError::from_errno(EINVAL));
  if (!got) return fail_io(ErrorCategory::Io, format_text("read from claimed source failed: {}", got.error().text()));
  return {};
}

Status ClaimedSource::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return fail_io(ErrorCategory::ReadOnly, "a claimed identification source is read-only");
}

}  // namespace kolvatine
