// The geometry a recording's records state and the byte extent composed over them: lengths,
// refusals of records that do not form one linear run, holes, and reads across sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/format_text.hpp"
#include "flux/ibm/geometry.hpp"
#include "flux/ibm/presentation.hpp"
#include "ibm_test_track.hpp"

using namespace kolvatine;
using kvtest::TestSector;

namespace {

// Each sector holds its own address over and over, so any misplaced byte shows.
std::vector<std::uint8_t> tagged(std::uint8_t c, std::uint8_t h, std::uint8_t r, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i % 4 == 0 ? c : i % 4 == 1 ? h : i % 4 == 2 ? r : i / 4);
  return out;
}

using Edit = std::function<void(std::uint8_t c, std::uint8_t h, std::vector<TestSector>&)>;

std::shared_ptr<const IbmSectors> disk(std::uint8_t cylinders, std::uint8_t heads, std::uint8_t sectors,
                                       std::uint8_t code, const Edit& edit = {}) {
  auto recognizer = begin_ibm_recognition("pc-5.25-hd");
  for (std::uint8_t c = 0; c < cylinders; ++c) {
    for (std::uint8_t h = 0; h < heads; ++h) {
      std::vector<TestSector> track;
      for (std::uint8_t r = 1; r <= sectors; ++r) {
        TestSector s{c, h, r, code};
        s.data = tagged(c, h, r, std::size_t{128} << std::min<int>(code, 7));
        track.push_back(s);
      }
      if (edit) edit(c, h, track);
      const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), kvtest::encode_test_track(true, track), 0);
      recognizer->add_location({h, c, 1}, f.bytes, f.facts);
    }
  }
  return std::make_shared<IbmSectors>(std::move(*recognizer).finish());
}

std::string refusal(const std::shared_ptr<const IbmSectors>& sectors) {
  auto g = compose_ibm_geometry(*sectors);
  EXPECT_FALSE(g);
  if (g) return {};
  EXPECT_EQ(g.error().category, ErrorCategory::Unsupported);
  return display_error(g.error());
}

TEST(IbmGeometryTest, AFullDiskComposesItsWholeExtent) {
  auto sectors = disk(40, 2, 9, 2);
  auto extent = ibm_geometry_result(sectors);
  ASSERT_TRUE(extent);
  EXPECT_EQ((*extent)->geometry(), (IbmGeometry{40, 2, 9, 1, 512}));
  EXPECT_EQ((*extent)->len(), 368640u);
  std::vector<std::uint8_t> all((*extent)->len());
  ASSERT_TRUE((*extent)->read_at(0, all));
  for (std::uint64_t block = 0; block < 720; ++block) {
    const auto c = static_cast<std::uint8_t>(block / 18), h = static_cast<std::uint8_t>(block / 9 % 2),
               r = static_cast<std::uint8_t>(block % 9 + 1);
    ASSERT_EQ(0, std::memcmp(all.data() + block * 512, tagged(c, h, r, 512).data(), 512)) << block;
  }
}

TEST(IbmGeometryTest, ReadsCrossSectorsAndStopAtTheEnd) {
  auto extent = *ibm_geometry_result(disk(2, 1, 4, 1));
  const std::uint64_t length = extent->len();
  ASSERT_EQ(length, 2u * 4 * 256);
  std::vector<std::uint8_t> buf(300);
  ASSERT_TRUE(extent->read_at(200, buf));
  EXPECT_EQ(0, std::memcmp(buf.data(), tagged(0, 0, 1, 256).data() + 200, 56));
  EXPECT_EQ(0, std::memcmp(buf.data() + 56, tagged(0, 0, 2, 256).data(), 244));

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {0, 0, ""},
      {length + 100, 0, ""},
      {length - 10, 10, ""},
      {length, 1, "invalid ibm disk image: this recording composes 2048 bytes and the read reaches 2048"},
      {length - 10, 11, "invalid ibm disk image: this recording composes 2048 bytes and the read reaches 2048"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b(c.length);
    Status got = extent->read_at(c.offset, b);
    EXPECT_EQ(got ? std::string() : display_error(got.error()), c.error) << c.offset;
  }
  Status write = extent->write_at(0, buf);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().category, ErrorCategory::ReadOnly);
  EXPECT_EQ(write.error().reason.rfind("this extent is composed over a recording's own records", 0), 0u);
  EXPECT_TRUE(extent->flush());
}

