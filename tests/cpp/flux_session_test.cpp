// A flux container loaded into a session as the router loads it, climbed through the medium's
// kept rungs to its IBM sectors, and read through the direct partition of the sector layer: a
// FAT volume mtools wrote and floptool recorded reads as mtype says, and the rungs are kept once
// climbed. The load refuses an oversized artifact before reading it.
#include <gtest/gtest.h>

#include "flux/ibm/geometry.hpp"
#include "open/archive_open.hpp"
#include "os/files.hpp"
#include "session/layer_door.hpp"
#include "session/load_router.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run_ok;
using kvtest::shell_quote;

namespace {

// Opens an existing file under a shared claim lock. A failed open fails the test at the EXPECT but
// does not stop it: the helper hands back nullptr, and the caller carries on with that null file.
SharedFile open_for_reading(const std::filesystem::path& path) {
  auto opened = os::open_existing(path.string(), false, os::ClaimLock::Shared);
  EXPECT_TRUE(opened.has_value());
  return opened ? *opened : nullptr;
}

// Loads a file the way the router does: parse the device, declare the format for it, open the file
// as a load source, then admit the medium to the session pools. KV_TRY returns the first refusal,
// so a bad device or format name is reported before the file is ever opened.
Result<PooledMedium*> load_into(SessionPools& pools, const std::filesystem::path& path, std::string_view format,
                                std::string_view device) {
  FormatDeclaration declaration = KV_TRY(declare_format(format, KV_TRY(parse_device_type(device)), std::nullopt));
  Medium medium = KV_TRY(open_load_source(OneOpenedFile{open_for_reading(path)}, declaration, 1 << 20));
  return admit_medium(pools, std::move(medium));
}

// Builds the fixture entirely with outside tools: mtools formats a 720 KiB FAT image and copies
// 30000 seeded random bytes onto it, then floptool converts the image to MFI. The MFI is then
// loaded under the h37-dd device type.
TEST(FluxSessionTest, AnMfiMediumClimbsToAFatVolumeAsMtoolsSees) {
  // Every fixture step shells out to one of these tools, so a missing tool skips the test rather
  // than failing it.
  for (const char* tool : {"floptool", "mformat", "mcopy", "mtype"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  kvtest::TempDir dir;
  const auto img = dir / "dd.img";
  // With -f 720 the volume is 720 × 1024 = 737280 bytes, which is the partition length checked
  // further down.
  run_ok("mformat -C -i " + shell_quote(img.string()) + " -f 720 ::");
  kvtest::write_file(dir / "data.bin", kvtest::random_bytes(30000, 7));
  run_ok("mcopy -i " + shell_quote(img.string()) + " " + shell_quote((dir / "data.bin").string()) + " ::DATA.BIN");
  run_ok("floptool flopconvert pc mfi " + shell_quote(img.string()) + " " + shell_quote((dir / "dd.mfi").string()) +
         " >/dev/null");

  SessionPools pools;
  auto pooled = load_into(pools, dir / "dd.mfi", "mfi", "h37-dd");
  ASSERT_TRUE(pooled) << display_error(pooled.error());
  // The MFI load must yield the flux variant of the medium; a null here means the load produced
  // another kind of medium.
  const auto* record = std::get_if<FluxMediumRecord>(&(*pooled)->medium);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ladder.profile, &kProfileHeathH17_4Soft);
  // Exactly one held file is expected: the MFI opened directly by open_for_reading.
  EXPECT_EQ(record->held_files.size(), 1u);

  // Asking for the bytestream climbs the rungs, and every later request must return the same
  // pointer. This shows that the rungs are kept once climbed, not rebuilt on each request.
  auto bytes = medium_bytestream(**pooled);
  ASSERT_TRUE(bytes) << display_error(bytes.error());
  // Climbing to the bytestream kept the bitstream beneath it; both are answered by reference.
  EXPECT_EQ(medium_bitstream(**pooled)->get(), record->ladder.bitstream.get());
  EXPECT_EQ(medium_bytestream(**pooled)->get(), bytes->get());

  auto recognized = recognize_sectors_by_profile(**bytes, 0);
  ASSERT_TRUE(recognized);
  std::shared_ptr<const IbmSectors> sectors = expect_ibm_sectors(std::move(*recognized));
  ASSERT_TRUE(sectors);
  auto partition = resolve_layer_partition(LayerSource{sectors});
  ASSERT_TRUE(partition);
  // 737280 matches the -f 720 volume, so the sector layer covers the whole formatted image.
  EXPECT_EQ(partition->record.length_bytes, std::optional<std::uint64_t>(737280));
  auto space = layer_filesystem_as(*partition, "fat");
  ASSERT_TRUE(space) << display_error(space.error());
  // Seed 7 and length 30000 regenerate exactly the bytes copied in with mcopy.
  auto contents = (*space->catalog)->read_file("DATA.BIN");
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, kvtest::random_bytes(30000, 7));

  auto volume = layer_volume_door(*partition);
  ASSERT_TRUE(volume);
  std::vector<std::uint8_t> buffer(1024);
  // Reads 1024 bytes at 512 × 17 = 8704, which is two 512-byte sectors starting at sector 17. It
  // compares them with the same offset in the raw image mformat wrote, so what flux decoding
  // recovers matches the original bytes there.
  ASSERT_TRUE(storage_space_read_at(*volume, 512 * 17, buffer));
  const std::vector<std::uint8_t> image = kvtest::read_file(img);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 512 * 17));
  // A write through this volume door is refused, and layer_record_as is refused for this partition
  // as well.
  EXPECT_FALSE(storage_space_write_at(*volume, 0, buffer));
  EXPECT_FALSE(layer_record_as(*partition));

  // The layer outlives the medium it was recognized from.
  ASSERT_TRUE(release_media(pools, (*pooled)->id));
  EXPECT_TRUE(storage_space_read_at(*volume, 0, buffer));
}

