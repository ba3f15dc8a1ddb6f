// libFuzzer target over the qcow2 header and table parsing: the probe, the header and extension
// parse, the L1 load, reads through the cluster map (compressed clusters included), the write
// path with its L2 and refcount updates, and the identification open.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_qcow2 fuzz/corpus/fuzz_qcow2
// -max_total_time=600; the seeds are small images made by qemu-img.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "image/qcow2_header.hpp"
#include "image/qcow2_image.hpp"

using namespace kolvatine;

namespace {

// The input as a container file that grows with writes, up to a bound.
class FuzzHost final : public HostDevice {
 public:
  FuzzHost(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
      return fail_io(ErrorCategory::Io, "read past end");
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    // Writes stay near the end of the file: the write path never follows an offset past it.
    if (offset > bytes_.size() + (4u << 20) || data.size() > (8u << 20)) std::abort();
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string debug_form() const override { return "FuzzHost"; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class FuzzSource final : public ProbeSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t len() const override { return size_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > size_ || buffer.size() > size_ - offset) return fail_io(ErrorCategory::Io, "read past end of image");
    if (!buffer.empty()) std::memcpy(buffer.data(), data_ + offset, buffer.size());
    return {};
  }
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_));
    return std::vector<std::uint8_t>(data_, data_ + k);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProbeInput input;
  input.size = size;
  input.head.assign(data, data + std::min<std::size_t>(size, 512));
  (void)qcow2_probe(input);

  FuzzSource source(data, size);
  std::vector<std::string> lines;
  (void)qcow2_adapter().identify(source, lines);

  Result<Qcow2> opened = open_qcow2_chain(std::make_unique<FuzzHost>(data, size), std::nullopt);
  if (!opened) return 0;
  Qcow2& q = *opened;
  // Only the L1 entries the virtual size reaches are held, however many the header states.
  const std::uint32_t c = q.header.cluster_bits;
  const std::uint64_t reached = q.header.virtual_size == 0 ? 0 : ((q.header.virtual_size - 1) >> (2 * c - 3)) + 1;
  if (q.l1.size() != std::min<std::uint64_t>(q.header.l1_size, reached)) std::abort();
  (void)debug_qcow2(q);
  const std::uint64_t virtual_size = q.header.virtual_size;
  const std::uint64_t cluster = q.header.cluster_size();

  // A few reads that start inside a cluster and cross into the next.
  const std::uint64_t starts[] = {0, cluster - 7, virtual_size / 2, virtual_size > 5000 ? virtual_size - 5000 : 0};
  for (std::uint64_t start : starts) {
    if (start >= virtual_size) continue;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(virtual_size - start, 5000)));
    (void)qcow2_read_at(q, start, buffer);
  }
  std::vector<std::uint8_t> past(2);
  if (qcow2_read_at(q, virtual_size - std::min<std::uint64_t>(virtual_size, 1), past) && virtual_size > 0) std::abort();

  // Writes: copy on write and in place, then the same ranges again.
  const std::vector<std::uint8_t> payload(700, 0xA5);
  for (int round = 0; round < 2; ++round) {
    for (std::uint64_t start : {std::uint64_t{0}, virtual_size / 3, cluster - 300}) {
      if (start >= virtual_size || virtual_size - start < payload.size()) continue;
      (void)qcow2_write(q, start, payload);
    }
  }
  return 0;
}
