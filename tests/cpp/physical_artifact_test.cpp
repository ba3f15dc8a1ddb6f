// The physical-disk artifact: files made by the test-side writer from the published layout are
// read or refused with the exact sentences; images written by the library read back equal, are
// the bytes the layout prescribes (decompressed by Python's zlib), and never replace anything.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/format_text.hpp"
#include "deflate_streams.hpp"
#include "flux/physical/artifact_reader.hpp"
#include "flux/physical/artifact_writer.hpp"
#include "flux/physical/image_builder.hpp"
#include "physical_artifact_builder.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using namespace kvtest;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Folds a result into one string, either "accepted" or the error's display text, so each test
// compares a single value whichever way the read went.
std::string refusal_of(const auto& result) { return result ? std::string("accepted") : display_error(result.error()); }
// Every refusal the reader or builder gives carries this prefix, so the cases below state only the
// reason after it.
std::string image_text(const std::string& reason) { return "invalid kolvatine disk image: " + reason; }

// Each read gets a fresh layer backing, which the reader takes over. The 1 MiB point cache is
// attached only when the image was accepted; a refusal passes through unchanged.
Result<PhysicalDiskImage> read_artifact(const Bytes& file) {
  auto backing = create_layer_backing();
  if (!backing) return std::unexpected(backing.error());
  auto image = read_physical_disk_artifact(file, std::move(*backing));
  if (image) attach_point_cache(*image, 1 << 20);
  return image;
}

// An orbit the way the layout says a writer spells it: the state stated exactly where it is
// not implied by alternation from the last coherent point.
ArtOrbit canonical_orbit(std::uint64_t radius, const std::vector<FluxPoint>& points) {
  // Deltas are taken from the previous point's angle, starting from 0. State codes are the enum
  // cast to a byte: the cases below use 0 positive, 1 negative, 2 unaligned and 3 inert.
  ArtOrbit orbit{radius, {}, {}};
  std::uint64_t previous = 0;
  std::optional<PointState> last;
  for (const FluxPoint& p : points) {
    ArtPoint out{p.angle - previous, static_cast<std::uint8_t>(p.state), {}};
    const bool coherent = p.state == PointState::Positive || p.state == PointState::Negative;
    // A coherent point's state byte is dropped only when the last point was coherent with the
    // other sense, because alternation then implies it. For example, P at 10 then N at 13 spells
    // the second bare, while P then P keeps both bytes.
    if (coherent && last && *last != p.state) out.state.reset();
    if (p.widths) out.widths = std::pair(p.widths->plateau, p.widths->guard);
    if (coherent) {
      last = p.state;
    } else {
      last.reset();
    }
    previous = p.angle;
    orbit.points.push_back(out);
  }
  return orbit;
}

// Angles start at seed % 50 and climb by 1 to 9000 each step. At most 5000 × 9000 = 45,000,000
// divisions, well inside the 268,435,456 of a revolution.
std::vector<FluxPoint> track_points(std::uint64_t n, std::uint64_t seed) {
  std::vector<FluxPoint> points;
  std::uint64_t angle = seed % 50;
  for (std::uint64_t i = 0; i < n; ++i) {
    angle += 1 + (seed * 2654435761u + i * 40503u) % 9000;
    // Even indices are positive and odd ones negative. An unaligned or inert point replaces one
    // index, which leaves two same-sense neighbours around it; that is allowed because the break
    // resets alternation.
    PointState state = i % 2 ? PointState::Negative : PointState::Positive;
    std::optional<WriteWidths> widths;
    // Index 0 and every multiple of 997 carry widths. Width-bearing points after index 0 are where
    // an orbit may also legally repeat a sense.
    if (i == 0 || i % 997 == 0) widths = WriteWidths{50 + i % 7, 90};
    if (i % 1499 == 700) state = PointState::Unaligned;
    if (i % 2203 == 5) state = PointState::Inert;
    // Widths are stripped from unaligned and inert points, which the reader refuses with "write
    // widths belong on coherent points".
    if (!(state == PointState::Positive || state == PointState::Negative)) widths.reset();
    points.push_back({angle, state, widths});
  }
  // The first coherent after an unaligned or inert point needs no widths unless it is first.
  return points;
}

