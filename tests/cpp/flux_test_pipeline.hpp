// Test-side glue from a container reader's locations to IBM sectors, standing in for the
// medium, the clock and the layers: a sink that keeps every location (and checks what the
// medium builder checks of pulses), a simple clock that turns whole-cycle pulses into cells,
// and the presentation and recognition run over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flux/containers/flux_container_read.hpp"
#include "flux/ibm/sectors.hpp"

namespace kvtest {

// The drive profiles' fields the container readers take, as the profile table declares them.
kolvatine::FluxContainerProfile test_profile(const std::string& id);

struct KeptLocation {
  std::uint64_t track = 0, side = 0;
  std::vector<std::uint64_t> pulses;
  std::string statement;
};

// Without a circle it keeps whatever it is handed, unchecked.
class KeepingSink final : public kolvatine::FluxContainerSink {
 public:
  explicit KeepingSink(std::uint64_t cycles_per_rotation = 0) : cycles_(cycles_per_rotation) {}
  kolvatine::Status begin(const kolvatine::FluxContainerFrame& frame) override;
  kolvatine::Status add_location(const kolvatine::FluxContainerLocation& location) override;
  std::vector<kolvatine::FluxContainerFrame> frames;
  std::vector<KeptLocation> locations;

 private:
  std::uint64_t cycles_;
};

// A simple clock: the first pulse closes the cell it falls in, each later one the cell its
// rounded interval from the one before reaches; the circle holds cycles / cell_cycles cells.
std::vector<std::uint8_t> clock_pulses(const std::vector<std::uint64_t>& pulses, std::uint64_t cell_cycles,
                                       std::uint64_t cycles_per_rotation);

// Clocks, frames and recognizes every kept location under the profile.
std::shared_ptr<const kolvatine::IbmSectors> sectors_of(const std::vector<KeptLocation>& locations,
                                                         const std::string& profile_id, std::uint64_t cell_cycles,
                                                         std::uint64_t cycles_per_rotation);

// A raw floppy image whose every 512-byte sector is tagged with its own cylinder, head and
// sector number (from 1) and filled with bytes seeded by its block number.
std::vector<std::uint8_t> tagged_floppy(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors);

}  // namespace kvtest
