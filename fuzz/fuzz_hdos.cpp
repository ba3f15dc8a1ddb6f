// The HDOS reader end to end: probe, open, then every listed file stated and read whole and in part.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_hdos fuzz/corpus/fuzz_hdos
// -max_len=8192 -max_total_time=600.
//
// The first input byte chooses how the rest becomes a device:
//   bit 0 clear: the rest is the device, zero-padded to a 400-sector volume when bit 2 is set;
//   bit 0 set:   the rest is a list of 3-byte patches (offset low, offset high, value) applied to a
//                small well-formed volume, so that mutations start from something the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "filesystem/hdos.hpp"
#include "filesystem/hdos_adapter.hpp"

#include "fuzz_device.hpp"

using namespace kolvatine;

namespace {

void put_entry(std::uint8_t* p, const char* name, const char* ext, std::uint8_t first, std::uint8_t last,
               std::uint8_t used) {
  std::memset(p, 0, 23);
  std::memcpy(p, name, std::strlen(name));
  std::memcpy(p + 8, ext, std::strlen(ext));
  p[14] = 0xA0;
  p[16] = first;
  p[17] = last;
  p[18] = used;
  p[21] = 0x25;
  p[22] = 0x12;
}

// 400 sectors in groups of 2: GRT at sector 8, label at 9, a two-block directory at 10 and 12.
std::vector<std::uint8_t> base_volume() {
  std::vector<std::uint8_t> v(400 * 256, 0);
  std::uint8_t* label = v.data() + 9 * 256;
  label[3] = 10;
  label[5] = 8;
  label[7] = 2;
  label[9] = 0x20;
  label[12] = 400 & 0xFF;
  label[13] = 400 >> 8;
  label[15] = 1;  // 256
  std::uint8_t* grt = v.data() + 8 * 256;
  grt[20] = 31;
  grt[31] = 25;
  grt[25] = 0;
  std::uint8_t* block = v.data() + 10 * 256;
  for (int i = 0; i < 22; ++i) block[i * 23] = 0xFF;
  put_entry(block, "HDOS", "SYS", 20, 25, 2);
  put_entry(block + 23, "ONE", "", 40, 40, 1);
  block[510] = 12;
  std::uint8_t* next = v.data() + 12 * 256;
  for (int i = 0; i < 22; ++i) next[i * 23] = 0xFF;
  put_entry(next, "TAIL", "ABS", 50, 50, 2);
  next[23] = 0xFE;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> bytes;
  if (mode & 1) {
    static const std::vector<std::uint8_t> base = base_volume();
    bytes = base;
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      const std::size_t at = data[i] | (data[i + 1] << 8);
      // Most patches land in the structures at the front; some reach file data further in.
      bytes[(mode & 2) ? at % bytes.size() : at % 4096] = data[i + 2];
    }
  } else {
    bytes.assign(data + 1, data + size);
    if ((mode & 4) && bytes.size() < 400 * 256) bytes.resize(400 * 256, 0);
  }

  fuzz::InputDevice device(bytes.data(), bytes.size());
  Result<std::optional<NamespaceClaim>> claim = hdos_probe(device);
  if (!claim) std::abort();
  Result<std::unique_ptr<HdosCatalog>> opened = hdos_open(device);
  if (!opened) return 0;
  HdosCatalog& catalog = **opened;
  (void)catalog.debug_form();
  (void)catalog.evidence();
  Result<std::vector<Entry>> listed = catalog.entries("");
  if (!listed) std::abort();
  for (const Entry& entry : *listed) {
    Result<std::optional<Entry>> st = catalog.stat(entry.name);
    if (!st || !*st) std::abort();
    Result<std::vector<std::uint8_t>> whole = catalog.read_file(entry.name);
    // A file read whole holds exactly the sectors its entry states, of the first entry so named.
    if (whole && whole->size() != (*st)->size_bytes) std::abort();
    if (whole && whole->size() >= 2) {
      std::vector<std::uint8_t> part(whole->size() - 1);
      if (!catalog.read_file_at(entry.name, 1, part)) std::abort();
      if (std::memcmp(part.data(), whole->data() + 1, part.size()) != 0) std::abort();
      if (catalog.read_file_at(entry.name, 2, part)) std::abort();
    }
  }
  return 0;
}
