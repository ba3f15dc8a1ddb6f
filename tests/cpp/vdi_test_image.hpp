// Fixtures for the VDI tests: container hosts in memory and on disk, and images built from the
// published header layout so that chains, refusals and block maps can be set up byte by byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format_text.hpp"
#include "io/host_device.hpp"
#include "image/vdi_header.hpp"

namespace kvtest {

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

inline kolvatine::VdiIdentity identity(std::uint8_t seed) {
  kolvatine::VdiIdentity id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(seed * 17 + i * 29 + 1);
  return id;
}

// One image laid out as the format publishes it: a 512-byte header, the block map at 512, the
// data area at the next 512-byte boundary after the map.
struct VdiSpec {
  std::uint32_t image_type = 1;  // 1 dynamic, 2 fixed, 4 differencing
  std::uint32_t major = 1;
  std::uint32_t minor = 1;
  std::uint32_t header_size = 400;
  std::uint32_t flags = 0;
  std::uint32_t block_size = 4096;
  std::uint32_t blocks = 16;
  std::optional<std::uint64_t> disk_size;  // blocks * block_size when absent
  std::uint32_t extra = 0;
  // Entries of the block map; all free when empty (a fixed image maps block i to i).
  std::vector<std::uint32_t> map;
  std::optional<std::uint32_t> allocated;  // counted from `map` when absent
  kolvatine::VdiIdentity own = identity(1);
  kolvatine::VdiIdentity parent{};
  std::optional<std::uint32_t> map_offset;
  std::optional<std::uint32_t> data_offset;
  // The data blocks in storage order; filled with a pattern of the block index when absent.
  std::vector<std::vector<std::uint8_t>> data;
};

inline std::vector<std::uint8_t> build_vdi(VdiSpec s) {
  if (s.map.empty()) {
    s.map.assign(s.blocks, kolvatine::VDI_BLOCK_FREE);
    if (s.image_type == 2)
      for (std::uint32_t i = 0; i < s.blocks; ++i) s.map[i] = i;
  }
  std::uint32_t stored = 0;
  for (std::uint32_t e : s.map)
    if (e < kolvatine::VDI_BLOCK_ZERO) stored = std::max(stored, e + 1);
  const std::uint32_t allocated = s.allocated.value_or(stored);
  const std::uint32_t map_offset = s.map_offset.value_or(512);
  const std::uint32_t data_offset = s.data_offset.value_or((map_offset + 4 * s.blocks + 511) / 512 * 512);
  std::vector<std::uint8_t> b(data_offset, 0);
  const char text[] = "<<< test VirtualBox Disk Image >>>\n";
  std::memcpy(b.data(), text, sizeof text - 1);
  put32(b, 64, kolvatine::VDI_SIGNATURE);
  put32(b, 68, s.major << 16 | s.minor);
  put32(b, 72, s.header_size);
  put32(b, 76, s.image_type);
  put32(b, 80, s.flags);
  put32(b, 340, map_offset);
  put32(b, 344, data_offset);
  put64(b, 368, s.disk_size.value_or(static_cast<std::uint64_t>(s.blocks) * s.block_size));
  put32(b, 376, s.block_size);
  put32(b, 380, s.extra);
  put32(b, 384, s.blocks);
  put32(b, 388, allocated);
  std::memcpy(b.data() + 392, s.own.data(), 16);
  std::memcpy(b.data() + 424, s.parent.data(), 16);
  if (b.size() < map_offset + 4ull * s.blocks) b.resize(map_offset + 4ull * s.blocks);
  for (std::uint32_t i = 0; i < s.blocks && i < s.map.size(); ++i) put32(b, map_offset + 4 * i, s.map[i]);
  const std::uint32_t data_blocks = s.image_type == 2 ? s.blocks : std::max(stored, allocated);
  for (std::uint32_t n = 0; n < data_blocks; ++n) {
    std::vector<std::uint8_t> block(s.block_size, static_cast<std::uint8_t>(0xA0 + n));
    if (n < s.data.size()) block = s.data[n];
    block.resize(s.block_size);
    b.insert(b.end(), block.begin(), block.end());
  }
  return b;
}

// A container in memory that grows with writes and remembers each write's place and length.
class MemoryHost final : public kolvatine::HostDevice {
 public:
  explicit MemoryHost(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  kolvatine::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "read past the end of the memory host");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }
  kolvatine::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (refuse_writes) return kolvatine::fail_io(kolvatine::ErrorCategory::ReadOnly, "the memory host is read-only");
    writes.emplace_back(offset, data.size());
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
  }
  kolvatine::Status flush() override { return {}; }
  std::string debug_form() const override { return "MemoryHost"; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
  bool refuse_writes = false;

 private:
  std::vector<std::uint8_t> bytes_;
};

// A container file opened for reading and writing with no claim, so that outside tools can look
// at it as soon as the host is dropped.
class FileHost final : public kolvatine::HostDevice {
 public:
  explicit FileHost(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FileHost() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t len() const override {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  kolvatine::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset + buffer.size() > len()) return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "read past end");
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
      if (n <= 0) return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "read failed");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  kolvatine::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n <= 0) return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "write failed");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  kolvatine::Status flush() override {
    if (::fsync(fd_) != 0) return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "flush failed");
    return {};
  }
  std::string debug_form() const override { return kolvatine::format_text("FileHost(\"{}\")", path_); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kvtest
