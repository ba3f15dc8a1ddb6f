/*
 * Copies a byte run between two files with copy_file_range in requests of at most 1 GiB, passing
 * explicit offsets so neither descriptor's file position is used. When the kernel refuses the call
 * itself, the rest from the point reached goes to a read-and-write loop through a buffer of at
 * most 1 MiB, and the two counts are added. Both loops stop early only where the source reads as
 * ended.
 */
#include "os/copy_range.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "os/eintr.hpp"

namespace kolvatine::os {

namespace {

using os_detail::retry_interrupted;

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// What one kernel copy is asked for: large enough that the calls cost nothing beside the bytes.
constexpr std::uint64_t kKernelPiece = std::uint64_t{1} << 30;
// The buffer of the read-and-write fallback.
constexpr std::size_t kFallbackPiece = std::size_t{1} << 20;

// The errors with which the kernel declines the call itself rather than failing a transfer.
bool kernel_declines(int error) {
  // Any other error from copy_file_range ends the copy with that error instead of falling back.
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

OsResult<std::uint64_t> copy_through_memory(const FileHandle& from, std::uint64_t from_offset, const FileHandle& to,
                                            std::uint64_t to_offset, std::uint64_t length) {
  // The buffer is no larger than the run, so a 4 KiB remainder allocates 4 KiB rather than 1 MiB.
  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFallbackPiece));
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[piece_size]);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece_size));
    auto got = from.read_some_at(from_offset + done, std::span<std::uint8_t>(buffer.get(), want));
    if (!got) return std::unexpected(got.error());
    // A read of zero bytes means the source has ended, so fewer bytes than asked are reported.
    if (*got == 0) break;
    if (auto put = write_all_at(to, to_offset + done, std::span<const std::uint8_t>(buffer.get(), *got)); !put)
      return std::unexpected(put.error());
    done += *got;
  }
  return done;
}

}  // namespace

OsResult<std::uint64_t> copy_file_run(const FileHandle& from, std::uint64_t from_offset, const FileHandle& to,
                                      std::uint64_t to_offset, std::uint64_t length) {
  // A run whose end would pass the largest off_t is refused as the kernel would: EINVAL on the
  // source side, EFBIG on the destination side.
  if (!span_within(from_offset, length, kMaxOffset)) return os_fail(EINVAL);
  if (!span_within(to_offset, length, kMaxOffset)) return os_fail(EFBIG);
  std::uint64_t done = 0;
  while (done < length) {
    loff_t in = static_cast<loff_t>(from_offset + done);
    loff_t out = static_cast<loff_t>(to_offset + done);
    const std::size_t want = static_cast<std::size_t>(std::min(length - done, kKernelPiece));
    const ssize_t n = retry_interrupted([&] { return ::copy_file_range(from.fd(), &in, to.fd(), &out, want, 0); });
    if (n < 0) {
      if (!kernel_declines(errno)) return os_fail(errno);
      // For example, if 2 GiB were copied before EXDEV, the memory loop starts 2 GiB into both
      // files and its count is added to those 2 GiB.
      auto rest = copy_through_memory(from, from_offset + done, to, to_offset + done, length - done);
      if (!rest) return std::unexpected(rest.error());
      return done + *rest;
    }
    if (n == 0) break;  // the source ends here
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace kolvatine::os
