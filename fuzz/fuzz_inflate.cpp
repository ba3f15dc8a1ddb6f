// libFuzzer target over the DEFLATE decoder and the zlib stream codec.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_inflate fuzz/corpus/fuzz_inflate
// -max_total_time=600 -rss_limit_mb=4096.
//
// Beyond memory safety it checks what the decoder promises: every way of buffering the input
// gives the same answer, the same output before a failure and the same bytes taken; the bound
// is exact; and the encoder's streams decode to their input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/bounded_buffer.hpp"
#include "codec/deflate.hpp"
#include "codec/inflate.hpp"
#include "codec/zlib.hpp"
#include "deflate_streams.hpp"

namespace {

constexpr std::uint64_t kBound = 1 << 20;

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "inflate_fuzz.cpp:%d: a promise of the decoder does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

// An interface-only output with a bound, recording what it accepted.
class CappedOutput final : public kolvatine::InflateOutput {
 public:
  explicit CappedOutput(std::uint64_t bound) : bound_(bound) {}
  bool put_byte(std::uint8_t byte) override {
    if (bytes.size() >= bound_) return false;
    bytes.push_back(byte);
    return true;
  }
  bool copy_match(std::uint32_t distance, std::uint32_t length) override {
    if (distance == 0 || distance > bytes.size()) return false;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (bytes.size() >= bound_) return false;
      bytes.push_back(bytes[bytes.size() - distance]);
    }
    return true;
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::uint64_t bound_;
};

bool same(const std::vector<std::uint8_t>& a, const kolvatine::BoundedBuffer& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.bytes().begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvatine;
  const std::span<const std::uint8_t> input(data, size);

  // The fast path (everything buffered, an output that lends its buffer) against the careful one
  // (one byte at a time, an output known only by its interface).
  SliceSource slice(input);
  BoundedBuffer fast(kBound);
  const bool ok = inflate(slice, fast);
  kvtest::TrickleSource trickle(input);
  CappedOutput serial(kBound);
  require(inflate(trickle, serial) == ok);
  require(trickle.position() == slice.position());
  require(same(serial.bytes, fast));

  // Input buffered in short pieces, and a bound that may fall anywhere in the output.
  const std::uint64_t small = size == 0 ? 0 : (data[0] * 257u + data[size - 1]) * (size % 7 + 1);
  kvtest::ChunkedSource chunked(input, size * 2654435761u + 1);
  BoundedBuffer bounded(small);
  const bool bounded_ok = inflate(chunked, bounded);
  kvtest::TrickleSource trickle2(input);
  CappedOutput capped(small);
  require(inflate(trickle2, capped) == bounded_ok);
  require(chunked.position() == trickle2.position());
  require(same(capped.bytes, bounded));

  if (ok) {
    const auto exact = inflate_bounded(input, fast.size());
    require(exact && *exact == serial.bytes);
    if (fast.size() > 0) require(!inflate_bounded(input, fast.size() - 1));
  }

  (void)zlib_decompress(input, kBound);
  const std::vector<std::uint8_t> packed = zlib_compress(input);
  const auto unpacked = zlib_decompress(packed, size);
  require(unpacked && *unpacked == std::vector<std::uint8_t>(input.begin(), input.end()));
  return 0;
}
