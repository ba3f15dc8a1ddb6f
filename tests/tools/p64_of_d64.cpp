// Test-side fixture maker for the Python tests and the bench: a d64 recorded track by track as
// the drive writes it, then stored as a P64 by the test-side writer (both written from the
// published formats, never by the library under test).
//   kolvatine_p64_of_d64 IN.d64 OUT.p64                 every track at its whole half-track
//   kolvatine_p64_of_d64 IN.d64 OUT.p64 seam            each capture begins inside a data block
//   kolvatine_p64_of_d64 IN.d64 OUT.p64 echo OTHER.d64  track 18 of OTHER.d64 also at half-track 37
//   kolvatine_p64_of_d64 TRACKS.txt OUT.p64 bits        the track bits of TRACKS.txt as they stand
#include <cstdio>
#include <cstring>
#include <string>

#include "c1541_test_support.hpp"
#include "support.hpp"
#include "track_bits_file.hpp"

namespace {

std::vector<std::uint8_t> read_d64(const char* path) {
  std::vector<std::uint8_t> d64 = kvtest::read_file(path);
  if (d64.size() != kvtest::kD64Bytes) {
    std::fprintf(stderr, "%s holds %zu bytes, and a 35-track d64 holds %zu\n", path, d64.size(), kvtest::kD64Bytes);
    std::exit(1);
  }
  return d64;
}

kvtest::P64TestChunk track_chunk(const std::vector<std::uint8_t>& d64, std::uint32_t track, std::uint8_t index) {
  const std::size_t bam = kvtest::d64_offset(18, 0);
  const std::array<std::uint8_t, 2> id = {d64[bam + 0xA2], d64[bam + 0xA3]};
  const std::vector<std::uint8_t> bits = kvtest::gcr_track_bits(d64, track, id);
  return kvtest::p64_track_chunk(index, kvtest::p64_deltas(kvtest::pulses_of_bits(bits)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 4 ? argv[3] : "";
  if (!(argc == 3 || (argc == 4 && (mode == "seam" || mode == "bits")) || (argc == 5 && mode == "echo"))) {
    std::fprintf(stderr, "usage: %s IN.d64 OUT.p64 [seam | echo OTHER.d64] | %s TRACKS.txt OUT.p64 bits\n", argv[0],
                 argv[0]);
    return 2;
  }
  if (mode == "bits") {
    std::vector<kvtest::P64TestChunk> chunks;
    for (const auto& [index, bits] : kvtest::read_track_bits(argv[1]))
      chunks.push_back(kvtest::p64_track_chunk(static_cast<std::uint8_t>(index + 2),
                                               kvtest::p64_deltas(kvtest::pulses_of_bits(bits))));
    kvtest::write_file(argv[2], kvtest::p64_file(chunks));
    return 0;
  }
  const std::vector<std::uint8_t> d64 = read_d64(argv[1]);
  std::vector<std::uint8_t> p64;
  if (mode == "seam") {
    p64 = kvtest::p64_of_d64(d64, [](std::uint32_t track, std::vector<std::uint8_t> bits) {
      return kvtest::rotate_bits(bits, kvtest::gcr_data_block_bit(track, (track * 5) % 17) + 100 + track * 37);
    });
  } else if (mode == "echo") {
    const std::vector<std::uint8_t> other = read_d64(argv[4]);
    std::vector<kvtest::P64TestChunk> chunks;
    for (std::uint32_t track = 1; track <= 35; ++track) {
      chunks.push_back(track_chunk(d64, track, static_cast<std::uint8_t>(2 * track)));
      if (track == 18) chunks.push_back(track_chunk(other, 18, 37));
    }
    p64 = kvtest::p64_file(chunks);
  } else {
    p64 = kvtest::p64_of_d64(d64);
  }
  kvtest::write_file(argv[2], p64);
  return 0;
}
