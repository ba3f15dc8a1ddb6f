/*
 * Opens the file beneath a differencing image as a read-only HostDevice. open_backing_file asks
 * the OS layer for a regular file under a shared lock, turns each kind of open failure into its
 * refusal, reads the size once, and wraps the handle in BackingFile. BackingFile serves
 * bounds-checked reads within that fixed length, refuses every write, and holds the shared handle
 * for its whole life. The role changes only wording.
 */
#include "image/backing_file.hpp"

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

class BackingFile final : public HostDevice {
 public:
  BackingFile(SharedFile file, std::uint64_t len, std::string path, BackingRole role)
      : file_(std::move(file)), len_(len), path_(std::move(path)), role_(role) {}

  std::uint64_t len() const override { return len_; }

  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Reads must lie wholly within the length taken at open. With a length of 1000, a read of 200
    // bytes at offset 900 is refused before the file is touched.
    if (!span_within(offset, buffer.size(), len_))
      return fail_io(ErrorCategory::Io,
                     format_text("read past end of '{}' (offset {}, length {})", path_, offset, buffer.size()));
    if (auto got = read_exact_at(*file_, offset, buffer); !got)
      return fail_io(ErrorCategory::Io, format_text("read from '{}' failed: {}", path_, got.error().text()));
    return {};
  }

  // Every write is refused with ReadOnly, whatever the offset.
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, format_text("'{}' is open read-only; write denied", path_));
  }

  // Nothing is ever written, so there is nothing to flush.
  Status flush() override { return {}; }

  std::string debug_form() const override {
    // The role picks the debug name, and only the VDI form shows a mode field; doubled braces
    // print as literal braces.
    if (role_ == BackingRole::VdiParent)
      return format_text("VdiParentFile {{ fd: {}, len: {}, mode: ReadOnly, path: \"{}\" }}", file_->fd(), len_, path_);
    return format_text("ParentFile {{ fd: {}, len: {}, path: \"{}\" }}", file_->fd(), len_, path_);
  }

 private:
  SharedFile file_;
  std::uint64_t len_;
  std::string path_;
  BackingRole role_;
};

}  // namespace

Result<std::unique_ptr<HostDevice>> open_backing_file(const std::string& path, BackingRole role) {
  os::OpenRequest request;
  request.regular_only = true;
  request.lock = os::ClaimLock::Shared;
  auto opened = os::open_file(path, request);
  if (!opened) {
    const os::OpenFailure& failure = opened.error();
    // A lock conflict is checked first and becomes Locked rather than Io.
    if (failure.locked)
      return fail_io(ErrorCategory::Locked,
                     format_text("cannot claim '{}' for reading: another process holds write access", path));
    if (failure.not_regular) {
      if (role == BackingRole::VdiParent)
        return fail_io(ErrorCategory::Io, format_text("cannot open '{}' for reading: not a regular file", path));
      return fail_io(ErrorCategory::Io, format_text("'{}' is not a regular file, and a backing file must be one", path));
    }
    return fail_io(ErrorCategory::Io, format_text("cannot open '{}' for reading: {}", path, failure.error.text()));
  }
  // The size is taken once here, so later growth of the file is not seen by reads.
  auto size = (*opened)->size();
  if (!size) return fail_io(ErrorCategory::Io, format_text("failed to stat '{}': {}", path, size.error().text()));
  return std::unique_ptr<HostDevice>(std::make_unique<BackingFile>(std::move(*opened), *size, path, role));
}

}  // namespace kolvatine