// A two-surface disk with holes, multi-chunk orbits and every kind of point.
ArtDisk sample_disk() {
  ArtDisk disk;
  disk.form_factor = 1;
  disk.holes = {{0, 5, 2, 100}, {2 * 3, 8, 2 * 1, 32}};  // 0 over 5 and 3/8, extents 1/100 and 1/32
  // The radii inside a block descend (57150, 56885, 40000). The reader admits a block's orbits
  // from last to first into a backing that must grow in key order, so an ascending pair is
  // refused. The 5000-point orbit is larger than the 4096 points one chunk holds.
  disk.blocks.push_back({0, {canonical_orbit(57150, track_points(5000, 1)), canonical_orbit(56885, track_points(30, 2)),
                            canonical_orbit(40000, track_points(4096, 3))},
                         {}});
  disk.blocks.push_back({1, {canonical_orbit(57150, track_points(100, 4))}, {}});
  return disk;
}

// The payload of a file, decompressed by Python's zlib.
Bytes zlib_payload_of(const Bytes& file) {
  // The first 25 bytes are skipped: the 23-byte magic, the sentinel and the version. Python's
  // decoder then checks the rest as a zlib stream independently of the library's inflater. run_ok
  // is taken to fail the test when Python exits non-zero.
  TempDir dir;
  write_file(dir / "a.kolvatine", file);
  const std::string out = run_ok("python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
                                 "\"rb\").read()[25:]))' " +
                                 shell_quote((dir / "a.kolvatine").string()));
  return Bytes(out.begin(), out.end());
}

// One refusal to check: a label for failure messages, the file bytes, and the expected reason
// without the common prefix.
struct CorruptCase {
  const char* name;
  Bytes file;
  std::string reason;
};

// A disk of one surface-0 block holding a single orbit. The default radius of 1000 keeps the
// radius rule out of the way.
ArtDisk one_orbit(std::vector<ArtPoint> points, std::uint64_t radius = 1000) {
  ArtDisk disk;
  disk.blocks.push_back({0, {{radius, std::move(points), {}}}, {}});
  return disk;
}

// Takes the file by value, so the source stays intact. `at` must be inside the file.
Bytes with_byte(Bytes file, std::size_t at, std::uint8_t value) {
  file[at] = value;
  return file;
}

