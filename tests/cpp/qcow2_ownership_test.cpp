// The ownership check a qcow2 image passes before its first write: every host cluster its tables
// name belongs to one thing. Single faults set into an image made by qemu-img are refused with
// the text naming them (and qemu-img check calls each corrupt); seeded random faults are refused
// exactly when a plain count of every claim finds one; and a file too large to track is refused
// by name before anything is held for it.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "qcow2_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using namespace qcow2test;
namespace fs = std::filesystem;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(be64(b, at) >> 32);
}
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
void put_be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Where an image's tables lie, read from its header and L1 table.
struct Layout {
  std::uint32_t cluster_bits = 0;
  std::uint64_t cluster_size = 0;
  std::uint64_t l1_offset = 0;
  std::uint32_t l1_size = 0;
  std::uint64_t refcount_table = 0;
  std::uint64_t refcount_entries = 0;

  explicit Layout(const std::vector<std::uint8_t>& b)
      : cluster_bits(be32(b, 20)),
        cluster_size(std::uint64_t{1} << cluster_bits),
        l1_offset(be64(b, 40)),
        l1_size(be32(b, 36)),
        refcount_table(be64(b, 48)),
        refcount_entries(std::uint64_t{be32(b, 56)} * (cluster_size / 8)) {}

  std::uint64_t l2_of(const std::vector<std::uint8_t>& b, std::uint64_t l1_index) const {
    return be64(b, l1_offset + 8 * l1_index) & QCOW2_OFFSET_MASK;
  }
  // The file offset of the L2 entry mapping a guest offset.
  std::uint64_t slot(const std::vector<std::uint8_t>& b, std::uint64_t guest) const {
    const std::uint64_t cluster = guest >> cluster_bits;
    const std::uint64_t per_l2 = cluster_size / 8;
    return l2_of(b, cluster / per_l2) + 8 * (cluster % per_l2);
  }
  std::uint64_t host(const std::vector<std::uint8_t>& b, std::uint64_t guest) const {
    return be64(b, slot(b, guest)) & QCOW2_OFFSET_MASK;
  }
  // The file offset of the 16-bit refcount of a host cluster.
  std::uint64_t refcount_at(const std::vector<std::uint8_t>& b, std::uint64_t cluster) const {
    const std::uint64_t per_block = cluster_size / 2;
    return (be64(b, refcount_table + 8 * (cluster / per_block)) & QCOW2_OFFSET_MASK) + 2 * (cluster % per_block);
  }
};

// 256 KiB in 512-byte clusters: eight L2 tables of 64 entries, four of them written.
std::vector<std::uint8_t> written_image(const kvtest::TempDir& dir) {
  const fs::path path = dir / "base.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 -o cluster_size=512 " + q(path) + " 256K");
  qemu_io(path, {"write -P 1 0 8k", "write -P 2 40k 4k", "write -P 3 100k 1k", "write -P 4 200k 20k"});
  return kvtest::read_file(path);
}

Status check(std::vector<std::uint8_t> bytes) {
  Result<Qcow2> opened = open_qcow2_chain(std::make_unique<MemoryHost>(std::move(bytes)), std::nullopt);
  if (!opened) return fail(opened.error());
  return qcow2_check_ownership(*opened);
}

