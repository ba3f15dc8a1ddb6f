#include "flux/verdict/interval_check.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "common/checked.hpp"
#include "common/fraction.hpp"
#include "flux/capture/capture_readback.hpp"
#include "flux/capture/capture_window.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kNoSpacing = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMostSamples = 4096;
constexpr int kRefinements = 40;
constexpr std::size_t kFewestTicks = 100;
constexpr std::size_t kUnresolved = std::numeric_limits<std::size_t>::max();

// A cell of N ticks per D cells; both can pass 64 bits once summed over thousands of samples.
struct Cell {
  u128 n = 0;
  u128 d = 1;
};

struct ObservationFinding {
  bool has_spacing = false;
  std::uint64_t median_spacing = 0;
  std::optional<std::uint64_t> departure;
  Cell cell;
  std::vector<std::uint64_t> histogram;
  std::uint64_t spacing_deviation = kNoSpacing;
  std::uint64_t span = 0;
  std::uint32_t resolved_permille = 0;
  std::uint32_t landmarks = 0;
};

// The value at index n/2 of the sorted list; 0 for none.
template <typename T>
T median_of(std::vector<T> values) {
  if (values.empty()) return T{0};
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::uint32_t clip_u32(std::uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

class Matcher {
 public:
  explicit Matcher(const DriveProfile& profile) : profile_(profile) {}

  // The index of the first multiple the interval lies within tolerance of, or kUnresolved.
  std::size_t match(std::uint64_t x, const Cell& cell) const {
    if (cell.n == 0) return kUnresolved;
    const u128 allowed = saturating_mul(profile_.cell_tolerance.numerator, cell.n);
    const u128 scaled = saturating_mul(x, cell.d);
    const auto multiples = profile_.cell_multiples;
    for (std::size_t i = 0; i < multiples.size(); ++i) {
      const u128 whole = saturating_mul(multiples[i], cell.n);
      const u128 distance = scaled > whole ? scaled - whole : whole - scaled;
      if (saturating_mul(profile_.cell_tolerance.denominator, distance) <= allowed) return i;
    }
    return kUnresolved;
  }

  std::uint64_t multiple(std::size_t index) const { return profile_.cell_multiples[index]; }

 private:
  const DriveProfile& profile_;
};

bool same_cell(const Cell& a, const Cell& b) { return saturating_mul(a.n, b.d) == saturating_mul(b.n, a.d); }

// One distinct sampled interval and how many samples hold it. Every pass of the search sums
// over the samples, and integer sums do not care in which order or grouping they are taken, so
// each distinct value is matched once per pass and counted as often as it occurs.
struct SampleValue {
  std::uint64_t value = 0;
  std::uint64_t count = 0;
};

// What judging one revolution fills and the next one's judging reuses.
struct JudgeBuffers {
  std::vector<std::uint64_t> samples;
  std::vector<std::uint32_t> tally;  // per sample value from the least, left zeroed
  std::vector<SampleValue> values;
  std::vector<std::size_t> classes;
  std::vector<std::uint8_t> known;
};

// Samples spanning fewer values than this are counted per value rather than sorted.
constexpr std::uint64_t kCountedSampleSpan = std::uint64_t{1} << 16;

// The distinct values of the samples, ascending, each with how many samples hold it, and the
// sample at index n/20 in ascending order (n at least 1).
std::uint64_t distinct_samples(std::span<const std::uint64_t> samples, JudgeBuffers& buffers) {
  std::vector<SampleValue>& values = buffers.values;
  values.clear();
  const auto [least, greatest] = std::minmax_element(samples.begin(), samples.end());
  const std::size_t rank = samples.size() / 20;
  if (*greatest - *least >= kCountedSampleSpan) {
    std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    for (const std::uint64_t x : sorted) {
      if (values.empty() || values.back().value != x) values.push_back({x, 0});
      ++values.back().count;
    }
    return sorted[rank];
  }
  const auto span = static_cast<std::size_t>(*greatest - *least) + 1;
  std::vector<std::uint32_t>& tally = buffers.tally;
  if (tally.size() < span) tally.resize(span, 0);
  for (const std::uint64_t x : samples) ++tally[static_cast<std::size_t>(x - *least)];
  std::uint64_t at_rank = 0;
  std::size_t seen = 0;
  for (std::size_t v = 0; v < span; ++v) {
    if (tally[v] == 0) continue;
    if (seen <= rank && rank < seen + tally[v]) at_rank = *least + v;
    seen += tally[v];
    values.push_back({*least + v, tally[v]});
    tally[v] = 0;
  }
  return at_rank;
}

// The cell the sampled intervals sit on most often, refined from k times the lower twentieth;
// none when no candidate matches anything at the first multiple.
std::optional<Cell> search_cell(const Matcher& matcher, std::span<const std::uint64_t> samples, JudgeBuffers& buffers) {
  const std::uint64_t base = std::max<std::uint64_t>(distinct_samples(samples, buffers), 1);
  const std::vector<SampleValue>& values = buffers.values;
  std::optional<Cell> best;
  std::uint64_t best_matched = 0;
  for (std::uint64_t k = 1; k <= 2; ++k) {
    Cell cell{static_cast<u128>(k) * base, 1};
    for (int pass = 0; pass < kRefinements; ++pass) {
      u128 sum_multiples = 0;
      u128 sum_intervals = 0;
      for (const SampleValue& v : values) {
        const std::size_t m = matcher.match(v.value, cell);
        if (m == kUnresolved) continue;
        sum_multiples += static_cast<u128>(matcher.multiple(m)) * v.count;
        sum_intervals += static_cast<u128>(v.value) * v.count;
      }
      if (sum_multiples == 0) break;
      const Cell refined{sum_intervals, sum_multiples};
      const bool settled = same_cell(refined, cell);
      cell = refined;
      if (settled) break;
    }
    std::uint64_t matched = 0;
    std::uint64_t at_first = 0;
    for (const SampleValue& v : values) {
      const std::size_t m = matcher.match(v.value, cell);
      if (m == kUnresolved) continue;
      matched += v.count;
      if (m == 0) at_first += v.count;
    }
    if (matched == 0 || at_first == 0) continue;
    if (!best || matched > best_matched) {
      best = cell;
      best_matched = matched;
    }
  }
  return best;
}

// Classifies intervals against one cell. A revolution's intervals repeat few distinct values,
// so below a bound each value's class is worked out once and remembered, as one byte: 0 for
// not yet worked out, else the class plus one, the unresolved class as the largest byte. A
// profile with more multiples than a byte can name remembers nothing.
class Classifier {
 public:
  Classifier(const Matcher& matcher, const Cell& cell, std::uint64_t largest, std::size_t multiples,
             std::vector<std::uint8_t>& known)
      : matcher_(matcher), cell_(cell), known_(known) {
    remembered_ = largest < kRemembered && multiples < kUnresolvedByte ? static_cast<std::size_t>(largest) + 1 : 0;
    if (known_.size() < remembered_) known_.resize(remembered_);
    std::fill(known_.begin(), known_.begin() + static_cast<std::ptrdiff_t>(remembered_), 0);
  }

  std::size_t operator()(std::uint64_t x) {
    if (x >= remembered_) return matcher_.match(x, cell_);
    std::uint8_t& slot = known_[static_cast<std::size_t>(x)];
    if (slot == 0) {
      const std::size_t m = matcher_.match(x, cell_);
      slot = m == kUnresolved ? kUnresolvedByte : static_cast<std::uint8_t>(m + 1);
    }
    return slot == kUnresolvedByte ? kUnresolved : static_cast<std::size_t>(slot - 1);
  }

 private:
  static constexpr std::uint64_t kRemembered = std::uint64_t{1} << 16;
  static constexpr std::uint8_t kUnresolvedByte = 0xFF;
  const Matcher& matcher_;
  const Cell& cell_;
  std::vector<std::uint8_t>& known_;
  std::size_t remembered_ = 0;
};

// The summed multiples of intervals [first, last), or 0 when any of them is unresolved.
std::uint64_t spacing_of(const Matcher& matcher, std::span<const std::size_t> classes, std::size_t first,
                         std::size_t last) {
  u128 sum = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (classes[i] == kUnresolved) return 0;
    sum += matcher.multiple(classes[i]);
  }
  return clip_u64(sum);
}

// `ticks` are the window's ticks before rebasing; `base` is the window's start. Interval i is
// the gap from tick i to tick i + 1.
std::optional<ObservationFinding> judge_observation(const DriveProfile& profile, const Matcher& matcher,
                                                    std::span<const std::uint64_t> ticks, std::uint64_t base,
                                                    std::uint64_t span, JudgeBuffers& buffers) {
  if (ticks.size() < kFewestTicks || profile.cell_multiples.empty()) return std::nullopt;
  const std::size_t count = ticks.size() - 1;
  const auto interval = [&](std::size_t i) { return ticks[i + 1] - ticks[i]; };

  const std::size_t step = std::max<std::size_t>(ceil_div(count, kMostSamples), 1);
  std::vector<std::uint64_t>& samples = buffers.samples;
  samples.clear();
  for (std::size_t i = 0; i < count; i += step) samples.push_back(interval(i));
  const std::optional<Cell> cell = search_cell(matcher, samples, buffers);
  if (!cell) return std::nullopt;

  ObservationFinding finding;
  finding.cell = *cell;
  finding.span = span;
  finding.histogram.assign(profile.cell_multiples.size(), 0);
  std::vector<std::size_t>& classes = buffers.classes;
  classes.resize(count);
  std::uint64_t resolved = 0;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, interval(i));
  Classifier classify(matcher, finding.cell, largest, profile.cell_multiples.size(), buffers.known);
  // Which multiples are the landmark's, looked up by class in the walk below; one more entry,
  // never a landmark's, stands for the unresolved class.
  const std::size_t unresolved_mark = profile.cell_multiples.size();
  std::vector<std::uint8_t> marks(unresolved_mark + 1, 0);
  for (std::size_t m = 0; m < unresolved_mark; ++m) marks[m] = matcher.multiple(m) == profile.landmark_multiple ? 1 : 0;
  const std::uint64_t landmark_run = profile.landmark_run;

  // One walk classifies each interval and follows the runs at the landmark multiple: a run of at
  // least landmark_run intervals is a landmark.
  std::vector<std::size_t> landmarks;
  std::size_t run_start = 0;
  std::uint64_t run_length = 0;
  const auto close_run = [&](std::size_t at) {
    if (run_length >= landmark_run) landmarks.push_back(run_length > 0 ? run_start : at);
    run_length = 0;
  };
  // Whether an interval continues a run follows the data, not a pattern the processor could
  // guess, so the run is followed by selection rather than by branching on it.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t m = classify(interval(i));
    classes[i] = m;
    if (m != kUnresolved) {
      ++resolved;
      ++finding.histogram[m];
    }
    const bool mark = marks[std::min(m, unresolved_mark)] != 0;
    if (!mark && run_length >= landmark_run) landmarks.push_back(run_length > 0 ? run_start : i);
    run_start = mark && run_length == 0 ? i : run_start;
    run_length = mark ? run_length + 1 : 0;
  }
  finding.resolved_permille = clip_u32(resolved * 1000 / count);
  close_run(count);
  finding.landmarks = clip_u32(landmarks.size());

  const std::size_t per_record = std::max<std::size_t>(profile.landmarks_per_record, 1);
  std::vector<std::size_t> records;
  for (std::size_t i = 0; i < landmarks.size(); i += per_record) records.push_back(landmarks[i]);
  if (records.size() < 2) return finding;

  std::vector<std::uint64_t> spacings;
  spacings.reserve(records.size());
  for (std::size_t j = 1; j < records.size(); ++j) {
    spacings.push_back(spacing_of(matcher, classes, records[j - 1], records[j]));
  }
  const std::uint64_t tail = spacing_of(matcher, classes, records.back(), count);
  const std::uint64_t head = spacing_of(matcher, classes, 0, records.front());
  spacings.push_back(clip_u64(static_cast<u128>(tail) + head));

  finding.has_spacing = true;
  finding.median_spacing = median_of(spacings);
  std::vector<std::uint64_t> deviations(spacings.size());
  std::size_t departing = 0;
  for (std::size_t j = 0; j < spacings.size(); ++j) {
    const std::uint64_t s = spacings[j];
    deviations[j] = s > finding.median_spacing ? s - finding.median_spacing : finding.median_spacing - s;
    if (deviations[j] >= deviations[departing]) departing = j;
  }
  finding.spacing_deviation = median_of(deviations);
  if (spacings[departing] != finding.median_spacing) {
    const u128 angle = saturating_mul(ticks[records[departing]] - base, profile.cycles_per_rotation) /
                       std::max<std::uint64_t>(span, 1);
    finding.departure = angle > UINT64_MAX ? 0 : static_cast<std::uint64_t>(angle);
  }
  return finding;
}

}  // namespace

