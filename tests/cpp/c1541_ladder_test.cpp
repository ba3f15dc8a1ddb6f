// The 1541 road through the real layers: a d64 made by cc1541, encoded track by track into a
// P64 by the test-side writer, read into a flux medium, clocked into the bitstream by the 1541
// profile's channel, framed into the bytestream and recognized into the sector layer, whose
// payloads live in its own backing; every block reads equal to the d64 and the CBM DOS catalog
// over the layer reads every file cc1541 put there.
#include <gtest/gtest.h>

#include "c1541_test_support.hpp"
#include "filesystem/cbmdos.hpp"
#include "flux/c1541/sectors.hpp"
#include "flux/containers/p64_medium.hpp"
#include "flux/ladder/flux_ladder.hpp"
#include "flux/ladder/materialize_bitstream.hpp"
#include "flux/profile/drive_profile.hpp"
#include "support.hpp"

using namespace kolvatine;

namespace {

constexpr std::uint64_t kCache = 1 << 20;

struct Climbed {
  P64Reading reading;
  std::shared_ptr<const Bitstream> bitstream;
  std::shared_ptr<const Bytestream> bytestream;
  std::shared_ptr<const C1541Sectors> sectors;
};

Climbed climb(std::vector<std::uint8_t> file) {
  Climbed out;
  kvtest::BytesProbe probe(std::move(file));
  Result<P64Reading> reading = read_p64(probe, "'disk.p64'", kCache);
  EXPECT_TRUE(reading) << (reading ? "" : display_error(reading.error()));
  if (!reading) return out;
  out.reading = std::move(*reading);
  Result<std::shared_ptr<const Bitstream>> bitstream =
      materialize_bitstream(*out.reading.medium, kProfileC1541, kProfileC1541.read_channel, kCache);
  EXPECT_TRUE(bitstream) << (bitstream ? "" : display_error(bitstream.error()));
  if (!bitstream) return out;
  out.bitstream = *bitstream;
  Result<std::shared_ptr<const Bytestream>> bytestream = materialize_bytestream_by_profile(*out.bitstream, kCache);
  EXPECT_TRUE(bytestream) << (bytestream ? "" : display_error(bytestream.error()));
  if (!bytestream) return out;
  out.bytestream = *bytestream;
  Result<SectorRecognition> recognized = recognize_sectors_by_profile(*out.bytestream, kCache);
  EXPECT_TRUE(recognized) << (recognized ? "" : display_error(recognized.error()));
  if (!recognized) return out;
  out.sectors = expect_c1541_sectors(std::move(*recognized));
  return out;
}

class Ladder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
    d64 = kvtest::make_d64(dir.path(), "LADDER", "ab 2a", kvtest::sample_files());
  }

  void expect_every_block(const C1541Sectors& sectors) {
    const SectorReport& report = sectors.inspect();
    EXPECT_EQ(report.claims.size(), kvtest::kD64Blocks);
    EXPECT_TRUE(report.contested.empty());
    for (const DeclaredLoss& loss : report.declared_loss) EXPECT_EQ(loss.code, "byte-outside-a-record");
    for (std::uint32_t track = 1; track <= 35; ++track) {
      for (std::uint32_t sector = 0; sector < kvtest::d64_sectors(track); ++sector) {
        Result<std::vector<std::uint8_t>> read =
            sectors.read_sector(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(sector));
        ASSERT_TRUE(read) << track << "/" << sector << ": " << display_error(read.error());
        const auto at = d64.begin() + static_cast<std::ptrdiff_t>(kvtest::d64_offset(track, sector));
        ASSERT_TRUE(std::equal(read->begin(), read->end(), at)) << track << "/" << sector;
      }
    }
  }

  kvtest::TempDir dir;
  std::vector<std::uint8_t> d64;
};

