// Shared by the flux container fuzz targets: a sink that clocks every location a reader hands
// on into whole cells, frames and recognizes it as IBM records, and composes and reads the
// extent, so a reader's output is driven through every layer above it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "flux/containers/flux_container_read.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux/ibm/presentation.hpp"
#include "flux/ibm/sectors.hpp"

namespace kvfuzz {

using namespace kolvatine;

// The five IBM profiles' fields, picked by a byte of the input's length.
inline FluxContainerProfile fuzz_profile(std::size_t pick) {
  static const FluxContainerProfile kProfiles[] = {
      {"pc-3.5-hd", 16000000, 3200000, 2, CellRate{1000000, 1}},
      {"pc-5.25-hd", 24000000, 4000000, 2, CellRate{1000000, 1}},
      {"heath-h17-4-soft", 16000000, 3200000, 2, CellRate{500000, 1}},
      {"heath-h17-1-soft-dd", 16000000, 3200000, 1, CellRate{500000, 1}},
      {"heath-h17-1-soft", 16000000, 3200000, 1, CellRate{250000, 1}},
  };
  return kProfiles[pick % 5];
}

class IbmSink final : public FluxContainerSink {
 public:
  explicit IbmSink(const FluxContainerProfile& profile)
      : profile_(profile),
        cell_(profile.reference_clock_hz / profile.first_zone_rate->numerator),
        recognizer_(*begin_ibm_recognition(profile.id)) {}

  Status begin(const FluxContainerFrame&) override { return {}; }

  Status add_location(const FluxContainerLocation& location) override {
    std::vector<std::uint8_t> cells(profile_.cycles_per_rotation / cell_, 0);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < location.pulses.size(); ++i) {
      const std::uint64_t p = location.pulses[i];
      // What the medium builder refuses: a pulse off the circle or not advancing.
      if (p >= profile_.cycles_per_rotation || (i > 0 && p <= previous)) return fail_io(ErrorCategory::InvalidImage, "pulse");
      previous = p;
      cells[p / cell_] = 1;
    }
    const IbmFramedLocation framed = frame_ibm_location(*ibm_encoding_of(profile_.id), cells, 0);
    if (framed.bytes.size() * 16 > cells.size()) __builtin_trap();
    recognizer_.add_location({location.side, location.track, 1}, framed.bytes, framed.facts);
    return {};
  }

  void finish() && {
    auto sectors = std::make_shared<IbmSectors>(std::move(recognizer_).finish());
    for (std::size_t i = 0; i < sectors->claim_count(); ++i) {
      const IbmSectorClaim& c = sectors->claims()[i];
      if (sectors->payload(i).size() != (c.has_data ? ibm_data_field_bytes(c.size_code) : 0)) __builtin_trap();
    }
    auto extent = ibm_geometry_result(sectors);
    if (!extent) return;
    const std::uint64_t length = (*extent)->len();
    std::vector<std::uint8_t> buffer(4096);
    for (std::uint64_t at : {std::uint64_t{0}, length / 3, length > 100 ? length - 100 : 0}) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - std::min(at, length)));
      (void)(*extent)->read_at(at, std::span<std::uint8_t>(buffer.data(), n));
    }
    if ((*extent)->read_at(length, std::span<std::uint8_t>(buffer.data(), 1))) __builtin_trap();
  }

 private:
  FluxContainerProfile profile_;
  std::uint64_t cell_;
  IbmSectorRecognizer recognizer_;
};

}  // namespace kvfuzz
