// libFuzzer target over the flux section reader and the wire records it decodes.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run
// ./build/fuzz/fuzz_flux_sections fuzz/corpus/fuzz_flux_sections -max_total_time=600.
//
// The first input byte picks the key type and the resident budget; the rest is a finished
// backing as a layer would hand it to its reader. Beyond memory safety it checks what the
// reader promises: every key the index itself names reads back the same bytes twice, a refusal
// leaves the resident set as it was, the budget is exceeded only by a section alone, and every
// key decoded re-encodes to a key that decodes equal.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/checked.hpp"
#include "flux/store/section_reader.hpp"
#include "memory_backing_source.hpp"

namespace {

using namespace kolvatine;

constexpr const char* kKnown[] = {"c1541", "kryoflux", "kolvatine"};
constexpr std::size_t kMostKeys = 64;

void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_flux_sections.cpp:%d: a promise of the section reader does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

template <SectionKey Key>
void check_reencoding(const Key& key) {
  std::vector<std::uint8_t> bytes;
  key.encode(bytes);
  const auto back = Key::decode(key.format_name(), bytes, 0, kKnown);
  require(back && back->value == key && back->length == bytes.size());
}

// The keys the backing's own index names, found the way the reader finds them.
template <SectionKey Key>
std::vector<Key> indexed_keys(std::span<const std::uint8_t> backing) {
  std::vector<Key> keys;
  if (backing.size() < kIndexFooterBytes) return keys;
  const auto footer = decode_index_footer("fuzz", backing.last<kIndexFooterBytes>());
  if (!footer || !span_within(footer->directory_offset, footer->directory_length, backing.size())) return keys;
  const auto directory = backing.subspan(footer->directory_offset, footer->directory_length);
  auto count = read_varint("fuzz", directory, 0);
  if (!count) return keys;
  std::size_t at = count->length;
  for (std::uint64_t i = 0; i < count->value && keys.size() < kMostKeys; ++i) {
    const auto entry = read_keyed_record<Key, 2>("fuzz", directory, at, kKnown);
    if (!entry) break;
    at += entry->length;
    keys.push_back(entry->value.key);
    const auto [offset, length] = entry->value.values;
    if (!span_within(offset, length, backing.size())) continue;
    const auto chunk = backing.subspan(offset, length);
    auto entries = read_varint("fuzz", chunk, 0);
    if (!entries) continue;
    std::size_t in = entries->length;
    for (std::uint64_t j = 0; j < entries->value && keys.size() < kMostKeys; ++j) {
      const auto section = read_keyed_record<Key, 3>("fuzz", chunk, in, kKnown);
      if (!section) break;
      in += section->length;
      keys.push_back(section->value.key);
    }
  }
  return keys;
}

template <SectionKey Key>
void exercise(std::span<const std::uint8_t> backing, std::uint64_t budget, std::vector<Key> keys) {
  const auto found = indexed_keys<Key>(backing);
  keys.insert(keys.end(), found.begin(), found.end());
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(backing.begin(), backing.end());
  SectionReader<Key> reader(std::make_unique<kvtest::MemoryBackingSource>(bytes), bytes->size(), kKnown, budget);
  for (const Key& key : keys) {
    check_reencoding(key);
    const std::uint64_t held_bytes = reader.resident_bytes();
    const std::size_t held = reader.resident_sections();
    const auto first = reader.read_section(key);
    if (!first) {
      require(reader.resident_bytes() == held_bytes && reader.resident_sections() == held);
      continue;
    }
    const std::vector<std::uint8_t> copy(first->begin(), first->end());
    require(reader.is_resident(key));
    require(reader.resident_bytes() <= budget || reader.resident_sections() == 1);
    const auto second = reader.read_section(key);
    require(second && std::equal(second->begin(), second->end(), copy.begin(), copy.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::uint64_t budget = std::uint64_t{1} << (data[0] >> 3);

  // The records on their own, from the start of the input.
  (void)read_provenance_record("fuzz", input, 0, kKnown);
  if (const auto location = read_location_record("fuzz", input, 0, kKnown)) {
    std::vector<std::uint8_t> again;
    put_location_record(again, location->value);
    const auto back = read_location_record("fuzz", again, 0, kKnown);
    require(back && back->value == location->value && (back->value <=> location->value) == 0);
  }

  const Location track{"c1541", {18, 1}, std::nullopt};
  switch (data[0] & 3) {
    case 0: exercise<LocationSectionKey>(input, budget, {{track, 1, 0}, {track, 2, 0}}); break;
    case 1: exercise<ClaimSectionKey>(input, budget, {{track, 0}}); break;
    case 2: exercise<CaptureSectionKey>(input, budget, {{{"kryoflux", {0, 1}, 0}, SectionScope::run(0), 3, 0}}); break;
    default: exercise<OrbitSectionKey>(input, budget, {{0, 57150, 1, 0}}); break;
  }
  return 0;
}
