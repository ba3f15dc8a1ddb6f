/*
 * Carries a container reader's output to IBM sectors on the test side. KeepingSink collects each
 * frame and location a reader hands it. When it is given a rotation length, it also refuses
 * out-of-order locations and bad pulses. clock_pulses turns one location's pulse times into a
 * rotation of cells. sectors_of frames those cells and feeds them through one recognizer to yield
 * the sectors, while test_profile and tagged_floppy supply drive parameters and a known raw image.
 */
#include "flux_test_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/format_text.hpp"
#include "flux/ibm/presentation.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace kvtest {

FluxContainerProfile test_profile(const std::string& id) {
  // id, reference clock, cycles per rotation, heads, first zone rate
  if (id == "pc-5.25-hd") return {"pc-5.25-hd", 24000000, 4000000, 2, CellRate{1000000, 1}};
  if (id == "heath-h17-1-soft") return {"heath-h17-1-soft", 16000000, 3200000, 1, CellRate{250000, 1}};
  if (id == "heath-h17-4-soft") return {"heath-h17-4-soft", 16000000, 3200000, 2, CellRate{500000, 1}};
  if (id == "heath-h17-1-soft-dd") return {"heath-h17-1-soft-dd", 16000000, 3200000, 1, CellRate{500000, 1}};
  if (id == "pc-3.5-hd") return {"pc-3.5-hd", 16000000, 3200000, 2, CellRate{1000000, 1}};
  // An unknown id records a test failure and falls back to a value-initialized profile so the
  // caller can carry on.
  ADD_FAILURE() << "no test profile " << id;
  return {};
}

Status KeepingSink::begin(const FluxContainerFrame& frame) {
  frames.push_back(frame);
  return {};
}

Status KeepingSink::add_location(const FluxContainerLocation& location) {
  // With a rotation length set, locations must arrive in strictly ascending (track, side) order,
  // so a repeated pair is refused as well.
  if (cycles_ != 0 && !locations.empty()) {
    const KeptLocation& last = locations.back();
    if (location.track < last.track || (location.track == last.track && location.side <= last.side))
      return fail_io(ErrorCategory::InvalidImage, "locations out of order");
  }
  // Each pulse must lie inside one rotation and come strictly later than the one before it.
  for (std::size_t i = 0; cycles_ != 0 && i < location.pulses.size(); ++i) {
    if (location.pulses[i] >= cycles_) return fail_io(ErrorCategory::InvalidImage, format_text("pulse {} past the circle", i));
    if (i > 0 && location.pulses[i] <= location.pulses[i - 1])
      return fail_io(ErrorCategory::InvalidImage, format_text("pulse {} does not advance", i));
  }
  locations.push_back({location.track, location.side, {location.pulses.begin(), location.pulses.end()}, location.statement});
  return {};
}

std::vector<std::uint8_t> clock_pulses(const std::vector<std::uint64_t>& pulses, std::uint64_t cell_cycles,
                                       std::uint64_t cycles_per_rotation) {
  std::vector<std::uint8_t> cells(cycles_per_rotation / cell_cycles, 0);
  // The counter restarts at every transition: the cells between two transitions are their
  // interval in whole cells, rounded, so a writer's drift against the cell grid is absorbed.
  std::uint64_t cell = 0;
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    if (i == 0) {
      cell = pulses[0] / cell_cycles;
    } else {
      // With cell_cycles 24, pulses 30 and 77 give cell 1, then 1 + (47 + 12) / 24 = 3. The floor
      // of one cell keeps two close pulses from landing in the same cell.
      cell += std::max<std::uint64_t>(1, (pulses[i] - pulses[i - 1] + cell_cycles / 2) / cell_cycles);
    }
    // Pulses past the last whole cell of the rotation are dropped.
    if (cell >= cells.size()) break;
    cells[cell] = 1;
  }
  return cells;
}

std::shared_ptr<const IbmSectors> sectors_of(const std::vector<KeptLocation>& locations, const std::string& profile_id,
                                             std::uint64_t cell_cycles, std::uint64_t cycles_per_rotation) {
  // Profile ids are static in the library; the layer keeps a view of the one the table holds.
  const IbmEncoding* encoding = ibm_encoding_of(profile_id);
  EXPECT_NE(encoding, nullptr);
  auto recognizer = begin_ibm_recognition(test_profile(profile_id).id);
  EXPECT_TRUE(recognizer.has_value());
  for (const KeptLocation& location : locations) {
    const std::vector<std::uint8_t> cells = clock_pulses(location.pulses, cell_cycles, cycles_per_rotation);
    const IbmFramedLocation framed = frame_ibm_location(*encoding, cells, 0);
    // Every location is framed from cell 0 and fed to the same recognizer, whose finish yields the
    // sectors.
    recognizer->add_location({location.side, location.track, 1}, framed.bytes, framed.facts);
  }
  return std::make_shared<IbmSectors>(std::move(*recognizer).finish());
}

std::vector<std::uint8_t> tagged_floppy(std::uint32_t cylinders, std::uint32_t heads, std::uint32_t sectors) {
  std::vector<std::uint8_t> image;
  image.reserve(std::size_t{cylinders} * heads * sectors * 512);
  std::uint64_t block = 0;
  for (std::uint32_t c = 0; c < cylinders; ++c) {
    for (std::uint32_t h = 0; h < heads; ++h) {
      for (std::uint32_t r = 1; r <= sectors; ++r, ++block) {
        // Blocks are counted in cylinder, head, sector order, and seeding with block + 1 gives
        // each sector its own filler.
        std::vector<std::uint8_t> sector = random_bytes(512, block + 1);
        const std::string tag = format_text("C{:02}H{}R{:02}", c, h, r);
        // The tag repeats every 16 bytes within the first 64, so "C03H1R09" lands at offsets 0,
        // 16, 32 and 48.
        for (std::size_t at = 0; at + tag.size() <= 64; at += 16) std::copy(tag.begin(), tag.end(), sector.begin() + at);
        image.insert(image.end(), sector.begin(), sector.end());
      }
    }
  }
  return image;
}

}  // namespace kvtest
