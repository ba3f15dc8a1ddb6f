// The FAT reader end to end: boot record, label, every directory and file reachable from the root.
#include <cstdlib>
#include <string>
#include <vector>

#include "filesystem/dos_name.hpp"
#include "filesystem/fat.hpp"
#include "fuzz_device.hpp"

using namespace kolvatine;

namespace {

// Depth-first walk that reuses one path vector as a stack: each name is pushed before its stat and
// read and popped after. Recursion stops past depth 4, and the shared budget ends the walk after
// 256 entries counted over all levels together.
void walk(const FatVolume& v, Device& d, std::vector<std::string>& path, int depth, int& budget) {
  Result<std::vector<FatStat>> listed = fat_entries(v, d, path);
  if (!listed) return;
  for (const FatStat& e : *listed) {
    if (--budget < 0) return;
    path.push_back(e.name);
    Result<std::optional<FatStat>> st = fat_stat(v, d, path);
    if (e.is_directory) {
      if (depth < 4) walk(v, d, path, depth + 1, budget);
    } else {
      Result<std::vector<std::uint8_t>> bytes = fat_read_file(v, d, path);
      // A whole read answers exactly the recorded size of the first entry the path finds.
      if (bytes && st && *st && (*st)->size != bytes->size()) std::abort();
      // Files of 3 bytes or more get a partial read from offset 1 of size minus 2 (for 5 bytes,
      // bytes 1 to 3), which must equal the whole read trimmed at both ends; a failed partial read
      // goes unchecked.
      if (bytes && bytes->size() > 2) {
        std::vector<std::uint8_t> span(bytes->size() - 2);
        if (fat_read_file_at(v, d, path, 1, span) && std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end() - 1) != span)
          std::abort();
      }
      (void)fat_resolve_file(v, d, path);
    }
    path.pop_back();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputDevice device(data, size);
  const std::span<const std::uint8_t> input(data, size);
  if (size >= 512) {
    (void)check_fat_total_sectors(input.first(512));
    (void)boot_record_geometry(input.first(512));
  }
  // The name helpers take the input's first bytes raw, and validate_dos_name sees at most 16 of
  // them.
  if (size >= 11) (void)dos_name_text(std::span<const std::uint8_t, 11>(data, 11));
  (void)validate_dos_name(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 16)));
  Result<FatVolume> volume = parse_fat_boot_record(device, 0);
  if (!volume) return 0;
  (void)read_fat_label(*volume, device);
  std::vector<std::string> path;
  int budget = 256;
  walk(*volume, device, path, 0, budget);
  return 0;
}
