// The KryoFlux load chain over whole disks: 1541 tracks encoded from a cc1541 d64 and timed
// with jitter, drift, an index at an arbitrary angle and a few extra and missing transitions,
// claimed for the c1541 profile, reduced to one head, built into an image whose d64 rendition
// is the d64 cc1541 wrote and whose g64 rendition every reader reads whole, and served as the
// medium's projection.
#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "flux/containers/kryoflux_capture_load.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "flux/physical/image_builder.hpp"
#include "flux/reconstruction/capture_reconstruction.hpp"
#include "flux/physical/half_track_grid.hpp"
#include "flux/rendition/d64_rendition.hpp"
#include "flux/rendition/g64_rendition.hpp"
#include "flux/rendition/orbit_track_bits.hpp"
#include "g64_test_support.hpp"
#include "kryoflux_test_support.hpp"
#include "os/files.hpp"
#include "session/load_router.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using kvtest::Bytes;
using kvtest::MemoryMember;
using kvtest::refusal_of;

MemoryMember unformatted(const std::string& name) { return MemoryMember(name, kvtest::unformatted_stream()); }

MemoryMember track_member(const Bytes& d64, int track, int position, int head) {
  kvtest::SynthesisOptions options;
  options.seed = 500 + static_cast<std::uint64_t>(position) * 3 + static_cast<std::uint64_t>(head);
  options.start_angle = 0.061 * position;
  options.index_angle = 0.29 + 0.017 * position;
  return MemoryMember(format_text("disk{:02}.{}.raw", position, head), kvtest::capture_track(d64, track, options));
}

// Positions 0 to 68 on each head below `heads`: every track at its even step, nothing between.
std::vector<MemoryMember> whole_disk(const Bytes& d64, int heads) {
  std::vector<MemoryMember> members;
  for (int position = 0; position <= 68; ++position) {
    for (int head = 0; head < heads; ++head) {
      members.push_back(position % 2 == 0 ? track_member(d64, position / 2 + 1, position, head)
                                          : unformatted(format_text("disk{:02}.{}.raw", position, head)));
    }
  }
  return members;
}

std::vector<const CollectionMember*> views_of(const std::vector<MemoryMember>& members) {
  std::vector<const CollectionMember*> views;
  for (const MemoryMember& member : members) views.push_back(&member);
  return views;
}

// The set read from `members`, reduced to its one head as the load chain reduces it.
Result<CaptureReconstruction> reduce(const std::vector<MemoryMember>& members, std::uint64_t cache = 1 << 20) {
  auto set = kvtest::read_members(members, cache);
  if (!set) return std::unexpected(set.error());
  return reconstruct_capture(set->capture, ReductionPolicy{0, MeasuredRecordings{}});
}

Result<PhysicalDiskImage> image_of(const CaptureReconstruction& reduction) {
  return build_image_from_reconstruction(0, reduction.provenance, reduction.orbits, 1 << 22);
}

// The image renders as `d64`, every block read and equal.
void expect_renders_back(const PhysicalDiskImage& image, const Bytes& d64) {
  const auto rendered = render_d64(image);
  ASSERT_TRUE(rendered) << refusal_of(rendered);
  EXPECT_EQ(rendered->report.blocks_read, 683u);
  EXPECT_EQ(rendered->report.failed_checksums, 0u);
  EXPECT_TRUE(rendered->report.missing.empty());
  ASSERT_EQ(rendered->bytes.size(), d64.size());
  for (int track = 1; track <= 35; ++track) {
    for (int sector = 0; sector < kvtest::sectors_on_track(track); ++sector) {
      const std::size_t at = kvtest::d64_offset(track, sector);
      EXPECT_TRUE(std::equal(d64.begin() + static_cast<std::ptrdiff_t>(at),
                             d64.begin() + static_cast<std::ptrdiff_t>(at + 256),
                             rendered->bytes.begin() + static_cast<std::ptrdiff_t>(at)))
          << "track " << track << " sector " << sector;
    }
  }
}