TEST(PhysicalArtifact, CorruptArtifactsAreRefusedWithTheirSentences) {
  // The unmodified sample must be accepted first; otherwise the corrupt variants below would prove
  // nothing about which fault is caught.
  const Bytes good = artifact_file(sample_disk());
  ASSERT_TRUE(read_artifact(good)) << refusal_of(read_artifact(good));
  // A positive point at angle 10 with widths 60 and 80, so an orbit starting with it passes the
  // first-coherent rule.
  const ArtPoint open = opening_point(10);
  auto block_of = [](std::vector<ArtOrbit> orbits, std::uint64_t surface = 0) { return ArtBlock{surface, std::move(orbits), {}}; };
  auto disk_of = [](std::vector<ArtBlock> blocks) {
    ArtDisk disk;
    disk.blocks = std::move(blocks);
    return disk;
  };
  ArtDisk holes_negative;
  // Hole numerators are zigzag: an even n means n/2 and an odd n a negative value, so 3 is −2 and
  // the centre is −2/4.
  holes_negative.holes = {{3, 4, 2, 8}};
  ArtDisk holes_over_zero;
  holes_over_zero.holes = {{2, 0, 2, 8}};
  ArtDisk extent_over_zero;
  extent_over_zero.holes = {{2, 4, 2, 0}};
  ArtDisk centre_whole;
  // Zigzag 8 is 4, so the centre is 4/4, exactly one turn, just outside the revolution.
  centre_whole.holes = {{8, 4, 2, 8}};
  ArtDisk extent_nothing;
  extent_nothing.holes = {{2, 4, 0, 8}};
  ArtDisk extent_more;
  // Extent zigzag 18 is 9, giving 9/8 of a turn, past the (0, 1] range.
  extent_more.holes = {{2, 4, 18, 8}};
  ArtDisk holes_shared;
  // Centres 1/4 and 2/8 are equal once reduced, so the order check must compare values, not the
  // stated numerators and denominators.
  holes_shared.holes = {{2, 4, 2, 100}, {4, 8, 2, 100}};
  ArtDisk trailing = sample_disk();
  trailing.trailing = {0, 0, 7};
  ArtDisk surfaces_claimed = sample_disk();
  // Three surfaces are claimed but two are written, so the reader runs off the payload's end while
  // looking for a third block.
  surfaces_claimed.claimed_surfaces = 3;
  ArtDisk points_claimed = one_orbit({open, {5, {}, {}}});
  // A claim of 2^40 points against two present. The read must end at the payload's end, not after
  // reserving for the claim.
  points_claimed.blocks[0].orbits[0].claimed_points = 1ull << 40;
  // An empty disk's payload is {1, 0, 0}: form factor, no holes, no surfaces. Only its first byte
  // is replaced.
  Bytes form = artifact_payload(ArtDisk{});
  form[0] = 3;
  Bytes bad_adler = artifact_file(sample_disk());
  // The file ends with the big-endian Adler-32, so this flips the checksum's lowest bit and
  // nothing else.
  bad_adler.back() ^= 1;
  Bytes cut_stream = artifact_file(sample_disk());
  // Cutting 5 bytes removes the 4-byte trailer and one stored data byte.
  cut_stream.resize(cut_stream.size() - 5);

  const std::vector<CorruptCase> cases = {
      {"24 bytes", Bytes(good.begin(), good.begin() + 24), "too short to be a kolvatine artifact: 24 bytes"},
      {"header alone", artifact_header(), "the compressed payload does not decode as one whole zlib stream checking to its own trailer"},
      {"magic", with_byte(good, 0, 'k'), "artifact does not open with the kolvatine magic"},
      {"sentinel", with_byte(good, 23, '\n'),
       "the magic is not followed by the binary sentinel; this looks like the text grammar the format used to have"},
      {"version 2", with_byte(good, 24, 2), "artifact states kolvatine version 2; this reader knows version 1"},
      {"adler", bad_adler, "the compressed payload does not decode as one whole zlib stream checking to its own trailer"},
      {"cut stream", cut_stream, "the compressed payload does not decode as one whole zlib stream checking to its own trailer"},
      {"empty payload", artifact_file(Bytes{}), "payload ends before the form factor"},
      {"form factor", artifact_file(form), "artifact states a form factor code 3, which this version has no reading of"},
      {"negative hole", artifact_file(holes_negative), "a hole's angle cannot be negative"},
      {"centre over zero", artifact_file(holes_over_zero), "a fraction of a turn cannot be stated over zero"},
      {"extent over zero", artifact_file(extent_over_zero), "a fraction of a turn cannot be stated over zero"},
      {"centre a whole turn", artifact_file(centre_whole), "a hole's centre angle must fall inside one revolution"},
      {"no extent", artifact_file(extent_nothing), "a hole's angular extent must fall in (0, 1] of one revolution"},
      {"extent past a turn", artifact_file(extent_more), "a hole's angular extent must fall in (0, 1] of one revolution"},
      {"holes 1/4 and 2/8", artifact_file(holes_shared), "holes must be ordered by centre angle, with no two sharing one"},
      {"surfaces repeat", artifact_file(disk_of({block_of({}, 2), block_of({}, 2)})),
       "surface blocks must ascend, each naming its surface once"},
      {"surfaces descend", artifact_file(disk_of({block_of({}, 2), block_of({}, 1)})),
       "surface blocks must ascend, each naming its surface once"},
      {"radius 0", artifact_file(one_orbit({open}, 0)), "an orbit sits at a positive radius from centre"},
      {"state byte missing", artifact_file(Bytes{1, 0, 1, 0, 1, 9, 1, 0x05}), "payload ends inside a stated magnetization"},
      {"state code 4", artifact_file(one_orbit({open, {3, 4, {}}})), "artifact states a magnetization code 4, which names no state"},
      {"implied first", artifact_file(one_orbit({{7, {}, std::pair(1ull, 1ull)}})),
       "a point with no stated sense needs a preceding coherent one to alternate from, and there is none before angle 7"},
      {"implied after unaligned", artifact_file(one_orbit({open, {5, 2, {}}, {6, {}, {}}})),
       "a point with no stated sense needs a preceding coherent one to alternate from, and there is none before angle 21"},
      {"implied after inert", artifact_file(one_orbit({open, {5, 3, {}}, {6, {}, {}}})),
       "a point with no stated sense needs a preceding coherent one to alternate from, and there is none before angle 21"},
      {"plateau 0", artifact_file(one_orbit({{1, 0, std::pair(0ull, 4ull)}})), "a write plateau must be a positive width"},
      {"guard narrower", artifact_file(one_orbit({{1, 0, std::pair(9ull, 4ull)}})),
       "a guard of 4 microns cannot be narrower than its plateau of 9"},
      {"widths on inert", artifact_file(one_orbit({{1, 3, std::pair(4ull, 4ull)}})),
       "write widths belong on coherent points, not inert"},
      {"angle past the turn", artifact_file(one_orbit({open, {268435456 - 10, {}, {}}})),
       "angle 268435456 is not inside a revolution of 268435456 divisions"},
      {"delta of zero", artifact_file(one_orbit({open, {0, 1, {}}})), "point angles must be strictly increasing: 10 then 10"},
      {"first coherent bare", artifact_file(one_orbit({{4, 3, {}}, {4, 0, {}}})),
       "the first coherent point must state write widths; found none at angle 8"},
      {"repeat without widths", artifact_file(one_orbit({open, {4, 0, {}}})),
       "adjacent coherent points must alternate, but angles 10 and 14 are both positive; the second states a state "
       "already in force"},
      {"same radius twice", artifact_file(disk_of({block_of({{900, {open}, {}}, {900, {open}, {}}})})),
       "two orbits claim surface 0 radius 900; one radius, one recording"},
      {"ascending radius", artifact_file(disk_of({block_of({{900, {open}, {}}, {901, {open}, {}}})})),
       "a section does not sort after the one appended before it, so the backing is not being emitted in key order"},
      {"trailing", artifact_file(trailing), "unexpected trailing content after the disk: 3 bytes"},
      {"more surfaces claimed", artifact_file(surfaces_claimed),
       "section ends mid-value at byte " + std::to_string(artifact_payload(sample_disk()).size()) +
           ", so the chunk states fewer ticks than it encodes"},
      {"more points claimed", artifact_file(points_claimed),
       "section ends mid-value at byte " + std::to_string(artifact_payload(points_claimed).size()) +
           ", so the chunk states fewer ticks than it encodes"},
      {"eleven-byte value", artifact_file(Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}),
       "section encodes a value in more than 10 bytes at byte 1, which no tick occupies"},
  };
  // EXPECT rather than ASSERT, so every case is checked and reported by its name.
  for (const CorruptCase& c : cases) {
    EXPECT_EQ(refusal_of(read_artifact(c.file)), image_text(c.reason)) << c.name;
  }
}