TEST(Qcow2Ownership, EachFaultIsRefusedNamingItAndQemuCallsItCorrupt) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> base = written_image(dir);
  const Layout at(base);
  ASSERT_EQ(at.cluster_size, 512u);
  ASSERT_TRUE(check(base).has_value());
  ASSERT_EQ(qemu_check(dir / "base.qcow2").corruptions, 0);

  const std::uint64_t data0 = at.host(base, 0);
  const std::uint64_t l2_0 = at.l2_of(base, 0);
  const std::uint64_t past = (base.size() + 511) / 512 * 512 + 512;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> fault;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"data twice", [&](auto& b) { put_be64(b, at.slot(b, 40 * 1024), be64(b, at.slot(b, 0))); },
       format_text("host cluster at offset {} is claimed by both the data of guest offset 0 and the data of guest "
                   "offset 40960",
                   data0)},
      {"data over the L1 table", [&](auto& b) { put_be64(b, at.slot(b, 0), QCOW2_COPIED | at.l1_offset); },
       format_text("the data of guest offset 0 at host offset {} overlaps the L1 table", at.l1_offset)},
      {"data over an L2 table", [&](auto& b) { put_be64(b, at.slot(b, 40 * 1024), QCOW2_COPIED | l2_0); },
       format_text("host cluster at offset {} is claimed by both the L2 table of L1 entry 0 and the data of guest "
                   "offset 40960",
                   l2_0)},
      {"a refcount block over data", [&](auto& b) { put_be64(b, at.refcount_table, data0); },
       format_text("host cluster at offset {} is claimed by both refcount block 0 and the data of guest offset 0",
                   data0)},
      {"data past the file", [&](auto& b) { put_be64(b, at.slot(b, 0), QCOW2_COPIED | past); },
       format_text("the data of guest offset 0 at host offset {} lies past the end of the file", past)},
      {"a cluster written in place counted twice", [&](auto& b) { put_be16(b, at.refcount_at(b, data0 >> 9), 2); },
       format_text("host cluster at offset {} (the data of guest offset 0) has refcount 2, and a cluster written in "
                   "place must be referenced exactly once",
                   data0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = base;
    c.fault(bytes);
    const Status checked = check(bytes);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), qcow2_error(ErrorCategory::InvalidImage,
                                           c.reason + "; refusing to write through a corrupt cluster map"))
        << display_error(checked.error());
    kvtest::write_file(dir / "faulty.qcow2", bytes);
    const CheckReport report = qemu_check(dir / "faulty.qcow2");
    EXPECT_GT(report.corruptions + report.check_errors, 0) << report.text;
  }
}

// Every claim the tables make, counted per host cluster: the image is refused exactly when one
// lies past the file, is claimed twice, lies over the header, the L1 table or the refcount
// table, or is written in place with a refcount other than 1.
bool plainly_corrupt(const std::vector<std::uint8_t>& b) {
  const Layout at(b);
  const std::uint32_t c = at.cluster_bits;
  const std::uint64_t file_clusters = (b.size() + at.cluster_size - 1) >> c;
  std::map<std::uint64_t, int> claims;
  std::vector<std::uint64_t> in_place;
  const auto claim = [&](std::uint64_t cluster, bool copied) {
    ++claims[cluster];
    if (copied) in_place.push_back(cluster);
  };
  for (std::uint64_t t = 0; t < at.refcount_entries; ++t) {
    const std::uint64_t entry = be64(b, at.refcount_table + 8 * t);
    if (entry != 0) claim(entry >> c, false);
  }
  const std::uint64_t per_l2 = at.cluster_size / 8;
  const std::uint64_t l1_used = (be64(b, 24) + (per_l2 << c) - 1) / (per_l2 << c);
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(at.l1_size, l1_used); ++i) {
    const std::uint64_t l1 = be64(b, at.l1_offset + 8 * i);
    const std::uint64_t l2 = l1 & QCOW2_OFFSET_MASK;
    if (l2 == 0) continue;
    claim(l2 >> c, (l1 & QCOW2_COPIED) != 0);
    if (l2 >> c >= file_clusters) continue;
    for (std::uint64_t j = 0; j < per_l2; ++j) {
      const std::uint64_t entry = be64(b, l2 + 8 * j);
      if ((entry & QCOW2_COMPRESSED) == 0 && (entry & QCOW2_OFFSET_MASK) != 0)
        claim((entry & QCOW2_OFFSET_MASK) >> c, (entry & QCOW2_COPIED) != 0);
    }
  }
  const auto within = [&](std::uint64_t cluster, std::uint64_t offset, std::uint64_t bytes) {
    return cluster >= (offset >> c) && cluster < (offset + bytes + at.cluster_size - 1) >> c;
  };
  for (const auto& [cluster, count] : claims) {
    if (cluster >= file_clusters || count > 1 || cluster == 0 || within(cluster, at.l1_offset, 8 * at.l1_size) ||
        within(cluster, at.refcount_table, at.refcount_entries * 8))
      return true;
  }
  for (const std::uint64_t cluster : in_place) {
    const std::uint64_t t = cluster / (at.cluster_size / 2);
    const std::uint64_t block = t < at.refcount_entries ? be64(b, at.refcount_table + 8 * t) & QCOW2_OFFSET_MASK : 0;
    if (block == 0 || be16(b, block + 2 * (cluster % (at.cluster_size / 2))) != 1) return true;
  }
  return false;
}

