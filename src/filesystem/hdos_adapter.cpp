/*
 * Recognizes HDOS by the text "HDOS" in any letter case anywhere on the device, and opens a
 * recognized device through hdos_open. The probe claims with weight 80 on the first match, and
 * answers none once every byte has been scanned.
 */
#include "filesystem/hdos_adapter.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii.hpp"
#include "filesystem/hdos.hpp"

namespace kolvatine {

namespace {

bool marker_at(const std::uint8_t* p) {
  return ascii_equal_ignoring_case(std::string_view(reinterpret_cast<const char*>(p), 4), "hdos");
}

}  // namespace

Result<std::optional<NamespaceClaim>> hdos_probe(Device& device) {
  constexpr std::size_t kCarry = 3;
  const std::uint64_t length = device.len();
  // The carried tail of the previous read, then the new chunk.
  std::vector<std::uint8_t> window(kCarry + HDOS_PROBE_CHUNK);
  std::size_t carried = 0;
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t chunk = static_cast<std::size_t>(std::min(HDOS_PROBE_CHUNK, length - offset));
    KV_CHECK(device.read_at(offset, std::span<std::uint8_t>(window.data() + carried, chunk)));
    const std::size_t held = carried + chunk;
    for (std::size_t i = 0; i + 4 <= held; ++i)
      if (marker_at(window.data() + i))
        return std::optional<NamespaceClaim>(NamespaceClaim{80, {"found ASCII marker 'HDOS'"}});
    // At most three bytes are carried forward, which is enough for a split marker. One that starts
    // 2 bytes before a 4096-byte read ends is carried to the front, and it matches at index 1 once
    // the next read lands at index 3. The min covers a first read shorter than three bytes.
    carried = std::min(kCarry, held);
    std::copy(window.begin() + static_cast<std::ptrdiff_t>(held - carried), window.begin() + static_cast<std::ptrdiff_t>(held),
              window.begin());
    offset += chunk;
  }
  return std::optional<NamespaceClaim>();
}

Result<std::unique_ptr<NamespaceCatalog>> HdosAdapter::open(Device& device) const {
  std::unique_ptr<HdosCatalog> catalog = KV_TRY(hdos_open(device));
  return std::unique_ptr<NamespaceCatalog>(std::move(catalog));
}

// One adapter serves every caller, built on the first call.
const HdosAdapter& hdos_namespace_adapter() {
  static const HdosAdapter adapter;
  return adapter;
}

}  // namespace kolvatine