// Every whole track of the image's g64 gives every block of `d64`'s track, read as a circle of
// its stored bytes or once from its first bit, and floptool reads the g64 back into `d64`.
// Answers how many of those tracks, stored as packed (from their first transition), would lose
// a block to the reader that takes a track once from its first bit.
int expect_g64_reads_whole(const PhysicalDiskImage& image, const Bytes& d64, const std::filesystem::path& dir) {
  const auto g64 = render_g64(image);
  EXPECT_TRUE(g64) << refusal_of(g64);
  if (!g64) return 0;
  const kvtest::ParsedG64 stored = kvtest::parse_g64(g64->bytes);

  LossAccount placing;
  const std::vector<PlacedOrbit> placed = orbit_half_track(image, placing);
  EXPECT_EQ(g64->report.half_tracks.size(), placed.size());
  int cut_as_packed = 0;
  int whole_tracks = 0;
  for (std::size_t i = 0; i < placed.size() && i < g64->report.half_tracks.size(); ++i) {
    const std::uint64_t slot = placed[i].half_track;
    if (slot % 2 != 0) continue;  // a fringe between two tracks carries its neighbour's blocks
    ++whole_tracks;
    const int track = static_cast<int>(slot / 2 + 1);
    const kvtest::StoredBlocks blocks = kvtest::stored_blocks(stored.bits[slot]);
    const kvtest::StoredBlocks once = kvtest::blocks_from_first_bit(stored.bits[slot]);
    EXPECT_TRUE(once == blocks) << "track " << track << " from its first bit: " << once.size() << " of "
                                << blocks.size();
    EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kvtest::sectors_on_track(track))) << "track " << track;
    for (const auto& [address, data] : blocks) {
      EXPECT_EQ(address.first, track);
      const auto from = d64.begin() + static_cast<std::ptrdiff_t>(kvtest::d64_offset(track, address.second));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), from)) << "track " << track << " sector " << address.second;
    }

    // The same orbit packed as the g64 clocks it, stored from its first transition.
    const auto measured = measured_orbit_cell(image, *placed[i].orbit);
    EXPECT_TRUE(measured) << refusal_of(measured);
    if (!measured) continue;
    const G64HalfTrack& row = g64->report.half_tracks[i];
    const auto packed = pack_orbit_bits(
        measured->angles, row.clocked_at_nominal ? nearest_speed_zone(measured->cell).nominal_cell : measured->cell);
    EXPECT_TRUE(packed);
    if (!packed) continue;
    EXPECT_EQ(packed->bits, row.bits);
    std::string as_packed;
    for (const std::uint8_t byte : packed->bytes) {
      for (int k = 7; k >= 0; --k) as_packed += (byte >> k & 1) ? '1' : '0';
    }
    if (kvtest::blocks_from_first_bit(as_packed).size() < blocks.size()) ++cut_as_packed;
  }
  EXPECT_EQ(whole_tracks, 35);

  if (kvtest::have_tool("floptool")) {
    kvtest::write_file(dir / "disk.g64", g64->bytes);
    const std::optional<Bytes> back = kvtest::floptool_d64(dir / "disk.g64", dir / "back.d64", 30);
    EXPECT_TRUE(back) << "floptool did not convert the g64 within 30 seconds";
    EXPECT_TRUE(back && *back == d64);
  }
  return cut_as_packed;
}

class KryoFluxLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    d64_ = kvtest::make_d64(dir_.path(), 5, 27);
    if (d64_.empty()) GTEST_SKIP() << "cc1541 is not installed";
  }
  kvtest::TempDir dir_;
  Bytes d64_;
};

