// libFuzzer target for the VDI header, block-mapped reads and the write path (block allocation,
// block map and count updates) over an in-memory container.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_vdi fuzz/corpus/fuzz_vdi
// -max_len=16384 -max_total_time=600.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/recognition.hpp"
#include "image/vdi.hpp"
#include "image/vdi_adapter.hpp"
#include "image/vdi_header.hpp"

namespace {

using namespace kolvatine;

// A container file in memory that grows with writes, up to a bound that keeps every run small.
class FuzzHost final : public HostDevice {
 public:
  explicit FuzzHost(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return fail_io(ErrorCategory::Io, "read past the end of the fuzz device");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    constexpr std::uint64_t kBound = 8u << 20;
    if (offset > kBound || data.size() > kBound - offset)
      return fail_io(ErrorCategory::NoSpace, "the fuzz device is bounded");
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "FuzzHost"; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::uint64_t take(const std::uint8_t*& p, std::size_t& n) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && n > 0; ++i, ++p, --n) v = v << 8 | *p;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProbeInput input;
  input.size = size;
  input.head.assign(data, data + std::min<std::size_t>(size, PROBE_HEAD_BYTES));
  (void)vdi_probe(input);

  // The tail of the input steers the reads and writes; the whole input is the container.
  const std::uint8_t* steer = data + size - std::min<std::size_t>(size, 48);
  std::size_t steer_len = std::min<std::size_t>(size, 48);
  auto host = std::make_unique<FuzzHost>(std::vector<std::uint8_t>(data, data + size));
  Result<VdiHeader> header = parse_vdi_header(*host);
  if (!header) return 0;
  Vdi vdi{std::move(host), *header, nullptr};
  (void)debug_vdi(vdi);
  const std::uint64_t disk = header->disk_size;
  const std::uint64_t block = header->block_size;
  std::vector<std::uint8_t> buffer(4096);
  std::vector<std::uint8_t> back(4096);
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t at = disk == 0 ? 0 : take(steer, steer_len) % disk;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), disk - at));
    (void)vdi_read(vdi, at, std::span<std::uint8_t>(buffer.data(), n));
    // A write inside one block reaches one place in the data area, so it must read back as written.
    const std::size_t inside = static_cast<std::size_t>(std::min<std::uint64_t>(n, block - at % block));
    std::fill(buffer.begin(), buffer.end(), static_cast<std::uint8_t>(round + 1));
    if (vdi_write(vdi, at, std::span<const std::uint8_t>(buffer.data(), inside))) {
      if (!vdi_read(vdi, at, std::span<std::uint8_t>(back.data(), inside)) ||
          !std::equal(back.begin(), back.begin() + inside, buffer.begin()))
        __builtin_trap();
    }
    (void)vdi_write(vdi, at, std::span<const std::uint8_t>(buffer.data(), n));
  }
  (void)vdi_read(vdi, disk, std::span<std::uint8_t>(buffer.data(), 1));
  return 0;
}