TEST(IbmGeometryTest, HolesKeepTheirPlaceAndRefuseNamingTheAddress) {
  // Cylinder 1 head 0 is never recorded; sector 3 of cylinder 0 head 1 has a bad data check.
  auto sectors = disk(3, 2, 4, 2, [](std::uint8_t c, std::uint8_t h, std::vector<TestSector>& t) {
    if (c == 1 && h == 0) t.clear();
    if (c == 0 && h == 1) t[2].bad_data_crc = true;
  });
  auto extent = *ibm_geometry_result(sectors);
  EXPECT_EQ(extent->len(), 3u * 2 * 4 * 512);
  std::vector<std::uint8_t> buf(1024);
  // Across the end of cylinder 0 head 1 sector 2 into the unreadable sector 3.
  Status bad = extent->read_at((4 + 1) * 512 + 100, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category, ErrorCategory::Unavailable);
  EXPECT_NE(bad.error().reason.find("cylinder 0, head 1, sector 3 is stated and not readable"), std::string::npos);
  Status hole = extent->read_at(8 * 512 + 512, std::span<std::uint8_t>(buf).first(10));
  ASSERT_FALSE(hole);
  EXPECT_EQ(hole.error().category, ErrorCategory::NotFound);
  EXPECT_EQ(display_error(hole.error()),
            "invalid ibm disk image: no record of this recording states cylinder 1, head 0, sector 2");
  EXPECT_TRUE(extent->read_at(12 * 512, buf));  // cylinder 1 head 1 reads
}

TEST(IbmGeometryTest, RecordsThatFormNoLinearRunAreRefused) {
  struct Case {
    std::string name;
    std::shared_ptr<const IbmSectors> sectors;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no records", disk(0, 0, 0, 2),
       "invalid ibm disk image: this recording states no records, so there is no geometry to compose an extent from"},
      {"a sector missing from one track",
       disk(2, 1, 9, 2,
            [](std::uint8_t c, std::uint8_t, std::vector<TestSector>& t) {
              if (c == 0) {
                t.erase(t.begin() + 4);
              } else {
                t.clear();
                for (std::uint8_t r : {1, 2, 3, 4, 6, 7, 8, 9}) t.push_back(TestSector{1, 0, r, 2, tagged(1, 0, r, 512)});
              }
            }),
       "invalid ibm disk image: this recording's sector numbers run from 1 to 9 and state none numbered 5; a linear "
       "extent needs a contiguous run, and inventing the gap would shift every record after it"},
      {"two sizes", disk(2, 1, 3, 2, [](std::uint8_t c, std::uint8_t, std::vector<TestSector>& t) {
         if (c == 1) {
           t[1].size_code = 3;
           t[1].data = tagged(1, 0, 2, 1024);
         }
       }),
       "invalid ibm disk image: this recording states more than one data-field size — cylinder 0 head 0 sector 1 "
       "states size code 2 where cylinder 1 head 0 sector 2 states 3; a linear extent has one block size, and "
       "flattening these would put every file's contents somewhere other than where they are"},
      {"a payload smaller than the code", disk(1, 1, 2, 8),
       "invalid ibm disk image: size code 8 states no data field this large"},
      {"a code past any size", disk(1, 1, 2, 40), "invalid ibm disk image: size code 40 states no data field this large"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sectors), c.error) << c.name;
}

TEST(IbmGeometryTest, ClaimsWithASoundIdBoundTheGeometryEvenWhenTheyDoNotRead) {
  // The only claims of cylinder 5 have a sound id and no data or a bad data check, and sector
  // numbers start at 3.
  auto recognizer = begin_ibm_recognition("pc-3.5-hd");
  for (std::uint8_t c : {0, 5}) {
    TestSector a{c, 0, 3, 2, tagged(c, 0, 3, 512)}, b{c, 0, 4, 2, tagged(c, 0, 4, 512)};
    a.no_data = c == 5;
    b.bad_data_crc = c == 5;
    const IbmFramedLocation f = frame_ibm_location(ibm_mfm_encoding(), kvtest::encode_test_track(true, {a, b}), 0);
    recognizer->add_location({0, c, 1}, f.bytes, f.facts);
  }
  const IbmSectors sectors = std::move(*recognizer).finish();
  auto g = compose_ibm_geometry(sectors);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (IbmGeometry{6, 1, 2, 3, 512}));
  EXPECT_EQ(g->length_bytes(), 6u * 2 * 512);
}

