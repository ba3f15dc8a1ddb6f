// The CP/M reader end to end: probe, open under a declared layout, then every listed file stated
// and read whole and in part.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_cpm fuzz/corpus/fuzz_cpm
// -max_len=16384 -max_total_time=600, seeded with the first 16 KiB of images cpmtools made.
//
// The first input byte chooses the layout (bit 0: the skewed one) and whether the rest, which is
// the device, is zero-padded to a whole 102,400-byte disk (bit 1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "filesystem/cpm.hpp"
#include "filesystem/cpm_adapter.hpp"

#include "fuzz_device.hpp"

using namespace kolvatine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((mode & 2) && bytes.size() < 102400) bytes.resize(102400, 0);
  fuzz::InputDevice device(bytes.data(), bytes.size());

  Result<std::optional<NamespaceClaim>> claim = cpm_probe(device);
  if (!claim) std::abort();
  if (*claim && ((*claim)->confidence < 70 || (*claim)->confidence > 100)) std::abort();

  const CpmLayout& layout = (mode & 1) ? cpm_heath_h17_layout() : cpm_heath_soft_layout();
  Result<std::unique_ptr<CpmCatalog>> opened = cpm_open_declared(layout, device);
  if (!opened) return 0;
  CpmCatalog& catalog = **opened;
  (void)catalog.debug_form();
  Result<std::vector<Entry>> listed = catalog.entries("/");
  if (!listed || listed->size() != catalog.files().size()) std::abort();
  for (const Entry& entry : *listed) {
    Result<std::optional<Entry>> st = catalog.stat(entry.name);
    if (!st || !*st) std::abort();
    Result<std::vector<std::uint8_t>> whole = catalog.read_file(entry.name);
    if (whole && whole->size() != (*st)->size_bytes) std::abort();
    if (!whole && whole.error().category != ErrorCategory::Unavailable) std::abort();
    if (whole && whole->size() >= 2) {
      std::vector<std::uint8_t> part(whole->size() - 1);
      if (!catalog.read_file_at(entry.name, 1, part)) std::abort();
      if (std::memcmp(part.data(), whole->data() + 1, part.size()) != 0) std::abort();
      if (catalog.read_file_at(entry.name, 2, part)) std::abort();
    }
  }
  return 0;
}
