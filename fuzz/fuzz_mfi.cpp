// libFuzzer target for the MAME floppy image reader, with every track it hands on clocked,
// framed, recognized and composed as IBM records.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_mfi fuzz/corpus/fuzz_mfi
// -max_len=200000 -max_total_time=600.
#include <cstdint>
#include <span>

#include "flux/containers/mfi_reader.hpp"
#include "fuzz_flux_ibm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvatine;
  // The last byte picks the profile, so mutating it moves one image between families.
  const kolvatine::FluxContainerProfile profile = kvfuzz::fuzz_profile(size > 0 ? data[size - 1] : 0);
  kvfuzz::IbmSink sink(profile);
  auto read = read_mfi(std::span<const std::uint8_t>(data, size), "'fuzz.mfi'", profile, sink);
  if (read) {
    if (read->statements.size() != 3) __builtin_trap();
    std::move(sink).finish();
  }
  return 0;
}