TEST(PhysicalArtifact, RefusalsComeInReadingOrder) {
  const ArtPoint open = opening_point(10);
  // Radii 700, 600 and 500 descend, so key order never decides these cases.
  const ArtOrbit rule_breaker{700, {open, {4, 0, {}}}, {}};  // positive twice, no widths
  const ArtOrbit record_breaker{600, {open, {4, 9, {}}}, {}};  // a state code of 9
  const ArtOrbit fine{500, {open}, {}};
  // Every record of a block is read before any orbit is admitted: a bad record anywhere beats a
  // broken orbit rule.
  ArtDisk record_later;
  // The bad record sits after the broken rule, yet it is what gets reported.
  record_later.blocks = {{0, {rule_breaker, record_breaker}, {}}};
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(record_later))),
            image_text("artifact states a magnetization code 9, which names no state"));
  // Admission runs from the last record to the first: a duplicate met first wins over an
  // earlier orbit's broken rule, and a broken rule met first wins over an earlier duplicate.
  ArtDisk duplicate_last;
  // Admission starts at the last orbit, so the second `fine` meets the first as a duplicate before
  // `rule_breaker` is reached.
  duplicate_last.blocks = {{0, {rule_breaker, fine, fine}, {}}};
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(duplicate_last))),
            image_text("two orbits claim surface 0 radius 500; one radius, one recording"));
  ArtDisk rule_last;
  // Here `rule_breaker` is admitted first, so its fault outranks the duplicate pair before it.
  rule_last.blocks = {{0, {fine, fine, rule_breaker}, {}}};
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(rule_last))),
            image_text("adjacent coherent points must alternate, but angles 10 and 14 are both positive; the second "
                       "states a state already in force"));
  // Orbit rules are checked on orbits that are then dropped, too.
  ArtDisk unaligned_backwards;
  // The radius-400 orbit holds only unaligned points at 5 and 5. It would leave no trace, but its
  // angles are still checked.
  unaligned_backwards.blocks = {{0, {fine, {400, {{5, 2, {}}, {0, 2, {}}}, {}}}, {}}};
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(unaligned_backwards))),
            image_text("point angles must be strictly increasing: 5 then 5"));
  // Holes are checked one by one, their order only once the builder starts.
  ArtDisk holes;
  // The centres are 2/8, 1/4 (a shared angle) and −2/4. The negative third hole is refused while
  // holes are read, before the order fault in the first two is ever looked at.
  holes.holes = {{4, 8, 2, 100}, {2, 4, 2, 100}, {3, 4, 2, 100}};
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(holes))), image_text("a hole's angle cannot be negative"));
  holes.holes.pop_back();
  // With the negative hole gone, the order fault is reported. The claimed surface has no bytes
  // behind it, which shows the order check runs when the builder starts, before any surface block
  // is read.
  holes.claimed_surfaces = 1;
  EXPECT_EQ(refusal_of(read_artifact(artifact_file(holes))),
            image_text("holes must be ordered by centre angle, with no two sharing one"));
}

