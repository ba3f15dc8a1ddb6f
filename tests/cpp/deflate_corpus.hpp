// Streams made by Python's zlib over data of many kinds and sizes, for the DEFLATE and zlib tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

struct CorpusStream {
  std::string name;   // e.g. "text.L6.raw"
  std::string kind;   // the data it compresses, e.g. "text"
  bool zlib = false;  // zlib-wrapped, else raw DEFLATE
  std::vector<std::uint8_t> bytes;
};

struct DeflateCorpus {
  std::filesystem::path dir;
  std::vector<CorpusStream> streams;
  std::map<std::string, std::vector<std::uint8_t>> data;  // by kind
};

// Made once per test run; empty (with a test failure) when python3 is missing.
const DeflateCorpus& deflate_corpus();

}  // namespace kvtest
