// libFuzzer target for the ImageDisk parser and the reads of its decoded content.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_imd fuzz/corpus/fuzz_imd
// -max_len=16384 -max_total_time=600.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/imd_adapter.hpp"
#include "image/imd_image.hpp"
#include "image/imd_parse.hpp"

namespace {

using namespace kolvatine;

// A host of zero length for the image to own: reading an empty span succeeds, any other read fails
// with an Io error, every write fails as read-only, and flushing does nothing.
class NullHost final : public HostDevice {
 public:
  std::uint64_t len() const override { return 0; }
  Status read_at(std::uint64_t, std::span<std::uint8_t> buffer) override {
    if (!buffer.empty()) return fail_io(ErrorCategory::Io, "empty");
    return {};
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return fail_io(ErrorCategory::ReadOnly, "read-only");
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "NullHost"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProbeInput input;
  input.size = size;
  // The probe sees at most the first 512 bytes along with the full size, so a 16384-byte input
  // gives a 512-byte head and a size of 16384.
  input.head.assign(data, data + std::min<std::size_t>(size, 512));
  (void)imd_probe(input);

  Result<ImdDecoded> decoded = parse_imd(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const std::uint64_t content = decoded->extent.data.size();
  // Holes lie inside the content, ascending and disjoint.
  std::uint64_t previous_end = 0;
  for (const ImdHole& hole : decoded->extent.holes) {
    // Each hole must be non-empty, start at or after the previous hole's end, and end within the
    // content. For example, [0,10) then [10,20) pass, but [5,12) after [0,10) traps.
    if (hole.start < previous_end || hole.end <= hole.start || hole.end > content) __builtin_trap();
    previous_end = hole.end;
  }
  if (decoded->geometry) {
    const DiskDescriptor& g = *decoded->geometry;
    // A reported geometry must account for every content byte, e.g. 512 * 40 * 2 * 9 = 368640.
    if (g.sector_size * g.cylinders * g.sides * g.sectors_per_track != content) __builtin_trap();
  }
  ImdImage image(std::make_unique<NullHost>(), std::move(*decoded));
  (void)image.debug_form();
  std::vector<std::uint8_t> buffer(1024);
  // Probes the start, a third, the middle, the last byte and the end itself, where the span is
  // empty.
  for (std::uint64_t at : {std::uint64_t{0}, content / 3, content / 2, content > 0 ? content - 1 : 0, content}) {
    // The span is clamped to the bytes left, so no read crosses the end. With content 100, at 99
    // gives 1 byte and at 100 gives 0; with content 3000, at 1000 gives the full 1024.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), content - std::min(at, content)));
    const bool strict = image.read_at(at, std::span<std::uint8_t>(buffer.data(), n)).has_value();
    const bool recovered = image.check_recovered(at, n).has_value();
    // The same span is read through the filling device, so the three answers below describe one
    // range.
    const bool filled = image.fill_device().read_at(at, std::span<std::uint8_t>(buffer.data(), n)).has_value();
    // The strict read is exactly the recovered check and the filling read together.
    if (strict != (recovered && filled)) __builtin_trap();
  }
  (void)image.read_at(content, std::span<std::uint8_t>(buffer.data(), 1));
  (void)image.write_at(0, std::span<const std::uint8_t>(buffer.data(), 1));
  return 0;
}
