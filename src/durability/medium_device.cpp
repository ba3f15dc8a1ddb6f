/*
 * Presents a claimed file as a device whose reads and writes either go straight to the file or,
 * while a commit has a capture installed, into the capture's cache, so the file stays untouched
 * until the capture is applied. Under a capture, a CapturedFileView built per call supplies the
 * cache's misses: the file's bytes below its old length, then zeros. A commit installs a capture,
 * lets writes collect, takes it back out, journals it, and then hands it to apply_capture.
 * apply_capture writes the dirty extents through the now plain device and flushes the file.
 */
#include "durability/medium_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <utility>  // std::in_range, used by common/checked.hpp

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "io/claim.hpp"

namespace kolvatine {

namespace {

// Wraps a platform failure as an io-category error naming the operation and the path. The direct
// file paths of MediumDevice use it, while the captured view words its own read failure.
Error op_failed(const char* what, const std::string& path, const OsError& error) {
  return Error::io(ErrorCategory::Io, format_text("{} '{}' failed: {}", what, path, error.text()));
}

// Shows the descriptor of a held handle, or None when the shared pointer is empty, for
// debug_string.
std::string handle_text(const SharedFile& file) {
  return file ? format_text("FileHandle({})", file->fd()) : std::string("None");
}

}  // namespace

// bound_for turns the byte budget into the cache's bound, and the false keeps pre-spill off, as
// the Capture field requires.
Capture Capture::fresh(std::uint64_t cache_bytes, std::uint64_t len) {
  return Capture{SessionCache(SessionCache::bound_for(cache_bytes), false), len};
}

std::string Capture::debug_string() const {
  return format_text("Capture {{ cache: {}, len: {} }}", cache.debug_string(), len);
}

// Splits the buffer at the file's old length: bytes below file_len_ come from the file at base_ +
// offset, and the rest are zero-filled. With file_len_ 100, offset 90 and a 20-byte buffer, 10
// bytes are read and 10 zeroed. An offset of 100 or more reads nothing and zeroes all 20.
Status CapturedFileView::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::uint64_t from_file = 0;
  if (offset < file_len_) from_file = std::min<std::uint64_t>(buffer.size(), file_len_ - offset);
  if (from_file > 0) {
    // A file position that would pass 2^64 is answered as EINVAL rather than read.
    const auto at = checked_add<std::uint64_t>(base_, offset);
    OsStatus got = at ? read_exact_at(file_, *at, buffer.first(from_file)) : std::unexpected(OsError::from_errno(EINVAL));
    if (!got) return fail_io(ErrorCategory::Io, format_text("read from '{}' failed: {}", path_, got.error().text()));
  }
  std::memset(buffer.data() + from_file, 0, buffer.size() - from_file);
  return {};
}

// The refusal keeps a cache from ever writing through to the file. The capture's writes stay in
// its cache until apply_capture.
Status CapturedFileView::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return fail_io(ErrorCategory::Io, "the file beneath a capture is never written directly");
}

MediumDevice::MediumDevice(SharedFile claim, std::uint64_t base, std::uint64_t len, AccessMode mode, std::string path)
    : claim_(claim), backing_(std::move(claim)), base_(base), len_(len), mode_(mode), path_(std::move(path)) {}

// The bound is len(), so under a capture a read may reach bytes the capture grew past the file.
// Those come from the cache, or as zeros from the view.
Status MediumDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!span_within(offset, buffer.size(), len())) {
    return fail_io(ErrorCategory::Io,
                   format_text("read past end of '{}' (offset {}, length {})", path_, offset, buffer.size()));
  }
  if (capture_) {
    // The view is built per call so that it sees the current capture length, which every growing
    // write changes.
    CapturedFileView view(*backing_, path_, base_, capture_->len, len_);
    return capture_->cache.read(view, offset, buffer);
  }
  if (buffer.empty()) return {};
  const auto at = checked_add<std::uint64_t>(base_, offset);
  OsStatus got = at ? read_exact_at(*backing_, *at, buffer) : std::unexpected(OsError::from_errno(EINVAL));
  if (!got) return fail(op_failed("read from", path_, got.error()));
  return {};
}

