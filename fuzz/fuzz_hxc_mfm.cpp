// libFuzzer target for the HxC MFM container reader, with every track it hands on clocked,
// framed, recognized and composed as IBM records.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_hxc_mfm
// fuzz/corpus/fuzz_hxc_mfm -max_len=200000 -max_total_time=600.
#include <cstdint>
#include <span>

#include "flux/containers/hxc_mfm_reader.hpp"
#include "fuzz_flux_ibm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvatine;
  const kolvatine::FluxContainerProfile profile = kvfuzz::fuzz_profile(size > 0 ? data[size - 1] : 0);
  kvfuzz::IbmSink sink(profile);
  auto read = read_hxc_mfm(std::span<const std::uint8_t>(data, size), "'fuzz.mfm'", profile, sink);
  if (read) {
    if (read->statements.size() < 4) __builtin_trap();
    std::move(sink).finish();
  }
  return 0;
}