TEST(PhysicalArtifact, WhatTheReaderAcceptsAndKeeps) {
  const ArtPoint open = opening_point(10);
  ArtDisk disk;
  // Form code 2 reads as the 3.5-inch form factor.
  disk.form_factor = 2;
  disk.holes = {{0, 5, 2, 10}};
  // Surface 0 is empty. Surface 3's second radius-900 orbit and its radius-800 orbit hold only
  // unaligned points, so they are dropped rather than counted as duplicates. Surface 4's radius-50
  // orbit has no points.
  disk.blocks = {{0, {}, {}},
                 {3, {{900, {open}, {}}, {900, {{4, 2, {}}, {1, 2, {}}}, {}}, {800, {{1, 2, {}}}, {}}}, {}},
                 {4, {{50, {}, {}}}, {}}};
  // A stated state byte is accepted where it could have been implied.
  disk.blocks[1].orbits.push_back({700, {open, {3, 1, {}}, {3, {}, {}}, {3, 1, {}}}, {}});
  const auto image = read_artifact(artifact_file(disk));
  ASSERT_TRUE(image) << refusal_of(image);
  EXPECT_EQ(image->form_factor, FormFactor::ThreeHalfInch);
  ASSERT_EQ(image->holes.size(), 1u);
  EXPECT_EQ(image->holes[0].centre, (TurnFraction{0, 5}));
  EXPECT_EQ(image->holes[0].extent, (TurnFraction{1, 10}));
  EXPECT_EQ(image->provenance.id, std::string("kolvatine"));
  EXPECT_EQ(image->provenance.statements, std::vector<std::string>{"decoded from a kolvatine artifact"});
  ASSERT_EQ(image->orbits.size(), 2u);
  // The image lists orbits in ascending radius. The last summary field counts chunks, and both
  // orbits fit in one.
  EXPECT_EQ(image->orbits[0], (OrbitSummary{3, 700, 4, 4, 0, 1}));
  EXPECT_EQ(image->orbits[1], (OrbitSummary{3, 900, 1, 1, 0, 1}));
  // Only surface 3 survives; surfaces 0 and 4 held nothing kept.
  EXPECT_EQ(summarize_image(*image).surfaces, (std::vector<std::uint64_t>{3}));
  const auto points = read_orbit_points(*image, image->orbits[0]);
  ASSERT_TRUE(points);
  EXPECT_EQ(*points, (std::vector<FluxPoint>{{10, PointState::Positive, WriteWidths{60, 80}},
                                              {13, PointState::Negative, {}},
                                              {16, PointState::Positive, {}},
                                              {19, PointState::Negative, {}}}));

  // Written again, the empty and dropped parts are gone and the hole keeps its 5.
  ArtDisk expected;
  expected.form_factor = 2;
  expected.holes = {{0, 5, 2, 10}};
  // The writer drops the empty surfaces and the dropped orbits, lists radii descending again, and
  // omits every state byte that alternation implies.
  expected.blocks = {{3, {{900, {open}, {}}, {700, {open, {3, {}, {}}, {3, {}, {}}, {3, {}, {}}}, {}}}, {}}};
  const auto encoded = encode_physical_disk_artifact(*image);
  ASSERT_TRUE(encoded);
  // The hole keeps 0 over 5 unreduced, so its stated denominator survives the round trip.
  EXPECT_EQ(zlib_payload_of(*encoded), artifact_payload(expected));
}