Status MediumDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (mode_ == AccessMode::ReadOnly) {
    return fail_io(ErrorCategory::ReadOnly, format_text("'{}' is open read-only; write denied", path_));
  }
  // A range whose end passes 2^64 lies past any end a file can have.
  const auto end = checked_add<std::uint64_t>(offset, data.size());
  if (!end) return fail(op_failed("write to", path_, OsError::from_errno(EFBIG)));
  // Under a capture the write lands only in the cache, and the capture's length grows to the
  // write's end. A 512-byte write at 1000 over a 1200-byte capture makes it 1512.
  if (capture_) {
    CapturedFileView view(*backing_, path_, base_, capture_->len, len_);
    KV_CHECK(capture_->cache.write(view, offset, data));
    capture_->len = std::max(capture_->len, *end);
    return {};
  }
  // len_ grows only after the file write succeeded, so a failed write leaves the recorded length
  // as it was.
  KV_CHECK(write_file(offset, data));
  len_ = std::max(len_, *end);
  return {};
}

Status MediumDevice::write_file(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const auto at = checked_add<std::uint64_t>(base_, offset);
  OsStatus written = at ? write_all_at(*backing_, *at, data) : std::unexpected(OsError::from_errno(EFBIG));
  if (!written) return fail(op_failed("write to", path_, written.error()));
  return {};
}

Status MediumDevice::flush() {
  // A captured device has put nothing on the file, so there is nothing to flush. The file is
  // flushed by apply_capture after the extents are written.
  if (capture_) return {};
  if (auto synced = backing_->sync(); !synced) return fail(op_failed("flush", path_, synced.error()));
  return {};
}

std::optional<FileRun> MediumDevice::file_run(std::uint64_t offset, std::uint64_t length) const {
  // No direct run is offered under a capture, because the cache may hold newer bytes than the
  // file. Without one, the range must lie within the file's length, and its position must not
  // overflow past base_.
  if (capture_ || !span_within(offset, length, len_)) return std::nullopt;
  const auto at = checked_add<std::uint64_t>(base_, offset);
  if (!at) return std::nullopt;
  return FileRun{backing_.get(), *at};
}

// The cut applies to the whole file, ignoring base_. len_ is recorded only once both the cut and
// its flush have succeeded.
Status MediumDevice::set_len(std::uint64_t length) {
  if (auto cut = backing_->set_len(length); !cut) return fail(op_failed("truncate", path_, cut.error()));
  if (auto synced = backing_->sync(); !synced) return fail(op_failed("flush", path_, synced.error()));
  len_ = length;
  return {};
}

std::string MediumDevice::debug_string() const {
  return format_text("MediumDevice {{ _claim: {}, backing: {}, base: {}, len: {}, mode: {}, path: \"{}\", capture: {} }}",
                     handle_text(claim_), handle_text(backing_), base_, len_, access_mode_name(mode_), path_,
                     capture_ ? format_text("Some({})", capture_->debug_string()) : std::string("None"));
}

// The device's length starts as the file's measured size, and its mode follows `writable`.
Result<MediumDevice> open_medium_device(const std::string& path, bool writable) {
  SharedFile claim = KV_TRY(open_claimed(path, writable));
  auto size = claim->size();
  if (!size) return fail_io(ErrorCategory::Io, format_text("failed to stat '{}': {}", path, size.error().text()));
  return MediumDevice(std::move(claim), 0, *size, writable ? AccessMode::ReadWrite : AccessMode::ReadOnly, path);
}

// The extents go through write_at, so the capture must already be taken from the device, or they
// would land back in its cache. Extents at or past the capture's length are skipped, and one that
// straddles it is shortened. With len 1000, an extent at 900 writes min(kExtentSize, 100) bytes.
Status apply_capture(MediumDevice& device, Capture& capture) {
  const std::uint64_t len = capture.len;
  KV_CHECK(capture.cache.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
    if (offset >= len) return {};
    return device.write_at(offset, bytes.first(std::min(kExtentSize, len - offset)));
  }));
  return device.flush();
}

}  // namespace kolvatine