std::uint64_t zone_cell_milli(const DriveProfile& profile, const DensityZone& zone) {
  if (zone.rate_numerator == 0) return UINT64_MAX;
  const u128 product =
      saturating_mul(saturating_mul(profile.reference_clock_hz, zone.rate_denominator), 1000);
  return clip_u64(product / zone.rate_numerator);
}

Result<IntervalFinding> check_intervals(const DriveProfile& profile, const FluxCapture& capture,
                                        const Location& location) {
  const CaptureLocationEntry* entry = find_capture_location(capture, location);
  if (entry == nullptr) return fail(invalid_image_error_default(profile.id, "capture supplied no such location"));

  IntervalFinding result;
  result.location = location;
  if (location.position.denominator == 1) result.track = track_of_step(profile, location.position.numerator);
  const DensityZone* zone = nullptr;
  if (result.track) {
    const auto& zones = profile.density_zones;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (zones[i].first <= *result.track && *result.track <= zones[i].last) {
        result.zone = i;
        zone = &zones[i];
        break;
      }
    }
  }
  if (!entry->runs.empty() && entry->runs.front().source < capture.sources.size()) {
    result.source_name = capture.sources[entry->runs.front().source].name;
  }
  result.observations = clip_u32(entry->observations.size());

  const Matcher matcher(profile);
  std::vector<ObservationFinding> usable;
  JudgeBuffers buffers;
  std::vector<std::uint64_t> ticks;
  std::vector<std::uint8_t> chunk_bytes;
  for (const CaptureRunHeader& run : entry->runs) {
    KV_CHECK(read_run_transitions_into(capture, location, run, ticks, chunk_bytes));
    for (const ObservationHeader& header : entry->observations) {
      if (header.run_ordinal != run.ordinal) continue;
      const std::span<const std::uint64_t> window = sorted_ticks_in_window(ticks, header.start, header.end);
      if (auto finding = judge_observation(profile, matcher, window, header.start, header.span, buffers)) {
        usable.push_back(std::move(*finding));
      }
    }
  }

  if (usable.empty()) {
    result.refusal = kNoIntervalPopulation;
    result.spacing_deviation = kNoSpacing;
    result.spread = kNoSpacing;
    return result;
  }

  const std::uint64_t per_record = std::max<std::uint64_t>(profile.landmarks_per_record, 1);
  std::vector<std::uint64_t> records;
  std::vector<std::uint64_t> spacings;
  std::vector<std::uint64_t> deviations;
  std::vector<std::uint64_t> cells;
  std::vector<std::uint64_t> permilles;
  for (const ObservationFinding& o : usable) {
    records.push_back(o.landmarks / per_record);
    if (o.has_spacing) spacings.push_back(o.median_spacing);
    deviations.push_back(o.spacing_deviation);
    const u128 scaled = saturating_mul(saturating_mul(o.cell.n, profile.cycles_per_rotation), 1000);
    const u128 divisor = saturating_mul(o.cell.d, std::max<std::uint64_t>(o.span, 1));
    cells.push_back(clip_u64(scaled / divisor));
    permilles.push_back(o.resolved_permille);
    if (!result.departure && o.departure) result.departure = o.departure;
  }
  const std::uint64_t median_records = median_of(records);
  result.median_records = clip_u32(median_records);
  if (!spacings.empty()) result.median_spacing = median_of(spacings);
  std::uint64_t agreeing = 0;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (records[i] != median_records) continue;
    const bool agrees = result.median_spacing
                            ? usable[i].has_spacing && usable[i].median_spacing == *result.median_spacing
                            : !usable[i].has_spacing;
    if (agrees) ++agreeing;
  }
  result.agreeing = clip_u32(agreeing);
  if (zone != nullptr) result.zone_cell_milli = zone_cell_milli(profile, *zone);
  result.spacing_deviation = median_of(deviations);
  result.median_cell_milli = median_of(cells);
  for (std::size_t i = 0; i < profile.cell_multiples.size(); ++i) {
    std::vector<std::uint64_t> counts;
    counts.reserve(usable.size());
    for (const ObservationFinding& o : usable) counts.push_back(o.histogram[i]);
    const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
    result.spread = clip_u64(static_cast<u128>(result.spread) + (*high - *low));
    result.multiple_medians.push_back(median_of(counts));
  }
  const std::uint64_t permille = median_of(permilles);
  result.median_resolved_permille = permille > UINT32_MAX ? 0 : static_cast<std::uint32_t>(permille);
  return result;
}

}  // namespace kolvatine
