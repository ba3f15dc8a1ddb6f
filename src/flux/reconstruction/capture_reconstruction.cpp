#include "flux/reconstruction/capture_reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/ranges.h>

#include "common/checked.hpp"
#include "common/format_text.hpp"
#include "common/fraction.hpp"
#include "common/saturating_cast.hpp"
#include "flux/analysis/interval_model.hpp"
#include "flux/analysis/revolution_alignment.hpp"
#include "flux/analysis/revolution_reconstruction.hpp"
#include "flux/capture/capture_readback.hpp"
#include "flux/reconstruction/angle_scale.hpp"
#include "flux/reconstruction/revolution_seam.hpp"

namespace kolvatine {

namespace {

constexpr const char* kFormat = "kolvatine";
constexpr std::int64_t kRevolution = 268435456;  // angle units, 2^28
constexpr std::int64_t kAlignTolerance = 1608;
constexpr std::int64_t kCoherenceSpread = 134006;
constexpr std::size_t kLongestAlignedRun = 31;
constexpr double kSameTrackFraction = 0.9;
constexpr std::uint64_t kPlateau = 330;
constexpr std::uint64_t kGuard = 432;
constexpr std::int64_t kLatticeOrigin = 685806;
constexpr std::int64_t kLatticeStep = 3175;
constexpr std::int64_t kLatticeDivisor = 12;

std::unexpected<Error> refuse(std::string reason) { return fail(invalid_image_error_default(kFormat, std::move(reason))); }

struct SweptPosition {
  std::vector<FluxPoint> points;
  std::vector<std::int64_t> coherent_angles;
  std::vector<std::uint32_t> counts;
  std::uint64_t step = 0;
  double cell = 0.0;
  std::uint32_t revolutions = 0;
  std::uint32_t outliers = 0;
};

std::uint32_t clip_u32(std::uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value); }

// Whether a position can start (or join) a recording group: its first revolution resolved
// angles, at least half of them as coherent points.
bool mostly_coherent(const SweptPosition& p) {
  if (p.counts.empty() || p.counts[0] == 0) return false;
  return static_cast<double>(p.coherent_angles.size()) / static_cast<double>(p.counts[0]) >= 0.5;
}

bool resolves_recording(const std::vector<std::uint32_t>& counts) {
  if (counts.empty()) return false;
  const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
  return static_cast<std::uint64_t>(*high - *low) * 1000 < *high;
}

std::uint32_t count_spread(const std::vector<std::uint32_t>& counts) {
  if (counts.empty()) return 0;
  const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
  if (*high == 0) return 0;
  return clip_u32(ceil_div(static_cast<std::uint64_t>(*high - *low) * 1000, *high));
}

// A group never reaches past a step gap or a position that is not mostly coherent, so the walk
// over the positions falls into runs of adjacent, mostly coherent steps, each grouped on its own.
// The end (one past the last) of the run that starts at `first`.
std::size_t coherent_run_end(const std::vector<SweptPosition>& swept, std::size_t first) {
  std::size_t end = first + 1;
  while (end < swept.size() && swept[end].step == swept[end - 1].step + 1 && mostly_coherent(swept[end])) ++end;
  return end;
}

// Admits the groups of the run [first, end) that hold a recording. Where every position of the
// run is a recording, or none is, every group holds one, or none does, however the run falls into
// groups: only a mixed run pays for comparing tracks.
void admit_groups_of_run(const std::vector<SweptPosition>& swept, std::size_t first, std::size_t end,
                         const std::set<std::uint64_t>& recordings, std::vector<bool>& admitted) {
  const auto recorded = [&](std::size_t k) { return recordings.contains(swept[k].step); };
  std::size_t held = 0;
  for (std::size_t k = first; k < end; ++k) held += recorded(k) ? 1 : 0;
  if (held == 0) return;
  if (held == end - first) {
    std::fill(admitted.begin() + static_cast<std::ptrdiff_t>(first), admitted.begin() + static_cast<std::ptrdiff_t>(end),
              true);
    return;
  }
  for (std::size_t i = first; i < end;) {
    std::size_t last = i;
    while (last + 1 < end && same_track(swept[i].coherent_angles, swept[last + 1].coherent_angles, kRevolution,
                                        kAlignTolerance, kSameTrackFraction)) {
      ++last;
    }
    bool holds_recording = false;
    for (std::size_t k = i; k <= last; ++k) holds_recording = holds_recording || recorded(k);
    if (holds_recording) std::fill(admitted.begin() + static_cast<std::ptrdiff_t>(i),
                                   admitted.begin() + static_cast<std::ptrdiff_t>(last + 1), true);
    i = last + 1;
  }
}

// Calls visit(a, where) for each angle `a` of another revolution that lies in the reference's
// seam (where: its seam_angle), in order; a revolution's angles ascend as they were gathered.
template <class Visit>
void for_each_in_seam(const std::vector<std::int64_t>& reference, const std::vector<std::int64_t>& revolution,
                      Visit visit) {
  const SeamStretches stretches = seam_stretches(reference, revolution, kAlignTolerance);
  const auto visit_from = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const std::optional<std::int64_t> at = seam_angle(reference, revolution[k], kRevolution, kAlignTolerance);
      if (at) visit(revolution[k], *at);
    }
  };
  visit_from(0, stretches.head);
  visit_from(std::max(stretches.head, stretches.tail), revolution.size());
}

