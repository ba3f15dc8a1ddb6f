/*
 * Implements the shared test fixtures: a temporary directory made with mkdtemp and removed
 * recursively, a guard that swaps TMPDIR and later restores or unsets it, shell command runners
 * built on popen, small file and byte helpers, and a byte-vector device. run captures standard
 * output and decodes the wait status, and run_ok and have_tool both go through it. TempDir reads
 * TMPDIR when it is constructed, so a ScopedTmpdir made earlier decides where the directory goes.
 */
#include "support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kvtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the trailing six X characters in
  // place, so the pattern is copied into a writable, NUL-terminated buffer.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kolvatine-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // A failure to create the directory aborts the whole test binary, not just the current test.
  if (!mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedTmpdir::ScopedTmpdir(const std::string& value) {
  // old_ stays empty when TMPDIR was unset, so the destructor unsets the variable instead of
  // setting it to an empty value.
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  setenv("TMPDIR", value.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (old_) setenv("TMPDIR", old_->c_str(), 1);
  else unsetenv("TMPDIR");
}

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[65536];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
  const int status = pclose(pipe);
  // A command ended by a signal reports -1. A failed popen also leaves the default -1 with empty
  // output.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string run_ok(const std::string& command) {
  CommandResult result = run(command);
  EXPECT_EQ(result.status, 0) << "command failed: " << command;
  return result.out;
}

bool have_tool(const std::string& name) { return run("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0; }

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each single quote closes the quoted text, adds an escaped quote, and reopens it, so it's
    // becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint64_t seed) {
  std::vector<std::uint8_t> out(length);
  // The seed is spread by a multiply and offset by one, so seed 0 still starts from state 1, not
  // from the all-zero state xorshift cannot leave.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each output byte is bits 24 to 31 of the state after one 13/7/17 xorshift step.
    out[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

kolvatine::Status MemoryDevice::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Comparing the length against size minus offset, only after checking offset against size,
  // avoids overflow in offset plus length. A zero-length read exactly at the end succeeds.
  if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
    return kolvatine::fail_io(kolvatine::ErrorCategory::Unavailable, "read past the end of the memory device");
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

kolvatine::Status MemoryDevice::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // The read-only check comes first, so a read-only device reports ReadOnly even for an
  // out-of-range write.
  if (!writable_) return kolvatine::fail_io(kolvatine::ErrorCategory::ReadOnly, "the memory device is read-only");
  if (offset > bytes_.size() || data.size() > bytes_.size() - offset)
    return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "write past the end of the memory device");
  std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return {};
}

}  // namespace kvtest