TEST(FluxSessionTest, AnArchiveMemberIsReadFromItsSpanAndHeldByTheArchivesClaim) {
  for (const char* tool : {"floptool", "mformat", "zip"})
    if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  kvtest::TempDir dir;
  const auto img = dir / "dd.img";
  run_ok("mformat -C -i " + shell_quote(img.string()) + " -f 720 ::");
  run_ok("floptool flopconvert pc mfi " + shell_quote(img.string()) + " " + shell_quote((dir / "dd.mfi").string()) +
         " >/dev/null");
  // ahead.bin is zipped ahead of dd.mfi, so a stored member's bytes start past another member
  // rather than at the archive's start.
  kvtest::write_file(dir / "ahead.bin", kvtest::random_bytes(5000, 3));
  SessionPools pools;
  auto direct = load_into(pools, dir / "dd.mfi", "mfi", "h37-dd");
  ASSERT_TRUE(direct) << display_error(direct.error());
  const auto& direct_record = std::get<FluxMediumRecord>((*direct)->medium);
  // The direct load records a caller-opened claim; each archive load below must instead report a
  // library-opened claim on the archive's own file.
  EXPECT_EQ(direct_record.assurance.claim, ClaimKind::CallerOpened);

  auto declaration = declare_format("mfi", *parse_device_type("h37-dd"), std::nullopt);
  ASSERT_TRUE(declaration);
  // Stored: the member's bytes lie in the archive past the file ahead of it; deflated: in a spool.
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    const auto zip = dir / (std::string("dd") + level + ".zip");
    run_ok("cd " + shell_quote(dir.path().string()) + " && zip -q " + level + " " + shell_quote(zip.string()) +
           " ahead.bin dd.mfi");
    auto archive = discover_archive_at_path(zip.string(), false);
    ASSERT_TRUE(archive) << display_error(archive.error());
    auto source = entry_file_source(archive->archive, "dd.mfi");
    ASSERT_TRUE(source) << display_error(source.error());
    EXPECT_EQ(source->span.spool == nullptr, level == std::string("-0"));
    // The file is copied out before the source is moved into the load, so it can be compared with
    // held_files afterwards.
    const SharedFile claim = source->file;
    auto medium = open_load_source(OneNamespaceFile{std::move(*source)}, *declaration, 1 << 20);
    ASSERT_TRUE(medium) << display_error(medium.error());
    const auto* record = std::get_if<FluxMediumRecord>(&*medium);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->container_name, std::optional<std::string>(zip.string()));
    // The same source size and evidence as the direct load show that both routes read the same
    // container bytes.
    EXPECT_EQ(record->source_size, direct_record.source_size);
    EXPECT_EQ(record->evidence, direct_record.evidence);
    EXPECT_EQ(record->assurance.claim, ClaimKind::LibraryOpened);
    ASSERT_EQ(record->held_files.size(), 1u);
    EXPECT_EQ(record->held_files[0], claim);
  }
}

TEST(FluxSessionTest, AnOversizedContainerIsRefusedBeforeItIsRead) {
  kvtest::TempDir dir;
  const auto path = dir / "huge.mfi";
  kvtest::write_file(path, {});
  // 67108865 is 2^26 + 1, one byte past the 67108864 bound named in the expected message. The
  // refusal must come from the size alone.
  std::filesystem::resize_file(path, 67108865);
  SessionPools pools;
  auto pooled = load_into(pools, path, "mfi", "pc-3.5-hd");
  ASSERT_FALSE(pooled);
  EXPECT_EQ(display_error(pooled.error()),
            "invalid mfi disk image: '" + path.string() + "' is 67108865 bytes and the MFI reader is bounded to 67108864");
  // A refused load leaves nothing admitted to the pools.
  EXPECT_TRUE(pools.media.empty());
}

TEST(FluxSessionTest, BlockMediaAreRefusedTheFluxRungs) {
  if (!kvtest::have_tool("mformat")) GTEST_SKIP() << "mformat is not installed";
  kvtest::TempDir dir;
  run_ok("mformat -C -i " + shell_quote((dir / "fd.img").string()) + " -f 1440 ::");
  SessionPools pools;
  auto declaration = declare_format("raw", *parse_device_type("pc-3.5-hd"), 512);
  ASSERT_TRUE(declaration);
  auto medium = open_load_source(OneOpenedFile{open_for_reading(dir / "fd.img")}, *declaration, 1 << 20);
  ASSERT_TRUE(medium);
  auto pooled = admit_medium(pools, std::move(*medium));
  ASSERT_TRUE(pooled);
  // Unary + turns each captureless lambda into a plain function pointer, so both share one type in
  // the braced list. The bytestream refusal is wrapped in Error so both return the same type.
  for (auto rung : {+[](PooledMedium& m) { return medium_bitstream(m).error(); },
                    +[](PooledMedium& m) { return Error(medium_bytestream(m).error()); }}) {
    const Error refusal = rung(**pooled);
    EXPECT_EQ(refusal.category, ErrorCategory::Unsupported);
    EXPECT_NE(display_error(refusal).find("holds a block medium"), std::string::npos);
  }
}

}  // namespace
