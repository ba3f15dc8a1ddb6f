// Shared fixtures for the core tests: temporary directories, outside tools, an in-memory device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/device.hpp"

namespace kvtest {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets TMPDIR (where session storage goes) for one test and puts it back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
};

// Runs `command` through /bin/sh, capturing standard output (standard error passes through).
CommandResult run(const std::string& command);
// Like run(), but fails the current test when the command does not exit 0.
std::string run_ok(const std::string& command);
bool have_tool(const std::string& name);
std::string shell_quote(const std::string& text);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Deterministic pseudo-random bytes (xorshift), for fixtures that must not compress.
std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint64_t seed);

// A Device over a byte vector, for readers tested apart from files.
class MemoryDevice : public kolvatine::Device {
 public:
  explicit MemoryDevice(std::vector<std::uint8_t> bytes, bool writable = true)
      : bytes_(std::move(bytes)), writable_(writable) {}
  std::uint64_t len() const override { return bytes_.size(); }
  kolvatine::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  kolvatine::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  kolvatine::Status flush() override { return {}; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool writable_;
};

}  // namespace kvtest