TEST(Qcow2Ownership, RandomFaultsAreRefusedExactlyWhenAPlainCountOfTheClaimsFindsOne) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> base = written_image(dir);
  const Layout at(base);
  const std::uint64_t file_clusters = base.size() / at.cluster_size;
  // The L2 tables of the four L1 entries that have one, and every cluster the refcounts count.
  std::vector<std::uint64_t> l2_tables;
  for (std::uint64_t i = 0; i < at.l1_size; ++i)
    if (at.l2_of(base, i) != 0) l2_tables.push_back(at.l2_of(base, i));
  ASSERT_EQ(l2_tables.size(), 4u);

  std::mt19937_64 rng(20260611);
  int refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::uint8_t> b = base;
    // A cluster near or inside the file, most often one the tables already name.
    const auto some_cluster = [&]() -> std::uint64_t { return rng() % (file_clusters + 3); };
    const int faults = static_cast<int>(rng() % 3);
    for (int f = 0; f < faults; ++f) {
      const std::uint64_t copied = rng() % 2 ? QCOW2_COPIED : 0;
      switch (rng() % 4) {
        case 0: {  // an L2 entry, mapped or not, pointed somewhere
          const std::uint64_t table = l2_tables[rng() % l2_tables.size()];
          put_be64(b, table + 8 * (rng() % 64), copied | (some_cluster() << at.cluster_bits));
          break;
        }
        case 1:  // an L1 entry pointed somewhere
          put_be64(b, at.l1_offset + 8 * (rng() % at.l1_size), copied | (some_cluster() << at.cluster_bits));
          break;
        case 2:  // a refcount block moved
          put_be64(b, at.refcount_table + 8 * (rng() % 2), some_cluster() << at.cluster_bits);
          break;
        default:  // a refcount changed, in the block where qemu-img put it
          put_be16(b, at.refcount_at(base, rng() % file_clusters), static_cast<std::uint16_t>(rng() % 3));
          break;
      }
    }
    const bool expected = plainly_corrupt(b);
    const Status checked = check(b);
    ASSERT_EQ(!checked.has_value(), expected) << (checked ? "accepted" : display_error(checked.error()));
    if (!checked) {
      ++refused;
      EXPECT_EQ(checked.error().category, ErrorCategory::InvalidImage);
      EXPECT_TRUE(checked.error().reason.ends_with("; refusing to write through a corrupt cluster map"))
          << checked.error().reason;
    }
  }
  // Both answers were met often.
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 380);
}

TEST(Qcow2Ownership, AFileOfMoreClustersThanTrackedIsRefusedBeforeAnythingIsHeld) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "vast.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 -o cluster_size=512 " + q(path) + " 1M");
  qemu_io(path, {"write -P 7 0 4k"});
  // A sparse file of 2^31 clusters and one byte more: one cluster past what is tracked.
  fs::resize_file(path, (std::uint64_t{1} << 40) + 1);
  Result<Qcow2> opened = open_file(path);
  ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
  const Status checked = qcow2_check_ownership(*opened);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            qcow2_error(ErrorCategory::Unsupported,
                        "the file holds 2147483649 clusters of 512 bytes, more than the 2147483648 whose ownership "
                        "this release tracks before it writes; writing to it is not supported"));
}

}  // namespace
