// libFuzzer target over the P64 writer and its account.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run
// ./build/fuzz/fuzz_p64_writer fuzz/corpus/fuzz_p64_writer -max_total_time=600.
//
// The input describes a flux medium: its family and circle, its policy, and locations with
// positions, sides, pulses (strengths, seeds) and facts. Beyond memory safety it checks what the
// writer promises: a medium the account refuses is refused by the writer with the same text and
// leaves nothing behind; one it accepts is written as a file the P64 reader reads back into the
// same half-tracks, the same pulses and the same flags.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "flux/containers/p64_account.hpp"
#include "flux/containers/p64_reader.hpp"
#include "flux/containers/p64_writer.hpp"

namespace {

using namespace kolvatine;

// Names the failing line and aborts, so libFuzzer records the input as a crash; the require macro
// below supplies the line.
void require_at(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_p64_writer.cpp:%d: a promise of the P64 writer does not hold\n", line);
  std::abort();
}
#define require(condition) require_at((condition), __LINE__)

// Reads big-endian unsigned values from the input. Past the end it yields zero bytes, so a short
// input still describes a whole medium. For example, take(2) gives 0x0102 over bytes 01 02, and
// 0x0100 when only 01 is left.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // True once every byte has been taken.
  bool empty() const { return at_ >= bytes_.size(); }
  std::uint64_t take(int n) {
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 8 | (at_ < bytes_.size() ? bytes_[at_++] : 0);
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Owns the written file's bytes for the reader. The size is checked against the bytes left after
// the offset, so offset plus size is never computed and cannot overflow.
class ProbeBytes final : public ProbeSource {
 public:
  explicit ProbeBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
      return fail_io(ErrorCategory::Io, "read past end");
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One location's content, gathered so locations can be sorted before any is added.
struct Planned {
  Location location;
  std::vector<Pulse> pulses;
  std::vector<MediumFact> facts;
  std::vector<std::string> statements;
};

std::optional<FluxMedium> medium_of(Input& in) {
  // The low three bits pick the family (7 gives pc-3.5-hd) and the rotation (6 gives 3,000,000,
  // any other value 3,200,000). The bits above pick one to three policy lines. For example, shape
  // 0x1E is c1541 at 3,000,000, and 0x1E >> 3 = 3, 3 % 3 = 0, so one policy line.
  const std::uint64_t shape = in.take(1);
  const char* family = shape % 8 == 7 ? "pc-3.5-hd" : "c1541";
  const std::uint64_t rotation = shape % 8 == 6 ? 3'000'000 : 3'200'000;
  std::vector<std::string> policy;
  for (std::uint64_t i = 0; i < 1 + (shape >> 3) % 3; ++i) policy.push_back("policy " + std::to_string(i));

  std::vector<Planned> planned;
  // At most 11 locations; the loop also stops once the input runs out.
  const std::uint64_t count = in.take(1) % 12;
  for (std::uint64_t l = 0; l < count && !in.empty(); ++l) {
    Planned p;
    const std::uint64_t numerator = in.take(1);
    const std::uint64_t denominator = in.take(1) % 5;
    const std::uint64_t side = in.take(1) % 4;
    // A denominator of 0 becomes 1, and side 3 means the location has no side.
    p.location = Location{family, {numerator, denominator == 0 ? 1 : denominator},
                          side == 3 ? std::nullopt : std::optional<std::uint64_t>(side)};
    // Each pulse advances the cycle by at least 1, so cycles strictly increase within a location;
    // a step is 1 + a * (1 + b % 64), at most 16321.
    std::uint64_t cycle = in.take(2);
    const std::uint64_t pulses = in.take(2) % 400;
    for (std::uint64_t i = 0; i < pulses; ++i) {
      const std::uint64_t strength = in.take(1);
      // The strength is the byte modulo 4, and a seed, equal to the whole byte, is present only
      // when the byte's high bit is set.
      p.pulses.push_back({cycle, static_cast<std::uint32_t>(strength % 4),
                          strength & 0x80 ? std::optional<std::uint64_t>(strength) : std::nullopt});
      cycle += 1 + in.take(1) * (1 + in.take(1) % 64);
    }
    const std::uint64_t facts = in.take(1) % 4;
    for (std::uint64_t i = 0; i < facts; ++i) {
      MediumFact fact;
      fact.kind = in.take(1) % 2 == 0 ? MediumFactKind::Statement : MediumFactKind::CarriedStatement;
      fact.text = "a fact";
      fact.provenance = Provenance{family, {"stated"}};
      p.facts.push_back(std::move(fact));
    }
    for (std::uint64_t i = in.take(1) % 3; i > 0; --i) p.statements.push_back("how it was known");
    planned.push_back(std::move(p));
  }
  // Locations are added in ascending order; equal locations keep their input order.
  std::stable_sort(planned.begin(), planned.end(),
                   [](const Planned& a, const Planned& b) { return a.location < b.location; });

  // The backing is moved into the builder and comes back with the sealed medium, which is then
  // opened over it.
  auto backing = create_layer_backing();
  require(backing.has_value());
  auto builder = FluxMediumBuilder::begin(
      FluxMediumDeclaration{RotationalFrame{Provenance{family, {"index"}}, 16'000'000, 1, rotation},
                            Provenance{family, policy}, family, "flexible-5.25-soft", 0},
      std::move(*backing));
  require(builder.has_value());
  for (const Planned& p : planned) {
    // Locations the medium itself refuses (repeated, pulses past the circle) are left out.
    (void)builder->add_location(p.location, p.pulses, p.facts, Provenance{family, p.statements});
  }
  auto sealed = FluxMedium::seal(std::move(*builder));
  // A medium that does not seal ends the case before anything is written.
  if (!sealed) return std::nullopt;
  sealed->medium.open(backing_source(sealed->backing.backing), sealed->backing.length, 1 << 16);
  return std::move(sealed->medium);
}

// Made once per process with mkdtemp. Each case writes out.p64 here and removes it, so the
// directory is empty between cases.
const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    // A memory file system where there is one: the writer flushes every file it places.
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/fuzz_p64_writer-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span(data, size));
  std::optional<FluxMedium> medium = medium_of(in);
  if (!medium) return 0;
  const std::string path = (scratch() / "out.p64").string();
  // The account is taken before writing, so the writer's outcome can be checked against it.
  auto account = p64_account(*medium, std::nullopt);
  auto written = write_p64(*medium, path);
  if (!account) {
    require(account.error().name == "p64");
    // A refusal must carry the same displayed text from both and leave no file behind.
    require(!written && display_error(written.error()) == display_error(account.error()));
    require(std::filesystem::is_empty(scratch()));
    return 0;
  }
  require(written.has_value());
  require(written->half_tracks == account->half_tracks && written->declared_loss == account->declared_loss);
  // The writer's evidence has exactly one item more than the account's.
  require(written->evidence.size() == account->evidence.size() + 1);

  std::ifstream stream(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // The file is removed as soon as it is read, so the next case starts with an empty directory.
  std::filesystem::remove(path);
  require(std::filesystem::is_empty(scratch()));
  ProbeBytes probe(std::move(file));
  auto contents = p64_read_contents(probe, "'out.p64'");
  require(contents.has_value());
  require(contents->report.half_tracks == written->half_tracks);
  require(contents->report.write_protected == written->write_protected);
  require(contents->report.double_sided == written->double_sided);
  const auto locations = medium->locations();
  // The reader gives one pulse list per location, in the medium's location order, which the index
  // comparison below relies on.
  require(contents->pulses.size() == locations.size());
  for (std::size_t i = 0; i < locations.size(); ++i) {
    auto pulses = medium->read_pulses(locations[i]);
    require(pulses.has_value() && pulses->size() == contents->pulses[i].size());
    for (std::size_t k = 0; k < pulses->size(); ++k) {
      // Only cycle and strength are compared; seeds are not.
      require((*pulses)[k].cycle == contents->pulses[i][k].cycle);
      require((*pulses)[k].strength == contents->pulses[i][k].strength);
    }
  }
  return 0;
}
