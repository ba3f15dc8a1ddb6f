// One side of a flux capture reduced to the orbits of a physical-disk image under the gap-first
// reconstruction: each whole step's revolutions turned to angles, aligned against the first and
// averaged, the result alternating magnetization points with long incoherent stretches
// collapsed into "unaligned" points, and only positions a recording group holds made orbits.
// What the image cannot carry is declared as loss.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/capture/flux_capture.hpp"
#include "flux/physical/image_builder.hpp"

namespace kolvatine {

struct MeasuredRecordings {};
struct DeclaredRecordings {
  std::vector<std::uint64_t> steps;
};
using RecordingsPolicy = std::variant<MeasuredRecordings, DeclaredRecordings>;

struct ReductionPolicy {
  std::uint64_t side = 0;
  RecordingsPolicy recordings = MeasuredRecordings{};
};

struct PositionSummary {
  std::vector<std::uint32_t> counts;  // angles of each revolution
  std::uint64_t step = 0;
  std::uint64_t radius = 0;  // micrometres
  std::uint64_t points = 0;
  std::uint64_t coherent = 0;
  std::uint64_t unaligned = 0;
  std::uint64_t cell_milli = 0;
  std::uint32_t revolutions = 0;
  std::uint32_t count_spread = 0;  // per mille
  std::uint32_t outliers = 0;
  bool admitted = false;
};

struct CaptureReconstruction {
  std::vector<ReconstructedOrbit> orbits;  // ascending step
  Provenance provenance;
  std::vector<std::uint64_t> recordings;  // ascending, distinct steps
  std::vector<PositionSummary> positions;
  LossAccount loss;  // sorted by code
  std::vector<std::string> notes;
  const char* image_namespace = "kolvatine";
  std::uint64_t side = 0;
  std::uint32_t swept = 0;
};

// The rig's radial lattice: max(0, (685806 - 3175 x step) div 12) micrometres.
std::uint64_t lattice_radius(std::uint64_t step);

// Reads the capture (never writes it). Refusals (format "kolvatine"): "the capture records no
// side {}; it holds sides {}", "the capture addresses a location at {}/{} steps, which the
// rig's whole-step lattice cannot place", "no location of the selected side could be
// reconstructed", "the policy declares a recording at position {}, which the capture does not
// hold on side {}", "no position of the selected side resolves a recording"; the capture
// reads' and the point check's pass through.
Result<CaptureReconstruction> reconstruct_capture(const FluxCapture& capture, const ReductionPolicy& policy);

}  // namespace kolvatine
