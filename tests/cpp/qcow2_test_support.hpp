// Shared pieces of the qcow2 tests: container devices over memory and over files (with a capture
// that gathers writes the way a commit does), fixtures made with qemu-img and qemu-io, and small
// byte helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/host_device.hpp"
#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "support.hpp"

namespace qcow2test {

using kolvatine::ErrorCategory;
using kolvatine::HostDevice;
using kolvatine::Status;

// A container that lives in memory and grows with writes past its end, as a file does.
class MemoryHost final : public HostDevice {
 public:
  explicit MemoryHost(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return kolvatine::fail_io(ErrorCategory::Io, "read past end of the memory container");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (offset + data.size() > (64u << 20)) return kolvatine::fail_io(ErrorCategory::Io, "memory container full");
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "MemoryHost"; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A container file opened for reading and writing. While a capture is installed every write
// lands in an in-memory copy of the file and reads come from it; applying the capture writes
// the copy back, dropping it leaves the file as it was. This is the shape of the commit's
// capture in the claimed file device.
class FileHost final : public HostDevice {
 public:
  explicit FileHost(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) len_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileHost() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t len() const override { return capture_ ? capture_->size() : len_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > len() || buffer.size() > len() - offset)
      return kolvatine::fail_io(ErrorCategory::Io, "read past end of the test file");
    if (capture_) {
      std::memcpy(buffer.data(), capture_->data() + offset, buffer.size());
      return {};
    }
    if (buffer.empty()) return {};
    if (::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(buffer.size()))
      return kolvatine::fail_io(ErrorCategory::Io, "short read from the test file");
    return {};
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    ++writes_;
    if (fail_after_ && writes_ > *fail_after_) return kolvatine::fail_io(ErrorCategory::Io, "injected write failure");
    if (capture_) {
      if (offset + data.size() > capture_->size()) capture_->resize(offset + data.size());
      std::memcpy(capture_->data() + offset, data.data(), data.size());
      return {};
    }
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size()))
      return kolvatine::fail_io(ErrorCategory::Io, "short write to the test file");
    len_ = std::max<std::uint64_t>(len_, offset + data.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "FileHost"; }

  void install_capture() {
    capture_.emplace(len_);
    if (len_ > 0) (void)::pread(fd_, capture_->data(), len_, 0);
  }
  void drop_capture() { capture_.reset(); }
  void apply_capture() {
    std::vector<std::uint8_t> copy = std::move(*capture_);
    capture_.reset();
    ASSERT_TRUE(write_at(0, copy).has_value());
  }
  // Every write after the next `n` is refused.
  void fail_writes_after(std::optional<std::uint64_t> n) {
    writes_ = 0;
    fail_after_ = n;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t len_ = 0;
  std::optional<std::vector<std::uint8_t>> capture_;
  std::uint64_t writes_ = 0;
  std::optional<std::uint64_t> fail_after_;
};

inline bool have_qemu() { return kvtest::have_tool("qemu-img") && kvtest::have_tool("qemu-io"); }

#define QCOW2_REQUIRE_QEMU() \
  if (!::qcow2test::have_qemu()) GTEST_SKIP() << "qemu-img and qemu-io are not installed"

inline std::string q(const std::filesystem::path& p) { return kvtest::shell_quote(p.string()); }

// Runs a qemu-io script (one -c per command) on an image.
inline void qemu_io(const std::filesystem::path& image, const std::vector<std::string>& commands,
                    const std::string& format = "qcow2") {
  std::string command = "qemu-io -f " + format;
  for (const std::string& c : commands) command += " -c " + kvtest::shell_quote(c);
  kvtest::run_ok(command + " " + q(image) + " >/dev/null");
}

// The oracle: the virtual disk as qemu-img lays it out raw.
inline std::vector<std::uint8_t> qemu_raw(const kvtest::TempDir& dir, const std::filesystem::path& image) {
  const std::filesystem::path out = dir / (image.filename().string() + ".oracle.raw");
  kvtest::run_ok("qemu-img convert -O raw " + q(image) + " " + q(out));
  std::vector<std::uint8_t> bytes = kvtest::read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

// A raw disk that has something of everything: incompressible data, runs of zeros, a repeating
// text that compresses well, and a length that is no multiple of the larger cluster sizes.
inline std::vector<std::uint8_t> mixed_disk(std::size_t length, std::uint64_t seed) {
  std::vector<std::uint8_t> disk(length, 0);
  const std::vector<std::uint8_t> noise = kvtest::random_bytes(length, seed);
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789\n";
  for (std::size_t at = 0; at < length; at += 192 * 1024) {
    for (std::size_t i = at; i < std::min(length, at + 64 * 1024); ++i) disk[i] = noise[i];
    for (std::size_t i = at + 64 * 1024; i < std::min(length, at + 128 * 1024); ++i)
      disk[i] = static_cast<std::uint8_t>(text[i % text.size()]);
    // The last third of each period stays zero.
  }
  return disk;
}

struct CheckReport {
  int corruptions = -1;
  int leaks = -1;
  int check_errors = -1;
  std::string text;
};

// `qemu-img check` as numbers; the JSON has one integer field per count, 0 or absent.
inline CheckReport qemu_check(const std::filesystem::path& image) {
  CheckReport report;
  report.text = kvtest::run("qemu-img check --output=json " + q(image) + " 2>&1").out;
  auto field = [&](const char* name) {
    std::smatch m;
    if (std::regex_search(report.text, m, std::regex(std::string("\"") + name + "\":\\s*(\\d+)")))
      return std::stoi(m[1].str());
    return 0;
  };
  report.corruptions = field("corruptions");
  report.leaks = field("leaks");
  report.check_errors = field("check-errors");
  return report;
}

inline kolvatine::Result<kolvatine::Qcow2> open_file(const std::filesystem::path& path,
                                                     const kolvatine::Qcow2ParentReconcile& reconcile = {}) {
  auto host = std::make_unique<FileHost>(path);
  return kolvatine::open_qcow2_chain(std::move(host), path.string(), reconcile);
}

inline std::uint64_t be64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}
inline void put_be64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

// Patches bytes of a file in place.
inline void patch_file(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> file = kvtest::read_file(path);
  ASSERT_LE(offset + bytes.size(), file.size());
  std::memcpy(file.data() + offset, bytes.data(), bytes.size());
  kvtest::write_file(path, file);
}

}  // namespace qcow2test
