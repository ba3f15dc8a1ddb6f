// libFuzzer target over the LZMA and LZMA2 decoders: the first byte picks the decoder, the
// next ones the properties and sizes, the rest is the stream. Beyond memory safety it checks the
// sink protocol: writes arrive in order without gaps and never past the declared size.
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_lzma fuzz/corpus/fuzz_lzma.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "codec/byte_source.hpp"
#include "codec/lzma2_decoder.hpp"
#include "codec/lzma_decoder.hpp"
#include "codec/lzma_sink.hpp"
using namespace kolvatine;
namespace {
class CheckSink final : public DecodeSink {
 public:
  explicit CheckSink(std::uint64_t stop, std::uint64_t declared) : stop_(stop), declared_(declared) {}
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (offset != total) abort();
    total += bytes.size();
    if (total > declared_) abort();
    volatile std::uint8_t sink = 0;
    for (auto b : bytes) sink ^= b;
    return {};
  }
  bool wants(std::uint64_t offset) override { return offset < stop_; }
  std::uint64_t total = 0;
 private:
  std::uint64_t stop_, declared_;
};
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const bool lzma2 = data[0] & 1;
  const std::uint8_t props = data[1];
  const std::uint32_t dict = std::uint32_t{data[2]} << 8 | (std::uint32_t{data[3]} << 16);
  const std::uint64_t declared = (std::uint64_t{data[4]} | std::uint64_t{data[5]} << 8 | std::uint64_t(data[6] & 0x3F) << 16);
  const std::uint64_t stop = (data[7] & 0x80) ? (std::uint64_t(data[7] & 0x7F) << 10) : ~0ull;
  CheckSink sink(stop, declared);
  SliceSource source(std::span<const std::uint8_t>(data + 8, size - 8));
  const Status s = lzma2 ? lzma2_decode(source, props, declared, sink) : lzma_decode(source, props, dict, declared, sink);
  if (s && sink.total != declared && stop == ~0ull) abort();
  return 0;
}