// A transition under the index that the reference revolution read on neither side of its circle
// (its jitter put it before the first index and after the second) is missing from the reference
// alone: the other revolutions hold it in the reference's seam, just after their own first index
// or just before their last. Where enough of them agree on one, its angle (at or past 0 when it
// belongs before the reference's first transition, below 0 when after its last); none otherwise.
// A revolution counts only when its seam holds exactly one such transition, so a noisy seam
// adds nothing.
std::optional<std::int64_t> seam_transition(std::span<const std::vector<std::int64_t>> revolutions,
                                            std::size_t needed) {
  const std::vector<std::int64_t>& reference = revolutions[0];
  std::vector<std::int64_t> found;
  for (std::size_t r = 1; r < revolutions.size(); ++r) {
    std::optional<std::int64_t> only;
    bool several = false;
    for_each_in_seam(reference, revolutions[r], [&](std::int64_t, std::int64_t at) {
      several = several || only.has_value();
      only = at;
    });
    if (only && !several) found.push_back(*only);
  }
  if (found.size() < needed) return std::nullopt;
  std::sort(found.begin(), found.end());
  const std::int64_t median = found[found.size() / 2];
  const auto agreeing = std::count_if(found.begin(), found.end(), [&](std::int64_t a) {
    return std::max(a, median) - std::min(a, median) <= kAlignTolerance;
  });
  if (static_cast<std::size_t>(agreeing) < needed) return std::nullopt;
  return median;
}

