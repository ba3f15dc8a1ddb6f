// Runs of sections written in one write and read in one read must answer exactly what the
// section-by-section paths answer: the same backing bytes, the same sections, the same resident
// set, and the same refusal at the same section when one does not check.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/store/section_reader.hpp"
#include "flux/store/section_writer.hpp"
#include "os/files.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKnown[] = {"c1541"};
const Location kTrack18{"c1541", {18, 1}, std::nullopt};
const Location kTrack19{"c1541", {19, 1}, std::nullopt};

Bytes file_bytes(const FinishedBacking& finished) {
  Bytes bytes(finished.length);
  EXPECT_TRUE(read_exact_at(*finished.backing.file, 0, bytes));
  return bytes;
}

// 150 sections of varied sizes over two locations: more than two index chunks, some empty.
std::vector<std::pair<LocationSectionKey, Bytes>> sample_sections() {
  std::vector<std::pair<LocationSectionKey, Bytes>> out;
  for (const Location& at : {kTrack18, kTrack19}) {
    out.push_back({{at, 0, 0}, kvtest::random_bytes(7, 1)});
    for (std::uint64_t c = 0; c < 70; ++c) out.push_back({{at, 1, c}, kvtest::random_bytes((c * 37) % 300, c + 2)});
    out.push_back({{at, 2, 0}, {}});
    out.push_back({{at, 2, 1}, kvtest::random_bytes(5, 99)});
  }
  return out;
}

FinishedBacking write_one_by_one(const std::vector<std::pair<LocationSectionKey, Bytes>>& sections) {
  LocationSectionWriter writer(*create_layer_backing());
  for (const auto& [key, payload] : sections) EXPECT_TRUE(writer.append(key, payload));
  return *std::move(writer).finish();
}

// Each location's sections as one run: its keys, where each section ends, and the bytes.
struct LocationRun {
  std::vector<LocationSectionKey> keys;
  std::vector<std::size_t> ends;
  Bytes bytes;
};

std::vector<LocationRun> location_runs(const std::vector<std::pair<LocationSectionKey, Bytes>>& sections) {
  std::vector<LocationRun> runs;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i == 0 || !(sections[i].first.location == sections[i - 1].first.location)) runs.emplace_back();
    LocationRun& run = runs.back();
    run.keys.push_back(sections[i].first);
    run.bytes.insert(run.bytes.end(), sections[i].second.begin(), sections[i].second.end());
    run.ends.push_back(run.bytes.size());
  }
  return runs;
}

FinishedBacking write_in_runs(const std::vector<std::pair<LocationSectionKey, Bytes>>& sections) {
  LocationSectionWriter writer(*create_layer_backing());
  for (const LocationRun& run : location_runs(sections)) EXPECT_TRUE(writer.append_run(run.keys, run.ends, run.bytes));
  return *std::move(writer).finish();
}