// Several tracks put a transition under the index that the first revolution reads on neither
// side of its circle; the d64 comes back whole only when the reconstruction keeps it.
TEST_F(KryoFluxLoad, AWholeDiskRendersBackAsItsD64) {
  const auto reduction = reduce(whole_disk(d64_, 1));
  ASSERT_TRUE(reduction) << refusal_of(reduction);
  EXPECT_EQ(reduction->orbits.size(), 35u);
  const auto image = image_of(*reduction);
  ASSERT_TRUE(image) << refusal_of(image);
  expect_renders_back(*image, d64_);
}

// A set another tool wrote (tests/data/kryoflux-1541): its first revolution starts two cells
// earlier in the track than the others, the tool placing its later index records one flux past
// the transition each coincides with. Brought together, the revolutions still give every block,
// in the d64 and in a g64 that floptool reads back.
TEST(KryoFluxOutsideSet, RendersBackAsItsD64AndG64) {
  const std::filesystem::path data = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" /
                                     "kryoflux-1541";
  kvtest::TempDir dir;
  // Python unpacks it, as the Python tests do: its lzma module needs no tool of its own.
  kvtest::run_ok(
      "python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2], filter=\"data\")' " +
      kvtest::shell_quote((data / "set.tar.xz").string()) + " " + kvtest::shell_quote(dir.path().string()));
  ASSERT_TRUE(std::filesystem::is_directory(dir / "set"));
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "set")) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths.size(), 69u);
  std::vector<MemoryMember> members;
  for (const auto& path : paths) members.emplace_back(path.filename().string(), kvtest::read_file(path));
  const auto reduction = reduce(members, 1 << 24);
  ASSERT_TRUE(reduction) << refusal_of(reduction);
  ASSERT_EQ(reduction->orbits.size(), 69u);
  for (const PositionSummary& position : reduction->positions) {
    EXPECT_EQ(position.unaligned, 0u) << position.step;
    EXPECT_EQ(position.coherent, position.points) << position.step;
  }
  const auto image = image_of(*reduction);
  ASSERT_TRUE(image) << refusal_of(image);
  const Bytes d64 = kvtest::read_file(data / "disk.d64");
  expect_renders_back(*image, d64);
  expect_g64_reads_whole(*image, d64, dir.path());
}

// The index lies inside a block on most tracks, so the orbits' first transitions do too. Each
// track the g64 stores gives every block of its track, read as a circle of its stored bytes or
// once from its first bit, though the same bits stored as packed lose blocks to the second
// reader on some tracks; floptool reads the g64 back into cc1541's d64.
TEST_F(KryoFluxLoad, AWholeDiskRendersAsAG64EveryReaderReadsWhole) {
  const auto reduction = reduce(whole_disk(d64_, 1));
  ASSERT_TRUE(reduction) << refusal_of(reduction);
  const auto image = image_of(*reduction);
  ASSERT_TRUE(image) << refusal_of(image);
  EXPECT_GT(expect_g64_reads_whole(*image, d64_, dir_.path()), 0);
}

TEST_F(KryoFluxLoad, TheChainClaimsOneHeadAndServesItsProjection) {
  const std::vector<MemoryMember> members = whole_disk(d64_, 1);
  const auto load = load_kryoflux_capture(views_of(members), kProfileC1541, 1 << 22);
  ASSERT_TRUE(load) << refusal_of(load);
  std::uint64_t total = 0;
  for (const MemoryMember& member : members) total += member.size();
  EXPECT_EQ(load->total_bytes, total);
  ASSERT_GE(load->statements.size(), 6u);
  EXPECT_EQ(load->statements[0],
            "the declared collection holds 69 KryoFlux stream members, covering step positions 0 to 68 by 1 heads");
  EXPECT_EQ(load->statements[3],
            "the 'c1541' claim checked whole and borne: 35 of 35 declared locations claimed at confidence 100, the "
            "recording measured on capture head 0 \u2014 the other head bearing no recording, which is how a "
            "single-surface family's capture reads");
  EXPECT_EQ(load->statements[4],
            "reduced under the 'c1541' profile's declared materialization defaults (P30 reached through the type): "
            "side 0, recordings measured by the count-spread discriminator, 35 of 35 swept positions resolving "
            "recordings");
  // Loss lines of the reduction, then its notes, then the projection's sorted by code.
  std::vector<std::string> projection;
  for (const std::string& line : load->statements) {
    if (line.starts_with("the served projection declares loss '")) projection.push_back(line);
  }
  ASSERT_FALSE(projection.empty());
  EXPECT_TRUE(std::is_sorted(projection.begin(), projection.end()));
  EXPECT_TRUE(load->statements.back().starts_with("the served projection declares loss '"));
  ASSERT_TRUE(load->medium);
  EXPECT_EQ(load->medium->locations().size(), 35u);
}