TEST(PhysicalArtifact, WrittenImagesReadBackAndSpellTheLayoutsBytes) {
  TempDir dir;
  const auto image = read_artifact(artifact_file(sample_disk()));
  ASSERT_TRUE(image) << refusal_of(image);
  const std::string first = (dir / "disk.kolvatine").string();
  const auto report = write_physical_disk_artifact(*image, first);
  ASSERT_TRUE(report) << refusal_of(report);
  const Bytes written = read_file(first);
  EXPECT_EQ(report->path, first);
  EXPECT_EQ(report->artifact_bytes, written.size());
  // The file has four orbits and 9226 points. Its state bytes and radius order must match
  // canonical_orbit exactly for the payload comparison below to hold.
  EXPECT_EQ(report->orbits, 4u);
  EXPECT_EQ(report->points, 5000u + 30 + 4096 + 100);
  EXPECT_TRUE(report->declared_loss.empty());
  // The written file opens with the default 25-byte header: magic, sentinel 0x1A and version 1.
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 25), artifact_header());
  EXPECT_EQ(zlib_payload_of(written), artifact_payload(sample_disk()));

  // The same image always spells the same file, and the file reads back as the image.
  const std::string second = (dir / "again.kolvatine").string();
  ASSERT_TRUE(write_physical_disk_artifact(*image, second));
  // Writing the same image twice must give byte-identical files.
  EXPECT_EQ(read_file(second), written);
  const auto back = read_artifact(written);
  ASSERT_TRUE(back) << refusal_of(back);
  EXPECT_EQ(back->holes, image->holes);
  EXPECT_EQ(back->orbits, image->orbits);
  for (std::size_t i = 0; i < image->orbits.size(); ++i) {
    EXPECT_EQ(read_orbit_points(*back, back->orbits[i]), read_orbit_points(*image, image->orbits[i]));
  }
}