TEST(FluxSectionRuns, ARunWritesTheBackingAppendsWouldWrite) {
  const auto sections = sample_sections();
  EXPECT_EQ(file_bytes(write_in_runs(sections)), file_bytes(write_one_by_one(sections)));

  // A run that does not sort after what came before is refused as its first section would be,
  // and nothing of it is written.
  LocationSectionWriter writer(*create_layer_backing());
  ASSERT_TRUE(writer.append({kTrack19, 0, 0}, Bytes{1}));
  const std::vector<LocationSectionKey> keys{{kTrack18, 0, 0}, {kTrack18, 1, 0}};
  const std::vector<std::size_t> ends{1, 2};
  const auto refused = writer.append_run(keys, ends, Bytes{2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: a section does not sort after the one appended before it, so the backing is "
            "not being emitted in key order");
  EXPECT_EQ(writer.sections(), 1u);
}

// A run handed over in pieces writes what the same run in one buffer writes, wherever the cuts
// fall: at section ends, inside a section, around empty pieces, and with bytes past the last
// section left unwritten.
TEST(FluxSectionRuns, ARunInPiecesWritesWhatOneBufferWrites) {
  const auto sections = sample_sections();
  const auto gathered = file_bytes(write_in_runs(sections));
  struct Cuts {
    const char* name;
    std::vector<std::size_t> at;  // offsets into each location's run where a new piece starts
  };
  const std::vector<Cuts> table = {
      {"whole", {}},
      {"after the header", {7}},
      {"inside sections", {3, 100, 101, 2000}},
      {"empty pieces", {0, 0, 7, 7, 500}},
      {"every byte", {}},
  };
  for (const Cuts& cuts : table) {
    LocationSectionWriter writer(*create_layer_backing());
    for (LocationRun run : location_runs(sections)) {
      Bytes& bytes = run.bytes;
      std::vector<std::size_t> at = cuts.at;
      if (std::string_view(cuts.name) == "every byte") {
        for (std::size_t k = 1; k < bytes.size(); ++k) at.push_back(k);
      }
      // Trailing bytes no section covers, which must not reach the backing.
      const std::size_t covered = bytes.size();
      bytes.insert(bytes.end(), {0xEE, 0xEE});
      std::vector<std::span<const std::uint8_t>> pieces;
      std::size_t begin = 0;
      for (const std::size_t cut : at) {
        const std::size_t end = std::min(std::max(cut, begin), covered);
        pieces.push_back(std::span<const std::uint8_t>(bytes).subspan(begin, end - begin));
        begin = end;
      }
      pieces.push_back(std::span<const std::uint8_t>(bytes).subspan(begin));
      EXPECT_TRUE(writer.append_run(run.keys, run.ends, std::span<const std::span<const std::uint8_t>>(pieces)))
          << cuts.name;
    }
    EXPECT_EQ(file_bytes(*std::move(writer).finish()), gathered) << cuts.name;
  }

  // Out of order, it is refused as the single-buffer run is, and nothing of it is written.
  LocationSectionWriter writer(*create_layer_backing());
  ASSERT_TRUE(writer.append({kTrack19, 0, 0}, Bytes{1}));
  const std::vector<LocationSectionKey> keys{{kTrack18, 0, 0}, {kTrack18, 1, 0}};
  const std::vector<std::size_t> ends{1, 2};
  const Bytes one{2}, two{3};
  const std::span<const std::uint8_t> pieces[] = {one, two};
  const auto refused = writer.append_run(keys, ends, std::span<const std::span<const std::uint8_t>>(pieces));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            "invalid c1541 disk image: a section does not sort after the one appended before it, so the backing is "
            "not being emitted in key order");
  EXPECT_EQ(writer.sections(), 1u);
}

struct RunCase {
  const char* name;
  std::uint64_t budget;
  std::vector<std::uint64_t> preread;  // chunks of track 18 read alone first
};

class FluxSectionRunReads : public ::testing::TestWithParam<RunCase> {};

// read_run against read_section key by key on a twin reader: the same bytes in the same order
// and the same resident set afterwards, whatever was resident before and however tight the budget.
TEST_P(FluxSectionRunReads, AnswerWhatReadingEachSectionAnswers) {
  const auto finished = write_one_by_one(sample_sections());
  LocationSectionReader runs(backing_source(finished.backing), finished.length, kKnown, GetParam().budget);
  LocationSectionReader single(backing_source(finished.backing), finished.length, kKnown, GetParam().budget);
  for (const std::uint64_t c : GetParam().preread) {
    ASSERT_TRUE(runs.read_section({kTrack18, 1, c}));
    ASSERT_TRUE(single.read_section({kTrack18, 1, c}));
  }
  std::vector<Bytes> got;
  const auto key_at = [](std::uint64_t c) { return LocationSectionKey{kTrack18, 1, c}; };
  ASSERT_TRUE(runs.read_run(70, key_at, [&](std::uint64_t i, std::span<const std::uint8_t> bytes) {
    EXPECT_EQ(i, got.size());
    got.emplace_back(bytes.begin(), bytes.end());
  }));
  ASSERT_EQ(got.size(), 70u);
  for (std::uint64_t c = 0; c < 70; ++c) {
    const auto one = single.read_section(key_at(c));
    ASSERT_TRUE(one);
    EXPECT_EQ(got[c], Bytes(one->begin(), one->end())) << c;
  }
  EXPECT_EQ(runs.resident_bytes(), single.resident_bytes());
  EXPECT_EQ(runs.resident_sections(), single.resident_sections());
  for (std::uint64_t c = 0; c < 70; ++c) EXPECT_EQ(runs.is_resident(key_at(c)), single.is_resident(key_at(c))) << c;
}

