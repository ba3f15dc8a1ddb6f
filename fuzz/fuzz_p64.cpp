// The P64 reader end to end: header, chunk scan, then every half-track decoded, with the pulses
// checked against the circle and the count.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_p64 fuzz/corpus/fuzz_p64
// -max_len=65536 -max_total_time=600.
//
// The first input byte chooses how the rest becomes a file:
//   0: the rest is the file as it is;
//   1: the rest is one half-track's chunk data (pulse count, coded size, coded stream), wrapped
//      here in a well-formed container so that mutations reach the range decoder past the CRCs;
//   2: the rest is a file whose sizes and CRCs are set right here wherever its chunks parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/crc32.hpp"
#include "flux/containers/p64_reader.hpp"

using namespace kolvatine;

namespace {

class InputProbe final : public ProbeSource {
 public:
  explicit InputProbe(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return fail_io(ErrorCategory::Io, "past end");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::vector<std::uint8_t> wrap_track(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file = {'P', '6', '4', '-', '1', '5', '4', '1'};
  file.resize(24, 0);
  const std::size_t chunk = file.size();
  file.insert(file.end(), {'H', 'T', 'P', 36, 0, 0, 0, 0, 0, 0, 0, 0});
  file.insert(file.end(), data, data + size);
  put_u32(file.data() + chunk + 4, static_cast<std::uint32_t>(size));
  put_u32(file.data() + chunk + 8, crc32(std::span<const std::uint8_t>(data, size)));
  file.insert(file.end(), {'D', 'O', 'N', 'E', 0, 0, 0, 0, 0, 0, 0, 0});
  return file;
}

// Sets each parseable chunk's CRC, then the stream's size and CRC.
void fix_sums(std::vector<std::uint8_t>& file) {
  if (file.size() < 24) return;
  std::size_t at = 24;
  while (at + 12 <= file.size()) {
    if (std::memcmp(file.data() + at, "DONE", 4) == 0) break;
    const std::uint64_t size = get_u32(file.data() + at + 4);
    if (size > file.size() - at - 12) break;
    put_u32(file.data() + at + 8, crc32(std::span<const std::uint8_t>(file.data() + at + 12, size)));
    at += 12 + size;
  }
}

void finish_header(std::vector<std::uint8_t>& file) {
  if (file.size() < 24) return;
  put_u32(file.data() + 16, static_cast<std::uint32_t>(file.size() - 24));
  put_u32(file.data() + 20, crc32(std::span<const std::uint8_t>(file.data() + 24, file.size() - 24)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::vector<std::uint8_t> file;
  if (mode == 1) {
    file = wrap_track(data + 1, size - 1);
    finish_header(file);
  } else {
    file.assign(data + 1, data + size);
    if (mode == 2) {
      fix_sums(file);
      finish_header(file);
    }
  }

  InputProbe probe(file);
  Result<P64Scan> scan = p64_scan(probe, "'fuzz.p64'");
  if (!scan) return 0;
  if (scan->chunks.empty() || scan->chunks.size() > 256) std::abort();
  P64Model model;
  for (const P64Chunk& chunk : scan->chunks) {
    if (chunk.data_offset + chunk.data_size > file.size()) std::abort();
    Result<P64DecodedTrack> track = p64_decode_track(probe, chunk, model);
    if (!track) continue;
    const std::vector<P64Pulse>& pulses = track->pulses;
    if (track->half_track.pulses != pulses.size()) std::abort();
    if (get_u32(file.data() + chunk.data_offset) != pulses.size()) std::abort();
    for (std::size_t i = 0; i < pulses.size(); ++i) {
      if (pulses[i].cycle >= P64_CYCLES_PER_ROTATION || pulses[i].strength > P64_STRONG) std::abort();
      if (i > 0 && pulses[i].cycle <= pulses[i - 1].cycle) std::abort();
    }
    if (track->half_track.strong + track->half_track.weak + track->half_track.absent != pulses.size()) std::abort();
  }
  return 0;
}