// One id field on cylinder 2 head 1 sector 5 of a 4x2x9 disk is damaged: it states something
// else and its check fails. Whatever it states, the geometry is the undamaged disk's, every
// other sector reads where it belongs, and the damaged one is a hole at its own address.
TEST(IbmGeometryTest, ADamagedIdHasNoSayInTheGeometry) {
  struct Case {
    std::string name;
    std::uint8_t c, h, r;                    // the record whose id is damaged
    std::function<void(TestSector&)> state;  // what its id states instead
    bool stated_reads;                       // a sound claim answers the address it states
  };
  const std::vector<Case> cases = {
      {"another sector of the track", 2, 1, 5, [](TestSector& s) { s.sector = 6; }, true},
      {"a sector past the track", 2, 1, 5, [](TestSector& s) { s.sector = 10; }, false},
      {"sector 0", 2, 1, 5, [](TestSector& s) { s.sector = 0; }, false},
      {"another head", 2, 1, 5, [](TestSector& s) { s.head = 9; }, false},
      {"a cylinder past the last", 2, 1, 5, [](TestSector& s) { s.cylinder = 200; }, false},
      {"another size code", 2, 1, 5, [](TestSector& s) { s.size_code = 3; }, false},
      {"another size code, first of all", 0, 0, 1, [](TestSector& s) { s.size_code = 6; }, false},
      {"another cylinder's address", 2, 1, 5, [](TestSector& s) { s.cylinder = 1; }, true},
  };
  const IbmGeometry undamaged = *compose_ibm_geometry(*disk(4, 2, 9, 2));
  ASSERT_EQ(undamaged, (IbmGeometry{4, 2, 9, 1, 512}));
  for (const Case& k : cases) {
    TestSector stated;
    auto sectors = disk(4, 2, 9, 2, [&](std::uint8_t c, std::uint8_t h, std::vector<TestSector>& t) {
      if (c != k.c || h != k.h) return;
      TestSector& s = t[k.r - 1];
      k.state(s);
      s.bad_id_crc = true;
      stated = s;
    });
    ASSERT_EQ(sectors->claim_count(), 4u * 2 * 9) << k.name;
    auto extent = ibm_geometry_result(sectors);
    ASSERT_TRUE(extent) << k.name << ": " << display_error(extent.error());
    EXPECT_EQ((*extent)->geometry(), undamaged) << k.name;
    std::vector<std::uint8_t> block(512);
    for (std::uint64_t b = 0; b < 72; ++b) {
      const auto c = static_cast<std::uint8_t>(b / 18), h = static_cast<std::uint8_t>(b / 9 % 2),
                 r = static_cast<std::uint8_t>(b % 9 + 1);
      Status read = (*extent)->read_at(b * 512, block);
      if (c == k.c && h == k.h && r == k.r) {
        // Refused by name: no record states it, or (where only the size was damaged) the
        // damaged record itself does, with its failing check.
        ASSERT_FALSE(read) << k.name;
        const bool own = stated.cylinder == c && stated.head == h && stated.sector == r;
        EXPECT_EQ(read.error().category, own ? ErrorCategory::Unavailable : ErrorCategory::NotFound) << k.name;
        EXPECT_EQ(display_error(read.error()).rfind(
                      own ? format_text("invalid ibm disk image: cylinder {}, head {}, sector {} is stated and not "
                                        "readable: its id check is",
                                        c, h, r)
                          : format_text("invalid ibm disk image: no record of this recording states cylinder {}, "
                                        "head {}, sector {}",
                                        c, h, r),
                      0),
                  0u)
            << k.name << ": " << display_error(read.error());
        continue;
      }
      ASSERT_TRUE(read) << k.name << " block " << b << ": " << display_error(read.error());
      EXPECT_TRUE(block == tagged(c, h, r, 512)) << k.name << " block " << b;
    }
    // The damaged claim is still a claim: at the address it states it is refused with its own
    // checks, unless a sound claim states that address too, which then answers it.
    auto at_stated = ibm_read_sector(*sectors, stated.cylinder, stated.head, stated.sector);
    if (k.stated_reads) {
      ASSERT_TRUE(at_stated) << k.name;
      EXPECT_EQ(*at_stated, tagged(stated.cylinder, stated.head, stated.sector, 512)) << k.name;
    } else {
      ASSERT_FALSE(at_stated) << k.name;
      EXPECT_EQ(at_stated.error().category, ErrorCategory::Unavailable) << k.name;
      EXPECT_NE(at_stated.error().reason.find("is stated and not readable: its id check is"), std::string::npos)
          << k.name;
    }
  }
}

TEST(IbmGeometryTest, WithNoSoundIdEveryClaimComposesTheGeometry) {
  // Every id check fails, and one id states head 3: nothing better speaks for the disk, so
  // every claim counts, and every read is refused with its claim's checks.
  auto sectors = disk(2, 1, 3, 2, [](std::uint8_t c, std::uint8_t, std::vector<TestSector>& t) {
    for (TestSector& s : t) s.bad_id_crc = true;
    if (c == 1) t[2].head = 3;
  });
  auto extent = ibm_geometry_result(sectors);
  ASSERT_TRUE(extent);
  EXPECT_EQ((*extent)->geometry(), (IbmGeometry{2, 4, 3, 1, 512}));
  std::vector<std::uint8_t> block(512);
  Status read = (*extent)->read_at(0, block);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().category, ErrorCategory::Unavailable);
  EXPECT_EQ(read.error().reason.rfind("cylinder 0, head 0, sector 1 is stated and not readable", 0), 0u);
  // With no sound id the sizes must still agree among all the claims.
  auto mixed = disk(1, 1, 2, 2, [](std::uint8_t, std::uint8_t, std::vector<TestSector>& t) {
    for (TestSector& s : t) s.bad_id_crc = true;
    t[1].size_code = 1;
  });
  EXPECT_EQ(refusal(mixed),
            "invalid ibm disk image: this recording states more than one data-field size — cylinder 0 head 0 sector 1 "
            "states size code 2 where cylinder 0 head 0 sector 2 states 1; a linear extent has one block size, and "
            "flattening these would put every file's contents somewhere other than where they are");
}

}  // namespace