// The most of these angles that lie within less than `spread` of each other.
std::size_t closest_together(std::vector<std::int64_t> angles, std::int64_t spread) {
  std::sort(angles.begin(), angles.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < angles.size(); ++last) {
    while (angles[last] - angles[first] >= spread) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// What one location's sweep fills and the next one's reuses: a run's ticks and chunk bytes,
// each revolution's angles and the interval population run to megabytes a location, and
// allocated afresh for each they would be paged in afresh.
struct SweepBuffers {
  std::vector<std::uint64_t> ticks;
  std::vector<std::uint8_t> chunk_bytes;
  std::vector<CaptureMarker> window_markers;
  std::vector<std::vector<std::int64_t>> revolutions;  // a sweep uses as many as it reads, from the first
  std::vector<std::int64_t> population;
};

// Reduces one whole-step location; none (with its loss declared) when it has no revolution to
// stand on.
Result<std::optional<SweptPosition>> sweep_location(const FluxCapture& capture, const Location& location,
                                                    const CaptureLocationEntry& entry, LossAccount& loss,
                                                    SweepBuffers& buffers) {
  std::size_t held = 0;
  std::vector<std::int64_t>& population = buffers.population;
  population.clear();
  for (const CaptureRunHeader& run : entry.runs) {
    std::uint64_t spans = 0;
    std::uint64_t observed = 0;
    // A window is cut from the first run of its ordinal; that run is read once, on the first
    // window, however many revolutions it holds.
    const CaptureRunHeader& bounding = *std::find_if(entry.runs.begin(), entry.runs.end(),
                                                     [&](const CaptureRunHeader& r) { return r.ordinal == run.ordinal; });
    bool bounding_read = false;
    std::vector<CaptureMarker> bounding_markers;
    for (const ObservationHeader& header : entry.observations) {
      if (header.run_ordinal != run.ordinal) continue;
      if (!bounding_read) {
        KV_CHECK(read_run_transitions_into(capture, location, bounding, buffers.ticks, buffers.chunk_bytes));
        bounding_markers = KV_TRY(read_run_markers(capture, location, bounding));
        bounding_read = true;
      }
      const std::span<const std::uint64_t> window = KV_TRY(check_observation_window(
          location.namespace_, header, buffers.ticks, bounding_markers, buffers.window_markers));
      if (held == buffers.revolutions.size()) buffers.revolutions.emplace_back();
      std::vector<std::int64_t>& angles = buffers.revolutions[held++];
      angles.clear();
      angles.reserve(window.size());
      const AngleScale angle_of_tick(header.span);
      for (const std::uint64_t tick : window) {
        const std::uint64_t t = tick - header.start;
        if (t == 0) continue;
        const std::int64_t angle = angle_of_tick(t);
        if (angles.empty() || angle > angles.back()) angles.push_back(angle);
      }
      // A transition under the index can be read on both passes of one revolution, once just
      // after the first index and again just before the next: a circle closing onto its first
      // transition within the alignment tolerance holds that transition twice, and averaging it
      // as an interval of its own would add a cell to the track.
      if (angles.size() >= 2 && kRevolution + angles.front() - angles.back() <= kAlignTolerance) angles.pop_back();
      spans = clip_u64(static_cast<u128>(spans) + header.span);
      ++observed;
    }
    if (observed == 0) continue;
    const std::uint64_t mean_span = spans / observed;
    // The run's gaps repeat few distinct tick counts; the short ones are scaled once each.
    constexpr std::uint64_t kRememberedGaps = 4096;
    std::vector<std::int64_t> scaled(kRememberedGaps, -1);
    const AngleScale angle_of_gap_at_mean(mean_span);
    const auto angle_of = [&](std::uint64_t gap) {
      if (gap >= kRememberedGaps) return angle_of_gap_at_mean(gap);
      std::int64_t& known = scaled[static_cast<std::size_t>(gap)];
      if (known < 0) known = angle_of_gap_at_mean(gap);
      return known;
    };
    if (&bounding != &run) {
      KV_CHECK(read_run_transitions_into(capture, location, run, buffers.ticks, buffers.chunk_bytes));
    }
    const std::vector<std::uint64_t>& ticks = buffers.ticks;
    for (std::size_t k = 1; k < ticks.size(); ++k) {
      if (ticks[k] == ticks[k - 1]) continue;
      const std::uint64_t gap = ticks[k] > ticks[k - 1] ? ticks[k] - ticks[k - 1] : ticks[k - 1] - ticks[k];
      population.push_back(angle_of(gap));
    }
  }
  const std::span<const std::vector<std::int64_t>> revolutions(buffers.revolutions.data(), held);
  if (revolutions.empty()) {
    declare_loss(loss, "unbounded-location",
                 "locations whose transfers carried too few index events to bound one whole revolution", 1);
    return std::optional<SweptPosition>{};
  }
  if (revolutions[0].empty()) {
    declare_loss(loss, "empty-revolution", "locations whose reference revolution resolved no transitions", 1);
    return std::optional<SweptPosition>{};
  }

  // Each other revolution can itself miss a transition on the index the same way (a quarter of
  // them), so half of them agreeing, and never fewer than two, suffices. It joins the reference
  // on the side of the index its middle reading lies; a revolution that read it on the other
  // side still measures both intervals around it, which the averaging takes round the circle.
  const std::optional<std::int64_t> seam =
      seam_transition(revolutions, std::max<std::size_t>(2, revolutions.size() / 2));
  std::vector<std::int64_t> reference = revolutions[0];
  std::size_t seam_index = SIZE_MAX;
  if (seam && *seam >= 0) {
    reference.insert(reference.begin(), *seam);
    seam_index = 0;
  } else if (seam) {
    reference.push_back(*seam + kRevolution);
    seam_index = reference.size() - 1;
  }

  std::vector<std::vector<std::int64_t>> aligned;
  aligned.reserve(revolutions.size());
  aligned.push_back(reference);
  for (std::size_t r = 1; r < revolutions.size(); ++r) {
    std::vector<std::int64_t> matched = align_revolutions(reference, revolutions[r], kAlignTolerance);
    for (std::int64_t& m : matched) {
      if (m >= 0) m = revolutions[r][static_cast<std::size_t>(m)];
    }
    if (seam_index != SIZE_MAX && matched[seam_index] < 0) {
      for_each_in_seam(revolutions[0], revolutions[r], [&](std::int64_t a, std::int64_t at) {
        if (std::max(at, *seam) - std::min(at, *seam) <= kAlignTolerance) matched[seam_index] = a;
      });
    }
    aligned.push_back(std::move(matched));
  }
  const IntervalModel model = fit_interval_model(population);
  const RevolutionReconstruction averaged = reconstruct_revolutions(aligned, kRevolution, model, reference[0]);

  // Coherence of each reference transition over the revolutions that matched it.
  const std::size_t quorum = std::min((3 * aligned.size() + 3) / 4, aligned.size());
  std::vector<bool> coherent(reference.size());
  {
    // Revolution by revolution, so that each is walked once in order.
    std::vector<std::size_t> matched(reference.size(), 0);
    std::vector<std::int64_t> low(reference.size(), INT64_MAX);
    std::vector<std::int64_t> high(reference.size(), INT64_MIN);
    for (const auto& revolution : aligned) {
      for (std::size_t i = 0; i < std::min(reference.size(), revolution.size()); ++i) {
        if (revolution[i] < 0) continue;
        ++matched[i];
        low[i] = std::min(low[i], revolution[i]);
        high[i] = std::max(high[i], revolution[i]);
      }
    }
    // A revolution that read a stretch badly is still paired through it one to one, its angles
    // there up to tens of cells from where the others agree. It counts as not matching those
    // transitions: the quorum is counted among the revolutions that agree with each other.
    std::vector<std::size_t> spread_out;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      coherent[i] = matched[i] >= quorum && matched[i] > 0 && high[i] - low[i] < kCoherenceSpread;
      if (!coherent[i] && matched[i] >= quorum && matched[i] > 1) spread_out.push_back(i);
    }
    if (!spread_out.empty()) {
      std::vector<std::vector<std::int64_t>> readings(spread_out.size());
      for (const auto& revolution : aligned) {
        for (std::size_t k = 0; k < spread_out.size(); ++k) {
          const std::size_t i = spread_out[k];
          if (i < revolution.size() && revolution[i] >= 0) readings[k].push_back(revolution[i]);
        }
      }
      for (std::size_t k = 0; k < spread_out.size(); ++k) {
        coherent[spread_out[k]] = closest_together(std::move(readings[k]), kCoherenceSpread) >= quorum;
      }
    }
  }
  // Runs of more than 31 incoherent transitions are unaligned; the run number of each.
  constexpr std::size_t kNoRun = SIZE_MAX;
  std::vector<std::size_t> run_of(reference.size(), kNoRun);
  for (std::size_t i = 0; i < reference.size();) {
    if (coherent[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < reference.size() && !coherent[end]) ++end;
    if (end - i > kLongestAlignedRun) std::fill(run_of.begin() + static_cast<std::ptrdiff_t>(i),
                                                run_of.begin() + static_cast<std::ptrdiff_t>(end), i);
    i = end;
  }

  SweptPosition swept;
  swept.step = location.position.numerator;
  PointState state = PointState::Positive;
  bool widths_given = false;
  std::size_t emitted_run = kNoRun;
  const std::size_t positions = std::min(averaged.positions.size(), reference.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::int64_t angle = averaged.positions[i];
    if (angle <= 0 || angle >= kRevolution) continue;
    if (run_of[i] != kNoRun) {
      // The run's first position that lands on the circle stands for the whole run, so the
      // alternation restarts after it even when the run's very first position was skipped.
      if (emitted_run == run_of[i]) continue;
      emitted_run = run_of[i];
      swept.points.push_back(
          KV_TRY(check_flux_point(static_cast<std::uint64_t>(angle), PointState::Unaligned, std::nullopt)));
      state = PointState::Positive;
      continue;
    }
    std::optional<WriteWidths> widths;
    if (!widths_given) {
      widths = WriteWidths{kPlateau, kGuard};
      widths_given = true;
    }
    swept.points.push_back(KV_TRY(check_flux_point(static_cast<std::uint64_t>(angle), state, widths)));
    swept.coherent_angles.push_back(angle);
    state = opposite_sense(state);
  }
  for (const auto& revolution : revolutions) swept.counts.push_back(clip_u32(revolution.size()));
  swept.cell = averaged.cell;
  swept.revolutions = clip_u32(revolutions.size());
  swept.outliers = clip_u32(averaged.outliers.size());
  return std::optional<SweptPosition>(std::move(swept));
}

std::string bracketed(const std::vector<std::uint64_t>& values) { return format_text("[{}]", fmt::join(values, ", ")); }

}  // namespace

std::uint64_t lattice_radius(std::uint64_t step) {
  const __int128 radius =
      (static_cast<__int128>(kLatticeOrigin) - static_cast<__int128>(kLatticeStep) * step) / kLatticeDivisor;
  return radius <= 0 ? 0 : static_cast<std::uint64_t>(radius);
}

Result<CaptureReconstruction> reconstruct_capture(const FluxCapture& capture, const ReductionPolicy& policy) {
  std::vector<std::uint64_t> sides;
  for (const auto& [location, entry] : capture.locations) {
    if (location.side) sides.push_back(*location.side);
  }
  std::sort(sides.begin(), sides.end());
  sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
  if (!std::binary_search(sides.begin(), sides.end(), policy.side)) {
    return refuse(format_text("the capture records no side {}; it holds sides {}", policy.side, bracketed(sides)));
  }

  LossAccount loss;
  std::uint64_t unselected = 0;
  std::vector<SweptPosition> swept;
  SweepBuffers buffers;
  for (const auto& [location, entry] : capture.locations) {
    if (location.side != policy.side) {
      ++unselected;
      continue;
    }
    if (location.position.denominator != 1) {
      return refuse(format_text("the capture addresses a location at {}/{} steps, which the rig's whole-step lattice "
                                "cannot place",
                                location.position.numerator, location.position.denominator));
    }
    std::optional<SweptPosition> position = KV_TRY(sweep_location(capture, location, entry, loss, buffers));
    if (position) swept.push_back(std::move(*position));
  }
  if (unselected > 0) {
    declare_loss(loss, "unselected-side", "locations recorded on sides the policy did not select", unselected);
  }
  if (swept.empty()) return refuse("no location of the selected side could be reconstructed");
  std::stable_sort(swept.begin(), swept.end(),
                   [](const SweptPosition& a, const SweptPosition& b) { return a.step < b.step; });

  CaptureReconstruction result;
  std::set<std::uint64_t> recordings;
  if (const auto* declared = std::get_if<DeclaredRecordings>(&policy.recordings)) {
    for (const std::uint64_t step : declared->steps) {
      const bool held = std::any_of(swept.begin(), swept.end(), [&](const SweptPosition& p) { return p.step == step; });
      if (!held) {
        return refuse(format_text("the policy declares a recording at position {}, which the capture does not hold "
                                  "on side {}",
                                  step, policy.side));
      }
      recordings.insert(step);
    }
  } else {
    for (const SweptPosition& p : swept) {
      if (resolves_recording(p.counts)) recordings.insert(p.step);
    }
  }
  if (recordings.empty()) return refuse("no position of the selected side resolves a recording");

  // Recording groups: adjacent steps carrying the same track as the group's first position.
  std::vector<bool> admitted(swept.size(), false);
  for (std::size_t first = 0; first < swept.size();) {
    if (!mostly_coherent(swept[first])) {
      ++first;
      continue;
    }
    const std::size_t end = coherent_run_end(swept, first);
    admit_groups_of_run(swept, first, end, recordings, admitted);
    first = end;
  }

  const auto unadmitted = static_cast<std::uint64_t>(std::count(admitted.begin(), admitted.end(), false));
  std::uint64_t markers = 0;
  std::uint64_t outside = 0;
  for (const auto& [location, entry] : capture.locations) {
    for (const CaptureRunHeader& run : entry.runs) {
      markers = clip_u64(static_cast<u128>(markers) + run.markers);
      outside = clip_u64(static_cast<u128>(outside) + run.before_first_index + run.from_last_index);
    }
  }
  const auto declare_counted = [&](const char* code, const char* detail, std::uint64_t count) {
    if (count > 0) declare_loss(loss, code, detail, count);
  };
  declare_counted("unadmitted-position",
                  "positions whose evidence names no recording — noise floor, guard band, or a fringe no recording "
                  "group claims",
                  unadmitted);
  declare_counted("capture-metadata", "device and host facts the capture stated, which the image has no place for",
                  capture.facts.size());
  declare_counted("foreign-record",
                  "source records the capture layer retained verbatim, which do not cross into the image",
                  capture.retained.size());
  declare_counted("marker-channel",
                  "index and other timed markers the capture recorded, which the image carries only as the angular "
                  "frame they established",
                  markers);
  declare_counted("outside-the-revolution",
                  "transitions recorded before a transfer's first index and after its last, which no circular "
                  "observation bounded",
                  outside);

  for (std::size_t i = 0; i < swept.size(); ++i) {
    SweptPosition& p = swept[i];
    PositionSummary summary;
    summary.counts = p.counts;
    summary.step = p.step;
    summary.radius = lattice_radius(p.step);
    summary.points = p.points.size();
    for (const FluxPoint& point : p.points) {
      if (is_coherent(point.state)) ++summary.coherent;
      if (point.state == PointState::Unaligned) ++summary.unaligned;
    }
    summary.cell_milli = saturating_cast<std::uint64_t>(std::round(p.cell * 1000.0));
    summary.revolutions = p.revolutions;
    summary.count_spread = count_spread(p.counts);
    summary.outliers = p.outliers;
    summary.admitted = admitted[i];
    result.positions.push_back(std::move(summary));
    if (admitted[i]) result.orbits.push_back({lattice_radius(p.step), std::move(p.points)});
  }

  result.side = policy.side;
  result.swept = clip_u32(swept.size());
  result.recordings.assign(recordings.begin(), recordings.end());
  result.notes.push_back(
      format_text("declared: side {} of the capture, reduced under the gap-first reconstruction", policy.side));
  result.notes.push_back(format_text("declared: the rig's radial lattice — first step at {} microns, {}/{} microns per "
                                     "step",
                                     57150, kLatticeStep, kLatticeDivisor));
  result.notes.push_back(format_text("assumed: written geometry {}/{} microns plateau/guard — ISO 6596-1 and ECMA-70 "
                                     "fix the written track at 0,330 mm; the guard is a working figure",
                                     kPlateau, kGuard));
  std::string recordings_statement = "recordings: measured";
  if (std::holds_alternative<DeclaredRecordings>(policy.recordings)) {
    result.notes.push_back(
        format_text("declared: {} positions named as recordings by the policy", result.recordings.size()));
    recordings_statement = format_text("recordings: declared at {}", bracketed(result.recordings));
  } else {
    result.notes.push_back(format_text("measured: {} of {} swept positions resolve a recording under the "
                                       "count-spread discriminator",
                                       result.recordings.size(), swept.size()));
  }
  result.loss = sort_declared_loss(std::move(loss));
  result.provenance.id = kFormat;
  result.provenance.statements.push_back(format_text("side: {}", policy.side));
  result.provenance.statements.push_back(std::move(recordings_statement));
  result.provenance.statements.insert(result.provenance.statements.end(), result.notes.begin(), result.notes.end());
  return result;
}

}  // namespace kolvatine