TEST_F(Ladder, EveryBlockAndEveryFileReadsThroughTheLayers) {
  Climbed climbed = climb(kvtest::p64_of_d64(d64));
  ASSERT_TRUE(climbed.sectors);
  const C1541Sectors& sectors = *climbed.sectors;
  expect_every_block(sectors);
  EXPECT_EQ(sectors.location_count(), 35u);
  for (const SectorLocation& location : sectors.inspect().locations) {
    EXPECT_EQ(location.half_track_denominator, 1u);
    EXPECT_EQ(location.surface, 0u);
    EXPECT_EQ(location.records_declared, kvtest::d64_sectors(static_cast<std::uint32_t>(location.half_track_numerator)));
  }
  // The payloads live in the layer's own backing, resident only as far as they were read.
  EXPECT_GT(sectors.backing_bytes(), kvtest::kD64Bytes);
  EXPECT_GT(sectors.resident_bytes(), 0u);
  EXPECT_LE(sectors.resident_bytes(), kCache);
  const std::vector<std::string>& evidence = sectors.inspect().evidence;
  ASSERT_GT(evidence.size(), 8u);
  EXPECT_EQ(evidence[8].rfind("the bytestream beneath it: Commodore group-coded recording: ", 0), 0u);

  // The bytestream's report and account of the same recording.
  ASSERT_EQ(climbed.bytestream->report.size(), 35u);
  EXPECT_EQ(climbed.bytestream->codec_id, "c1541-gcr");
  for (const BytestreamLocationRow& row : climbed.bytestream->report)
    EXPECT_EQ(row.alignments, 2 * kvtest::d64_sectors(static_cast<std::uint32_t>(row.position_numerator)));

  Result<std::unique_ptr<CbmDosCatalog>> catalog = cbmdos_open(climbed.sectors);
  ASSERT_TRUE(catalog) << display_error(catalog.error());
  Result<std::vector<Entry>> entries = (*catalog)->entries("");
  ASSERT_TRUE(entries);
  const std::vector<kvtest::D64File> files = kvtest::sample_files();
  ASSERT_EQ(entries->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Result<std::vector<std::uint8_t>> read = (*catalog)->read_file((*entries)[i].name);
    ASSERT_TRUE(read) << display_error(read.error());
    EXPECT_EQ(*read, files[i].contents) << files[i].name;
  }
}

TEST_F(Ladder, TheSeamInsideADataBlockLosesNoSector) {
  Climbed climbed = climb(kvtest::p64_of_d64(d64, [](std::uint32_t track, std::vector<std::uint8_t> bits) {
    return kvtest::rotate_bits(bits, kvtest::gcr_data_block_bit(track, (track * 5) % 17) + 100 + track * 37);
  }));
  ASSERT_TRUE(climbed.sectors);
  expect_every_block(*climbed.sectors);
}

// A channel clocks a location from its start to its end, so the interval the index cuts is read
// as two pieces, each rounded on its own. Where the index falls in the first half of a cell the
// two hold one cell fewer than the interval does, and the block the index cuts framed one bit
// out of step past it. Each transition here sits a quarter cell in, on a circle of exactly as
// many cells as the track has bits, with the index inside a data block.
TEST_F(Ladder, AnIndexEarlyInACellInsideADataBlockLosesNoSector) {
  const std::size_t bam = kvtest::d64_offset(18, 0);
  const std::array<std::uint8_t, 2> id = {d64[bam + 0xA2], d64[bam + 0xA3]};
  std::vector<kvtest::P64TestChunk> chunks;
  for (std::uint32_t track = 1; track <= 35; ++track) {
    const std::vector<std::uint8_t> encoded = kvtest::gcr_track_bits(d64, track, id);
    // On a 0, so that the first transition is not within half a cell of the index.
    std::size_t seam = kvtest::gcr_data_block_bit(track, (track * 5) % 17) + 100 + track * 37;
    while (encoded[seam]) ++seam;
    const std::vector<std::uint8_t> bits = kvtest::rotate_bits(encoded, seam);
    const std::uint64_t quarters = 4 * bits.size();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pulses;
    for (std::size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) pulses.emplace_back(static_cast<std::uint32_t>((4 * i + 1) * 3200000 / quarters), 0xFFFFFFFFu);
    chunks.push_back(kvtest::p64_track_chunk(static_cast<std::uint8_t>(2 * track), kvtest::p64_deltas(pulses)));
  }
  Climbed climbed = climb(kvtest::p64_file(chunks));
  ASSERT_TRUE(climbed.sectors);
  // The bitstream holds the track one cell short, lost where the index cuts the interval...
  for (const BitstreamLocationRow& row : climbed.bitstream->report) {
    const std::uint32_t track = static_cast<std::uint32_t>(row.position_numerator);
    EXPECT_EQ(row.cells + 1, kvtest::gcr_track_bits(d64, track, id).size()) << track;
  }
  // ... and the bytestream frames the circle whole across it.
  for (const BytestreamLocationRow& row : climbed.bytestream->report) EXPECT_EQ(row.unassigned_groups, 0u);
  expect_every_block(*climbed.sectors);
}

}  // namespace