TEST(PhysicalArtifact, AnExistingDestinationIsNeverTouched) {
  TempDir dir;
  const auto image = read_artifact(artifact_file(sample_disk()));
  ASSERT_TRUE(image);
  const std::string dest = (dir / "taken.kolvatine").string();
  const Bytes theirs = {1, 2, 3};
  write_file(dest, theirs);
  const auto refused = write_physical_disk_artifact(*image, dest);
  ASSERT_FALSE(refused);
  // The refusal is categorised as I/O, apart from the image-format refusals.
  EXPECT_EQ(refused.error().category, ErrorCategory::Io);
  EXPECT_EQ(display_error(refused.error()),
            format_text("cannot write '{}': something is already there, and a destination this library did not create "
                        "is never overwritten",
                        dest));
  EXPECT_EQ(read_file(dest), theirs);
  std::vector<std::string> names;
  // The listing proves no temporary or partial file was left beside the destination.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"taken.kolvatine"});

  // An image whose points cannot be served writes nothing at all.
  PhysicalDiskImage closed = std::move(*read_artifact(artifact_file(sample_disk())));
  // Closing drops the image's backing, so writing it must fail before any file is created.
  close_image(closed);
  EXPECT_EQ(refusal_of(write_physical_disk_artifact(closed, (dir / "new.kolvatine").string())),
            image_text("image holds no backing, so its points cannot be served"));
  EXPECT_FALSE(fs::exists(dir / "new.kolvatine"));
}

// A zlib stream (fixed Huffman codes) of `prefix` followed by `pattern` repeated until the whole
// is `total` bytes: the way a small file claims a payload hundreds of MiB long.
Bytes repeating_zlib(const Bytes& prefix, const Bytes& pattern, std::uint64_t total) {
  // One fixed-Huffman deflate block: the final-block bit, then block type 1. Matches copy from a
  // distance of one pattern length, so each repeats the pattern.
  const BlockCodes codes = BlockCodes::fixed();
  StreamBits bits;
  bits.put(1, 1).put(1, 2);
  for (std::uint8_t byte : prefix) codes.symbol(bits, byte);
  for (std::uint8_t byte : pattern) codes.symbol(bits, byte);
  // The prefix and one full pattern are literals; everything after is produced by matches.
  std::uint64_t left = total - prefix.size() - pattern.size();
  while (left >= 258 + 3 || left == 258) {
    codes.match(bits, 258, static_cast<int>(pattern.size()));
    left -= 258;
  }
  // A remainder of 3 or more goes out as one more match. A shorter one goes out as literals,
  // continuing the pattern.
  if (left >= 3) {
    codes.match(bits, static_cast<int>(left), static_cast<int>(pattern.size()));
  } else {
    for (std::uint64_t i = 0; i < left; ++i) codes.symbol(bits, pattern[i % pattern.size()]);
  }
  codes.end(bits);
  // 0x78 0x01 is a zlib header whose check bits make 0x7801 a multiple of 31.
  Bytes out = {0x78, 0x01};
  const Bytes body = bits.done();
  out.insert(out.end(), body.begin(), body.end());
  // Adler-32 of the logical bytes, reduced once every 5,552 bytes as the sums allow.
  std::uint64_t a = 1, b = 0, since = 0;
  auto add = [&](std::uint8_t byte) {
    a += byte;
    b += a;
    if (++since == 5552) {
      a %= 65521;
      b %= 65521;
      since = 0;
    }
  };
  for (std::uint8_t byte : prefix) add(byte);
  // The checksum runs over the whole logical payload, so building the file costs time in
  // proportion to `total`, though the file itself stays small.
  for (std::uint64_t i = 0, n = total - prefix.size(); i < n; ++i) add(pattern[i % pattern.size()]);
  // The sums are reduced a final time before packing, because the periodic reduction leaves them
  // unreduced between multiples of 5552.
  put_be32(out, static_cast<std::uint32_t>((b % 65521) << 16 | (a % 65521)));
  return out;
}

