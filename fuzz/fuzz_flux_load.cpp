// libFuzzer target for the whole road of a flux container into IBM sectors as a session climbs
// it: the MFI or HxC MFM loader (picked by the signature) into a real flux medium, the drive
// profile's read channel clocking it, the IBM presentation and recognizer through the profile's
// codec slot, the composed extent and the framed bytes of every location.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_flux_load
// fuzz/corpus/fuzz_flux_load -max_len=400000 -max_total_time=600.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "flux/containers/container_load.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux/ladder/flux_ladder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolvatine;
  static const DriveProfile* const kIbm[] = {&kProfilePc35Hd, &kProfilePc525Hd, &kProfileHeathH17_4Soft,
                                             &kProfileHeathH17_1SoftDd, &kProfileHeathH17_1Soft};
  const DriveProfile& profile = *kIbm[(size > 0 ? data[size - 1] : 0) % 5];
  const std::span<const std::uint8_t> artifact(data, size);
  const bool hxc = size >= 6 && std::memcmp(data, "HXCMFM", 6) == 0;
  auto load = hxc ? decode_hxc_mfm_container(artifact, "'fuzz'", profile, 1 << 16)
                  : decode_mfi_container(artifact, "'fuzz'", profile, 1 << 16);
  if (!load) return 0;
  FluxLadder ladder{load->medium, &profile, 1 << 16, nullptr, nullptr};
  auto bytestream = bytestream_rung(ladder);
  if (!bytestream) return 0;
  const Bytestream& bytes = **bytestream;
  for (const ByteLocationSummary& location : bytes.layer.locations()) {
    if (location.location.position.denominator != 1) continue;
    auto at = bytestream_location(bytes, location.location.position.numerator, 1);
    if (!at) __builtin_trap();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(at->size(), 64)));
    (void)location_bytes_read_at(*at, 0, buffer);
    if (check_location_bytes_span(*at, at->size(), 1)) __builtin_trap();
  }
  auto recognized = recognize_sectors_by_profile(bytes, 1 << 16);
  if (!recognized) return 0;
  std::shared_ptr<const IbmSectors> sectors = expect_ibm_sectors(std::move(*recognized));
  if (!sectors) __builtin_trap();
  auto extent = ibm_geometry_result(sectors);
  if (!extent) return 0;
  const std::uint64_t length = (*extent)->len();
  std::vector<std::uint8_t> buffer(2048);
  for (std::uint64_t from : {std::uint64_t{0}, length / 2, length > 700 ? length - 700 : 0}) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - std::min(from, length)));
    (void)(*extent)->read_at(from, std::span<std::uint8_t>(buffer.data(), n));
  }
  return 0;
}