TEST_F(KryoFluxLoad, ClaimsOnTwoHeadsOrNoneAreRefused) {
  const std::vector<MemoryMember> two = whole_disk(d64_, 2);
  const auto both = load_kryoflux_capture(views_of(two), kProfileC1541, 1 << 22);
  ASSERT_FALSE(both);
  EXPECT_EQ(display_error(both.error()),
            "invalid kryoflux disk image: the 'c1541' profile claims recordings on capture heads 0 and 1 where the "
            "family records one surface; which head carries the disk is measured, and this capture measures as more "
            "than one");

  std::vector<MemoryMember> blank;
  for (int position = 0; position <= 3; ++position) blank.push_back(unformatted(format_text("b{:02}.0.raw", position)));
  const auto none = load_kryoflux_capture(views_of(blank), kProfileC1541, 1 << 20);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(none.error().reason,
            "the declared collection does not bear the 'c1541' claim: the profile claimed none of the capture's 4 "
            "locations (confidence 0)");
}

// Members taken from one archive's namespace ride one file: the medium holds it once, and the
// claim and the byte counts are the members' own.
TEST_F(KryoFluxLoad, NamespaceMembersOfOneArchiveAreHeldOnce) {
  std::vector<MemoryMember> members;
  members.push_back(track_member(d64_, 1, 0, 0));
  members.push_back(unformatted("disk01.0.raw"));
  members.push_back(track_member(d64_, 2, 2, 0));
  Bytes archive;
  NamespaceFileCollection collection;
  for (const MemoryMember& member : members) {
    const Bytes bytes = member.read_all().value();
    FileSource source;
    source.origin.entry_name = "set/" + member.name();
    source.span = MemberSpan{nullptr, archive.size(), bytes.size()};
    collection.sources.push_back(std::move(source));
    archive.insert(archive.end(), bytes.begin(), bytes.end());
  }
  kvtest::write_file(dir_ / "set.bin", archive);
  auto file = os::open_existing((dir_ / "set.bin").string(), false, os::ClaimLock::Shared);
  ASSERT_TRUE(file.has_value());
  for (FileSource& source : collection.sources) source.file = *file;
  file->reset();

  const auto declaration = declare_format("kryoflux", std::nullopt, std::nullopt);
  ASSERT_TRUE(declaration) << refusal_of(declaration);
  auto medium = open_load_source(std::move(collection), *declaration, 1 << 20);
  ASSERT_TRUE(medium) << refusal_of(medium);
  const auto* record = std::get_if<FluxMediumRecord>(&*medium);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->held_files.size(), 1u);
  EXPECT_EQ(record->source_size, archive.size());
  EXPECT_EQ(record->assurance.observed_bytes, archive.size());
  EXPECT_FALSE(record->container_name);
  EXPECT_EQ(record->ladder.profile, &kProfileC1541);
  ASSERT_GE(record->evidence.size(), 4u);
  EXPECT_EQ(record->evidence[0],
            "the declared collection holds 3 KryoFlux stream members, covering step positions 0 to 2 by 1 heads");
  EXPECT_TRUE(record->evidence[3].starts_with("the 'c1541' claim checked whole and borne: 2 of 35 declared locations "
                                              "claimed at confidence "));
  EXPECT_EQ(record->ladder.medium->locations().size(), 2u);
}

}  // namespace