// A growth of −1 marks a child that failed to measure, to report, or to exit normally.
struct PeakRun {
  std::string refusal;
  long growth_kib = -1;
};

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const std::string& field) {
  // `std::stol` skips the spaces after the colon and stops at " kB".
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Reads the artifact in a child process: its refusal text and how far the read raised the
// child's peak resident memory above what it inherited (the peak is reset before the read).
PeakRun read_in_child(const Bytes& file) {
  // The read runs in a forked child, so the peak memory of earlier tests and of this process is
  // not counted against it.
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current size, so the
    // later peak covers only this read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    const std::string refusal = refusal_of(read_artifact(file));
    const long peak = status_kib("VmHWM");
    // The report is the growth, a newline, then the refusal text, which may itself contain
    // newlines.
    const std::string report = std::to_string(before < 0 || peak < 0 ? -1 : peak - before) + "\n" + refusal;
    (void)!write(pipe_ends[1], report.data(), report.size());
    // `_exit` skips destructors and atexit handlers, so the test framework does not tear down a
    // second time inside the child.
    _exit(0);
  }
  // The parent closes its write end so that `read` reaches end-of-file once the child exits.
  // Reading fully before `waitpid` keeps a report larger than the pipe buffer from blocking the
  // child.
  close(pipe_ends[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const std::size_t line = report.find('\n');
  if (!WIFEXITED(status) || line == std::string::npos) return {};
  // Everything after the first newline is the refusal; the text before it is the growth.
  return {report.substr(line + 1), std::stol(report.substr(0, line))};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(PhysicalArtifact, HugeClaimedPayloadsCostWhatIsProducedNotWhatIsClaimed) {
  if (kSanitized) GTEST_SKIP() << "peak memory is not the program's own under a sanitizer";
  // 2^28 bytes is the largest payload the reader decompresses: exactly that many is decoded, one
  // more is refused.
  constexpr std::uint64_t kBound = 268435456;
  constexpr long kCeilingKib = 300 * 1024;
  // An empty disk's payload: form factor 1, no holes, no surfaces.
  const Bytes empty_disk = {1, 0, 0};
  struct Claim {
    const char* name;
    Bytes file;
    std::string reason;
  };
  // One orbit claiming 2^40 points, then inert points of two bytes each (delta 1, stated state
  // 3) for 64 MiB: 33 million points, a gigabyte and more had they been held as points.
  const Bytes orbit_head = {1, 0, 1, 0, 1, 0xE8, 0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
  const std::uint64_t orbit_total = orbit_head.size() + (64u << 20);
  Bytes points_file = artifact_header();
  // Each pattern repeat is word 0x05 (delta 1, state stated) followed by state byte 3 (inert).
  const Bytes points_stream = repeating_zlib(orbit_head, {0x05, 0x03}, orbit_total);
  points_file.insert(points_file.end(), points_stream.begin(), points_stream.end());
  Bytes at_bound = artifact_header();
  // Zeros pad the empty disk to exactly 2^28 bytes, all of which the reader then sees as trailing
  // content.
  const Bytes at_bound_stream = repeating_zlib(empty_disk, {0}, kBound);
  at_bound.insert(at_bound.end(), at_bound_stream.begin(), at_bound_stream.end());
  Bytes past_bound = artifact_header();
  const Bytes past_bound_stream = repeating_zlib(empty_disk, {0}, kBound + 1);
  past_bound.insert(past_bound.end(), past_bound_stream.begin(), past_bound_stream.end());
  const std::vector<Claim> claims = {
      {"points", points_file,
       format_text("section ends mid-value at byte {}, so the chunk states fewer ticks than it encodes", orbit_total)},
      {"payload at the bound", at_bound,
       format_text("unexpected trailing content after the disk: {} bytes", kBound - empty_disk.size())},
      {"payload past the bound", past_bound,
       "the compressed payload does not decode as one whole zlib stream checking to its own trailer"},
  };
  for (const Claim& claim : claims) {
    // Each file is under 2 MiB, while the payload it claims runs to hundreds of MiB.
    EXPECT_LT(claim.file.size(), 2u << 20) << claim.name;
    const PeakRun run = read_in_child(claim.file);
    EXPECT_EQ(run.refusal, image_text(claim.reason)) << claim.name;
    // A positive growth rules out a measurement that failed (−1) or reported nothing, since either
    // would pass the ceiling check.
    EXPECT_GT(run.growth_kib, 0) << claim.name;
    EXPECT_LT(run.growth_kib, kCeilingKib) << claim.name;
  }
}

}  // namespace
