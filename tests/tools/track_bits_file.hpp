// Track bits handed to the test-side recorders by the Python tests: one line per track, its
// half-track index on the 96 tpi grid (0 = track 1), a blank, then its bits as '0' and '1'
// characters, the ring starting where the capture should.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

inline std::map<int, std::vector<std::uint8_t>> read_track_bits(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  std::map<int, std::vector<std::uint8_t>> tracks;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    int index = -1;
    std::string bits;
    fields >> index >> bits;
    if (index < 0 || index > 83 || bits.empty() || bits.find_first_not_of("01") != std::string::npos) {
      std::fprintf(stderr, "%s: a line that is not '<half-track index> <bits>'\n", path);
      std::exit(1);
    }
    std::vector<std::uint8_t>& ring = tracks[index];
    for (const char bit : bits) ring.push_back(bit == '1');
  }
  return tracks;
}

}  // namespace kvtest
