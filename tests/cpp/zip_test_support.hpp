// Opening archives made by outside tools, and running the Python programs that make them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_reader.hpp"
#include "archive/zip_archive.hpp"
#include "io/claim.hpp"
#include "support.hpp"

namespace kvtest {

// Runs `program` with python3 in `dir` (zipfile, zlib and struct are at hand there).
inline void run_python(const std::filesystem::path& dir, const std::string& program) {
  write_file(dir / "make.py", std::vector<std::uint8_t>(program.begin(), program.end()));
  run_ok("cd " + shell_quote(dir.string()) + " && python3 make.py");
}

struct OpenedZip {
  kolvatine::SharedFile file;
  kolvatine::Result<kolvatine::SharedArchiveReader> reader;
};

inline OpenedZip open_zip_file(const std::filesystem::path& path) {
  auto file = kolvatine::open_claimed(path, false);
  EXPECT_TRUE(file.has_value()) << path;
  if (!file) return {nullptr, std::unexpected(file.error())};
  auto size = (*file)->size();
  EXPECT_TRUE(size.has_value());
  return {*file, kolvatine::open_zip(*file, size.value_or(0))};
}

// The bytes a span holds: in its spool, or else in the archive.
inline std::vector<std::uint8_t> span_bytes(const kolvatine::FileHandle& archive, const kolvatine::MemberSpan& span) {
  std::vector<std::uint8_t> bytes(span.size);
  auto read = kolvatine::read_exact_at(span.spool ? *span.spool : archive, span.offset, bytes);
  EXPECT_TRUE(read.has_value());
  return bytes;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace kvtest