INSTANTIATE_TEST_SUITE_P(Budgets, FluxSectionRunReads,
                         ::testing::Values(RunCase{"roomy", 1 << 20, {}}, RunCase{"tight", 600, {}},
                                           RunCase{"some_resident", 1 << 20, {0, 5, 6, 40, 69}},
                                           RunCase{"nothing_fits", 1, {3}}),
                         [](const auto& info) { return info.param.name; });

TEST(FluxSectionRuns, ARunStopsAtTheSectionThatDoesNotCheck) {
  const auto finished = write_one_by_one(sample_sections());
  const Bytes before = file_bytes(finished);
  // Flip a byte of track 18's chunk 4 (its offset: the header, then chunks 0..3).
  std::uint64_t offset = 7;
  for (std::uint64_t c = 0; c < 4; ++c) offset += (c * 37) % 300;
  Bytes flipped = before;
  flipped[offset] ^= 0xFF;
  ASSERT_TRUE(write_all_at(*finished.backing.file, 0, flipped));

  LocationSectionReader reader(backing_source(finished.backing), finished.length, kKnown, 1 << 20);
  std::vector<std::uint64_t> visited;
  const auto refused = reader.read_run(
      70, [](std::uint64_t c) { return LocationSectionKey{kTrack18, 1, c}; },
      [&](std::uint64_t i, std::span<const std::uint8_t>) { visited.push_back(i); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            format_text("invalid c1541 disk image: section at byte {} does not check to what the index states, so "
                        "its bytes are not the ones that were written",
                        offset));
  EXPECT_EQ(visited, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(reader.resident_sections(), 4u);
}

// A container's bare cycles make the backing that the same pulses, strong and unseeded, make.
TEST(FluxSectionRuns, DefiniteCyclesWriteWhatTheirPulsesWrite) {
  std::vector<std::uint64_t> cycles;
  for (std::uint64_t c = 0, step = 1; cycles.size() < 5000; step = step * 7 % 1000 + 1) cycles.push_back(c += step);
  cycles.push_back(3'199'999);  // a two-byte delta is not all: a long one too
  std::vector<Pulse> pulses;
  for (const std::uint64_t cycle : cycles) pulses.push_back(Pulse{cycle, 2, std::nullopt});
  const auto build = [&](bool definite) {
    const FluxMediumDeclaration declaration{RotationalFrame{Provenance{"c1541", {"index"}}, 16'000'000, 1, 3'200'000},
                                            Provenance{"c1541", {"test"}}, "c1541", {}, 0};
    auto builder = FluxMediumBuilder::begin(declaration, *create_layer_backing());
    EXPECT_TRUE(builder);
    const Status added = definite ? builder->add_definite_location(kTrack18, cycles, 2, Provenance{"c1541", {"t"}})
                                  : builder->add_location(kTrack18, pulses, {}, Provenance{"c1541", {"t"}});
    EXPECT_TRUE(added);
    auto sealed = FluxMedium::seal(std::move(*builder));
    EXPECT_TRUE(sealed);
    return std::move(*sealed);
  };
  SealedFluxMedium definite = build(true);
  const SealedFluxMedium general = build(false);
  EXPECT_EQ(file_bytes(definite.backing), file_bytes(general.backing));
  definite.medium.open(backing_source(definite.backing.backing), definite.backing.length, 1 << 20);
  const auto read = definite.medium.read_pulses(definite.medium.locations().front());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, pulses);

  // Out of order is refused in the general path's words.
  cycles[10] = cycles[9];
  auto builder = FluxMediumBuilder::begin(
      FluxMediumDeclaration{RotationalFrame{Provenance{"c1541", {"index"}}, 16'000'000, 1, 3'200'000},
                            Provenance{"c1541", {"test"}}, "c1541", {}, 0},
      *create_layer_backing());
  const auto refused = builder->add_definite_location(kTrack18, cycles, 2, Provenance{"c1541", {"t"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_error(refused.error()),
            format_text("invalid c1541 disk image: pulse 10 at cycle {} does not advance past the preceding cycle {}",
                        cycles[9], cycles[9]));
}

// The compact read of a location's cycles answers the pulses the full read answers, and gives way
// (false) wherever the pulses are not all of one strength without a seed.
TEST(FluxSectionRuns, DefiniteCycleReadsAnswerWhatPulseReadsAnswer) {
  struct Case {
    const char* name;
    std::vector<Pulse> pulses;
    bool definite;
  };
  std::vector<Pulse> many;
  for (std::uint64_t c = 0, step = 1; many.size() < 9000; step = step * 7 % 300 + 1) many.push_back({c += step, 2});
  many.push_back({3'199'999, 2});
  const auto with = [](std::vector<Pulse> pulses, std::size_t at, std::uint32_t strength,
                       std::optional<std::uint64_t> seed) {
    pulses[at].strength = strength;
    pulses[at].strength_seed = seed;
    return pulses;
  };
  std::vector<Pulse> weak = many;
  for (Pulse& pulse : weak) pulse.strength = 1;
  std::vector<Pulse> wide = many;
  for (Pulse& pulse : wide) pulse.strength = 300;
  const std::vector<Case> table = {
      {"no pulses", {}, true},
      {"one", {{7, 2}}, true},
      {"strong over three chunks", many, true},
      {"weak, all alike", weak, true},
      {"a strength of two bytes", wide, true},
      {"one unlike the rest in the first chunk", with(many, 5, 1, std::nullopt), false},
      {"one unlike the rest heading a later chunk", with(many, 4096, 1, std::nullopt), false},
      {"one unlike the rest in the last chunk", with(many, 8999, 0, std::nullopt), false},
      {"a seed", with(many, 300, 2, 0), false},
      {"a seed on the first", with(many, 0, 2, 41), false},
  };
  const Location track19{"c1541", {19, 1}, std::nullopt};
  auto builder = FluxMediumBuilder::begin(
      FluxMediumDeclaration{RotationalFrame{Provenance{"c1541", {"index"}}, 16'000'000, 1, 3'200'000},
                            Provenance{"c1541", {"test"}}, "c1541", {}, 0},
      *create_layer_backing());
  ASSERT_TRUE(builder);
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_TRUE(builder->add_location(Location{"c1541", {i + 1, 1}, std::nullopt}, table[i].pulses, {},
                                      Provenance{"c1541", {"t"}}))
        << table[i].name;
  }
  auto sealed = FluxMedium::seal(std::move(*builder));
  ASSERT_TRUE(sealed);
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 20);
  std::vector<std::uint64_t> cycles{99};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const PulseLocationSummary& location = sealed->medium.locations()[i];
    std::vector<Pulse> pulses;
    ASSERT_TRUE(sealed->medium.read_pulses_into(location, pulses)) << c.name;
    ASSERT_EQ(pulses, c.pulses) << c.name;
    std::uint32_t strength = 99;
    ASSERT_EQ(sealed->medium.read_definite_cycles_into(location, cycles, strength), c.definite) << c.name;
    if (!c.definite) continue;
    ASSERT_EQ(cycles.size(), pulses.size()) << c.name;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
      ASSERT_EQ(cycles[k], pulses[k].cycle) << c.name << " pulse " << k;
      ASSERT_EQ(strength, pulses[k].strength) << c.name << " pulse " << k;
    }
  }
}

}  // namespace
