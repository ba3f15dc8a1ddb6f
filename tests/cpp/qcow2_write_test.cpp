// Writing qcow2 images: seeded random writes through the write path on copies of images made
// by qemu-img, checked by `qemu-img check` and `qemu-img compare` against a raw model with the
// same writes; the layout of allocations; the refusals; and the commit's snapshot and restore.
#include <random>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "image/qcow2_image.hpp"
#include "qcow2_test_support.hpp"
#include "support.hpp"

namespace {

using namespace kolvatine;
using namespace qcow2test;
namespace fs = std::filesystem;

// Describes a fixture: the image to open for writing, the files below it in its chain, and whether
// qemu-img check may report leaks.
struct Prepared {
  fs::path image;
  std::vector<fs::path> parents;  // must never change
  bool leaks_allowed = false;     // zero-flagged clusters with a host cluster are not reused
};

// One parameter of the random-write suite: a name for the test instance and a function that builds
// the fixture inside the test's temporary directory.
struct WriteCase {
  const char* name;
  std::function<Prepared(const kvtest::TempDir&)> prepare;
};

// Converts a mixed disk of 3 MiB + 1,536 bytes with the given qemu-img options; the length is a
// whole number of 512-byte clusters, but the last 4 KiB, 64 KiB or 2 MiB cluster lies partly past
// the virtual size.
Prepared converted(const kvtest::TempDir& dir, const std::string& options, const std::string& name) {
  kvtest::write_file(dir / "seed.raw", mixed_disk(3 * 1024 * 1024 + 3 * 512, 21));
  kvtest::run_ok(format_text("qemu-img convert {} -f raw -O qcow2 {} {}", options, q(dir / "seed.raw"), q(dir / name)));
  return {dir / name, {}, false};
}

// A function-local static built once, so the test body and the name generator index the same nine
// cases; the parameter range below has to match its length.
const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"v2-64k", [](const kvtest::TempDir& d) { return converted(d, "-o compat=0.10", "v2.qcow2"); }},
      {"v3-4k", [](const kvtest::TempDir& d) { return converted(d, "-o compat=1.1,cluster_size=4096", "v3.qcow2"); }},
      {"v3-512", [](const kvtest::TempDir& d) { return converted(d, "-o cluster_size=512", "small.qcow2"); }},
      {"v3-2m", [](const kvtest::TempDir& d) { return converted(d, "-o cluster_size=2M", "large.qcow2"); }},
      {"compressed", [](const kvtest::TempDir& d) { return converted(d, "-c -o cluster_size=4096", "c.qcow2"); }},
      {"zero-clusters",
       [](const kvtest::TempDir& d) {
         // Leaks are allowed here because write -z without -u keeps the host clusters of 64k to
         // 256k, and writing into them takes fresh clusters while the old ones stay counted.
         Prepared p{d / "z.qcow2", {}, true};
         kvtest::run_ok("qemu-img create -q -f qcow2 " + q(p.image) + " 3M");
         qemu_io(p.image, {"write -P 0x5a 0 2M", "write -z 64k 192k", "write -z -u 1M 128k"});
         return p;
       }},
      {"prealloc-metadata",
       [](const kvtest::TempDir& d) {
         Prepared p{d / "pre.qcow2", {}, false};
         // 16 KiB clusters with metadata preallocation give a file in which most clusters are
         // mapped but never written.
         kvtest::run_ok("qemu-img create -q -f qcow2 -o preallocation=metadata,cluster_size=16384 " + q(p.image) + " 3M");
         qemu_io(p.image, {"write -P 0x44 100k 300k"});
         return p;
       }},
      {"short-raw-backing",
       [](const kvtest::TempDir& d) {
         kvtest::write_file(d / "base.raw", kvtest::random_bytes(1024 * 1024 + 1000, 8));
         // The base is 1,049,576 bytes under a 3 MiB overlay, so random writes land below, across
         // and above the parent's end.
         kvtest::run_ok("cd " + q(d.path()) + " && qemu-img create -q -f qcow2 -o cluster_size=4096 -b base.raw -F raw over.qcow2 3M");
         qemu_io(d / "over.qcow2", {"write -P 0x66 2M 100k"});
         return Prepared{d / "over.qcow2", {d / "base.raw"}, false};
       }},
      {"chain-3-deep",
       [](const kvtest::TempDir& d) {
         kvtest::write_file(d / "seed.raw", mixed_disk(3 * 1024 * 1024, 4));
         // The base is compressed and two levels below top, so partial-cluster writes through top
         // must take the rest of each cluster from mid or from compressed base clusters, while
         // both parents stay unchanged.
         kvtest::run_ok("cd " + q(d.path()) + " && qemu-img convert -c -f raw -O qcow2 seed.raw base.qcow2 && "
                        "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2 3M && "
                        "qemu-img create -q -f qcow2 -o cluster_size=8192 -b mid.qcow2 -F qcow2 top.qcow2 3M");
         qemu_io(d / "mid.qcow2", {"write -P 0x21 1M 300k", "write -z 2M 64k"});
         qemu_io(d / "top.qcow2", {"write -P 0x31 1100k 16k"});
         return Prepared{d / "top.qcow2", {d / "base.qcow2", d / "mid.qcow2"}, false};
       }},
  };
  return cases;
}

class Qcow2RandomWrites : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Qcow2RandomWrites, QemuImgFindsTheImageCleanAndIdenticalToTheModel) {
  QCOW2_REQUIRE_QEMU();
  const WriteCase& c = write_cases()[GetParam()];
  kvtest::TempDir dir;
  const Prepared prepared = c.prepare(dir);
  // The parents' bytes are saved before any write so they can be compared byte for byte at the
  // end.
  std::vector<std::vector<std::uint8_t>> parents_before;
  for (const fs::path& p : prepared.parents) parents_before.push_back(kvtest::read_file(p));
  // The model starts as qemu's raw view of the prepared image and receives the same writes, so it
  // is what the image must read as afterwards.
  std::vector<std::uint8_t> model = qemu_raw(dir, prepared.image);

  // A fixed seed per case makes each failure reproducible from its parameter alone.
  std::mt19937_64 rng(0x5eed0000 + GetParam());
  {
    auto opened = open_file(prepared.image);
    ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
    Qcow2& image = *opened;
    const std::uint64_t cluster = image.header.cluster_size();
    // Eighty writes with a mix of lengths and offsets; each must succeed and is mirrored into the
    // model.
    for (int i = 0; i < 80; ++i) {
      std::uint64_t length;
      switch (rng() % 4) {
        case 0: length = 1 + rng() % 16; break;                // a few bytes
        case 1: length = 512 * (1 + rng() % 8); break;         // whole sectors
        case 2: length = 1 + rng() % (3 * cluster); break;     // across clusters
        default: length = 1 + rng() % (96 * 1024); break;      // a cache extent's worth
      }
      // The clamp keeps the length no larger than the disk, so the offset range below is never
      // empty.
      length = std::min<std::uint64_t>(length, model.size());
      // offset + length never passes the end: for a 3,145,728-byte disk and a 4,096-byte write,
      // the offset is drawn from 0 to 3,141,632.
      std::uint64_t offset = rng() % (model.size() - length + 1);
      // About one write in three is aligned down to a 512-byte boundary; moving the start earlier
      // keeps the write inside the disk.
      if (rng() % 3 == 0) offset &= ~std::uint64_t{511};
      // Writes 9, 19 and so on to 79, eight in all, end exactly at the virtual size.
      if (i % 10 == 9) offset = model.size() - length;  // the last cluster is often partly past the end
      const std::vector<std::uint8_t> data = kvtest::random_bytes(length, rng());
      auto written = qcow2_write(image, offset, data);
      ASSERT_TRUE(written.has_value()) << display_error(written.error()) << " writing " << length << " at " << offset;
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    std::vector<std::uint8_t> back(model.size());
    // A full read-back through the same open image checks the write path against the reader before
    // anything is closed.
    ASSERT_TRUE(qcow2_read_at(image, 0, back).has_value());
    EXPECT_TRUE(back == model) << "the image reads back otherwise than written";
  }  // released: the claims on the parents go with it

  // qemu-img runs only after the image is released, so it sees what actually reached the file.
  const CheckReport check = qemu_check(prepared.image);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.check_errors, 0) << check.text;
  // Leak counts are checked only where the fixture holds no zero-flagged clusters that keep a host
  // cluster.
  if (!prepared.leaks_allowed) EXPECT_EQ(check.leaks, 0) << check.text;
  kvtest::write_file(dir / "model.raw", model);
  // Exit status 0 from qemu-img compare means identical contents; -F raw gives the model's format.
  const kvtest::CommandResult compare =
      kvtest::run("qemu-img compare -f qcow2 -F raw " + q(prepared.image) + " " + q(dir / "model.raw"));
  EXPECT_EQ(compare.status, 0) << compare.out;
  for (std::size_t i = 0; i < prepared.parents.size(); ++i)
    EXPECT_TRUE(kvtest::read_file(prepared.parents[i]) == parents_before[i]) << prepared.parents[i] << " was modified";
}

// Parameters 0 to 8 index write_cases; the name generator turns each case name into the instance
// suffix, with dashes replaced because gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, Qcow2RandomWrites, ::testing::Range<std::size_t>(0, 9),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = write_cases()[info.param].name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Qcow2Write, FirstWriteAppendsTheL2TableThenTheDataClusterAndLaterWritesGoInPlace) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "empty.qcow2";
  // A fresh 64 MiB image has no L2 tables, so the first write must allocate one.
  kvtest::run_ok("qemu-img create -q -f qcow2 " + q(path) + " 64M");
  const std::uint64_t before = fs::file_size(path);
  auto opened = open_file(path);
  ASSERT_TRUE(opened.has_value());
  Qcow2& image = *opened;
  const std::uint64_t cluster = image.header.cluster_size();

  const std::uint8_t one = 0xA5;
  // Offset 70000 lies in guest cluster 1 at the default 64 KiB cluster size, which L1 entry 0
  // covers.
  ASSERT_TRUE(qcow2_write(image, 70000, std::span(&one, 1)).has_value());
  // The file ends just past the L1 table; allocations start at the next cluster boundary.
  const std::uint64_t l2 = (before + cluster - 1) / cluster * cluster;
  // With a 200,000-byte file and 64 KiB clusters, l2 = 262,144 and data = 327,680, and the file
  // then ends at 393,216.
  const std::uint64_t data = l2 + cluster;
  // Exactly two clusters were appended: the L2 table first, then the data cluster.
  EXPECT_EQ(image.device->len(), l2 + 2 * cluster);
  // The L1 entry carries COPIED, so the new table belongs to this image alone.
  EXPECT_EQ(image.l1[0], l2 | QCOW2_COPIED);
  EXPECT_EQ(*qcow2_lookup(image, 70000), data | QCOW2_COPIED);
  // Each new cluster is referenced exactly once.
  EXPECT_EQ(*qcow2_refcount(image, l2 / cluster), 1);
  EXPECT_EQ(*qcow2_refcount(image, data / cluster), 1);
  {
    // The L1 entry reached the file as well as the kept table.
    std::vector<std::uint8_t> entry(8);
    // Read straight from the device at the L1 table's offset, not from the copy kept in memory.
    ASSERT_TRUE(image.device->read_at(image.header.l1_table_offset, entry).has_value());
    EXPECT_EQ(be64(entry, 0), l2 | QCOW2_COPIED);
  }

  // The cluster now belongs to this image alone: nothing is allocated for a second write.
  const std::vector<std::uint8_t> more(3000, 0x3C);
  // Bytes 65,636 to 68,635 fall in the same data cluster, so the file does not grow.
  ASSERT_TRUE(qcow2_write(image, 65536 + 100, more).has_value());
  EXPECT_EQ(image.device->len(), l2 + 2 * cluster);
  std::vector<std::uint8_t> back(5000);
  ASSERT_TRUE(qcow2_read_at(image, 65536, back).has_value());
  // back covers guest bytes 65,536 to 70,535: index 0 was never written and reads as zero, indices
  // 100 to 3,099 hold the second write, and index 4,464 holds the first.
  EXPECT_EQ(back[0], 0);
  EXPECT_TRUE(std::all_of(back.begin() + 100, back.begin() + 3100, [](std::uint8_t b) { return b == 0x3C; }));
  EXPECT_EQ(back[70000 - 65536], 0xA5);
}

TEST(Qcow2Write, ANewRefcountBlockIsAppendedAfterTheClusterItCountsAndCountsItself) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "tiny.qcow2";
  // 512-byte clusters: one refcount block covers 256 clusters, 128 KiB of file.
  kvtest::run_ok("qemu-img create -q -f qcow2 -o cluster_size=512 " + q(path) + " 1M");
  {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.has_value());
    Qcow2& image = *opened;
    const std::uint64_t cluster = image.header.cluster_size();
    // With 16-bit refcounts a block of one cluster holds cluster / 2 entries, 256 for 512-byte
    // clusters.
    const std::uint64_t per_block = cluster / 2;
    // Reads refcount table entry t straight from the file; zero means no block exists yet for
    // clusters t * per_block up to t * per_block + per_block - 1.
    auto table_entry = [&](std::uint64_t t) {
      std::vector<std::uint8_t> entry(8);
      EXPECT_TRUE(image.device->read_at(image.header.refcount_table_offset + t * 8, entry).has_value());
      return be64(entry, 0);
    };
    std::vector<bool> had_block;
    // Records which of the first 64 table entries, covering 64 * 256 * 512 bytes = 8 MiB of file,
    // already had a block.
    for (std::uint64_t t = 0; t < 64; ++t) had_block.push_back(table_entry(t) != 0);
    int new_blocks = 0;
    // The 1 MiB disk holds 2,048 guest clusters; the loop stops once two new blocks have appeared
    // or every cluster has been written.
    for (std::uint64_t i = 0; i < 2048 && new_blocks < 2; ++i) {
      const std::uint8_t b = static_cast<std::uint8_t>(i);
      // 7919 is odd and 2048 a power of two, so i * 7919 % 2048 visits every guest cluster once in
      // a scattered order; each one-byte write allocates a data cluster and at times an L2 table.
      ASSERT_TRUE(qcow2_write(image, (i * 7919 % 2048) * cluster, std::span(&b, 1)).has_value());
      for (std::uint64_t t = 0; t < had_block.size(); ++t) {
        // Only entries that became non-zero after this write are examined.
        if (had_block[t] || table_entry(t) == 0) continue;
        had_block[t] = true;
        ++new_blocks;
        // The cluster whose count needed the block lies right before it, in the block's range.
        const std::uint64_t block = table_entry(t) / cluster;
        // For example, with per_block 256 and t = 1, a block at cluster 257 counts cluster 256,
        // which lies in entry 1's range of 256 to 511.
        EXPECT_EQ((block - 1) / per_block, t);
        // The cluster just before the block and the block itself both carry a count of 1, so the
        // block counts itself.
        EXPECT_EQ(*qcow2_refcount(image, block - 1), 1);
        EXPECT_EQ(*qcow2_refcount(image, block), 1);
      }
    }
    EXPECT_EQ(new_blocks, 2);
  }
  // qemu-img check must find neither corruption nor leak in the grown refcount structure.
  const CheckReport check = qemu_check(path);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.leaks, 0) << check.text;
}

TEST(Qcow2Write, AZeroFlaggedClusterWithAHostClusterTakesANewOneAndLeaksTheOld) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "z.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 " + q(path) + " 1M");
  // The pattern write allocates cluster 0; the zero write without -u flags it zero but keeps its
  // host cluster.
  qemu_io(path, {"write -P 1 0 64k", "write -z 0 64k"});
  {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.has_value());
    Qcow2& image = *opened;
    const std::uint64_t entry = *qcow2_lookup(image, 0);
    ASSERT_EQ(entry & QCOW2_ZERO, 1u);
    // The host offset of the zero-flagged entry is kept for comparison after the write.
    const std::uint64_t old_host = entry & QCOW2_OFFSET_MASK;
    ASSERT_NE(old_host, 0u);
    const std::vector<std::uint8_t> data(10, 0x77);
    // A 10-byte write at offset 5 into the zero-flagged cluster.
    ASSERT_TRUE(qcow2_write(image, 5, data).has_value());
    const std::uint64_t now = *qcow2_lookup(image, 0);
    // The write took a different host cluster and cleared the zero flag.
    EXPECT_NE(now & QCOW2_OFFSET_MASK, old_host);
    EXPECT_EQ(now & QCOW2_ZERO, 0u);
    // The old host cluster keeps its count of 1 though nothing maps it any more, which qemu-img
    // check reports as the one leak below.
    EXPECT_EQ(*qcow2_refcount(image, old_host / image.header.cluster_size()), 1);
    std::vector<std::uint8_t> back(64 * 1024);
    ASSERT_TRUE(qcow2_read_at(image, 0, back).has_value());
    std::vector<std::uint8_t> expected(64 * 1024, 0);
    std::fill(expected.begin() + 5, expected.begin() + 15, 0x77);
    // Everything except bytes 5 to 14 reads as zero: the old pattern of 1s does not come back.
    EXPECT_TRUE(back == expected);
  }
  const CheckReport check = qemu_check(path);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.leaks, 1) << check.text;
}

TEST(Qcow2Write, RefusalsLeaveTheFileAsItWas) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const std::string d = q(dir.path());
  // snap.qcow2 gets one data cluster and then an internal snapshot named first.
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 snap.qcow2 1M && qemu-io -c 'write -P 9 0 64k' snap.qcow2 >/dev/null"
                 " && qemu-img snapshot -c first snap.qcow2");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 -o refcount_bits=32 wide.qcow2 1M");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 -o refcount_bits=8 narrow.qcow2 1M");
  kvtest::run_ok("cd " + d + " && qemu-img create -q -f qcow2 plain.qcow2 1M");
  // Each case gives an image, the offset and length of one write, and the error that write must
  // produce.
  const std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t, Error>> cases = {
      // Even a cluster that carries COPIED is refused while snapshots exist.
      {"snap.qcow2", 0, 1, qcow2_error(ErrorCategory::Unsupported, "image carries internal snapshots; writing is not supported")},
      {"wide.qcow2", 0, 1,
       qcow2_error(ErrorCategory::Unsupported,
                   "refcount width 2^5 is beyond this release's write support (only 16-bit refcounts are claimed)")},
      {"narrow.qcow2", 0, 1,
       qcow2_error(ErrorCategory::Unsupported,
                   "refcount width 2^3 is beyond this release's write support (only 16-bit refcounts are claimed)")},
      {"plain.qcow2", 1024 * 1024 - 1, 2, qcow2_error(ErrorCategory::InvalidImage, "write past the end of the virtual disk")},
  };
  for (const auto& [name, offset, length, expected] : cases) {
    SCOPED_TRACE(name);
    // The file's bytes before any attempt, compared after the image is released.
    const std::vector<std::uint8_t> before = kvtest::read_file(dir / name);
    {
      auto opened = open_file(dir / name);
      ASSERT_TRUE(opened.has_value());
      // The image still reads normally.
      std::vector<std::uint8_t> sector(512);
      EXPECT_TRUE(qcow2_read_at(*opened, 0, sector).has_value());
      const std::vector<std::uint8_t> data(length, 0xEE);
      // The same write is tried twice and refused the same way both times, so a refusal does not
      // alter what the next attempt sees.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto written = qcow2_write(*opened, offset, data);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), expected) << display_error(written.error());
      }
      // writable_checked is still false after every refusal.
      EXPECT_FALSE(opened->writable_checked);
    }
    EXPECT_TRUE(kvtest::read_file(dir / name) == before);
  }
  // A write that ends exactly at the virtual size is taken.
  auto opened = open_file(dir / "plain.qcow2");
  ASSERT_TRUE(opened.has_value());
  const std::vector<std::uint8_t> tail(2, 0xEE);
  // 1,048,574 + 2 = 1,048,576, the virtual size, so this write ends exactly at the end, is taken,
  // and sets writable_checked.
  EXPECT_TRUE(qcow2_write(*opened, 1024 * 1024 - 2, tail).has_value());
  EXPECT_TRUE(opened->writable_checked);
}

TEST(Qcow2Write, AFailureInTheSecondClusterLeavesTheFirstWritten) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "shared.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 " + q(path) + " 1M");
  // Guest clusters 0 and 1, 64 KiB each, are allocated and filled with 1s.
  qemu_io(path, {"write -P 1 0 128k"});
  std::uint64_t entry_at = 0;
  std::uint64_t entry = 0;
  {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.has_value());
    entry = *qcow2_lookup(*opened, 65536);
    // The L2 entry for guest cluster 1 sits 8 bytes into the L2 table that L1 entry 0 points at.
    entry_at = (opened->l1[0] & QCOW2_OFFSET_MASK) + 8;
  }
  ASSERT_TRUE(entry & QCOW2_COPIED);
  std::vector<std::uint8_t> cleared(8);
  // Clearing COPIED on cluster 1's entry in the file makes that cluster appear shared, while
  // cluster 0 keeps the flag.
  put_be64(cleared, 0, entry & ~QCOW2_COPIED);
  patch_file(path, entry_at, cleared);

  auto opened = open_file(path);
  ASSERT_TRUE(opened.has_value());
  const std::vector<std::uint8_t> data(200, 0x42);
  // The first 100 bytes of the write fall in cluster 0, the last 100 in cluster 1.
  auto written = qcow2_write(*opened, 65536 - 100, data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), qcow2_error(ErrorCategory::Unsupported,
                                         "cluster lacks the copied flag (shared with a snapshot?); refusing to write"));
  std::vector<std::uint8_t> back(200);
  ASSERT_TRUE(qcow2_read_at(*opened, 65536 - 100, back).has_value());
  // Cluster 0's part was written before the refusal and stays; cluster 1 still holds its 1s.
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 100, [](std::uint8_t b) { return b == 0x42; }));
  EXPECT_TRUE(std::all_of(back.begin() + 100, back.end(), [](std::uint8_t b) { return b == 1; }));
}

TEST(Qcow2Write, UnknownAutoclearBitsAreClearedBeforeWriting) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "bitmap.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 " + q(path) + " 1M");
  // A dirty bitmap sets autoclear bit 0; bit 40 means nothing yet to anyone.
  kvtest::run_ok("qemu-img bitmap --add " + q(path) + " dirty0");
  std::vector<std::uint8_t> header = kvtest::read_file(path);
  // Offset 88 of the version 3 header holds the 64-bit autoclear feature mask, and the bitmap has
  // set bit 0.
  ASSERT_EQ(be64(header, 88) & 1, 1u);
  std::vector<std::uint8_t> autoclear(8);
  // Bit 40 is added beside bit 0 directly in the file.
  put_be64(autoclear, 0, be64(header, 88) | (1ULL << 40));
  patch_file(path, 88, autoclear);
  {
    // A reference to the FileHost is kept before ownership moves into the chain, so the test can
    // still install and drop captures.
    auto host = std::make_unique<FileHost>(path);
    FileHost& file = *host;
    auto opened = open_qcow2_chain(std::move(host), path.string());
    ASSERT_TRUE(opened.has_value());
    std::vector<std::uint8_t> probe(8);
    ASSERT_TRUE(qcow2_read_at(*opened, 0, probe).has_value());
    // Opening the image and reading from it leave the autoclear field as patched.
    EXPECT_EQ(be64(kvtest::read_file(path), 88), 1ULL | (1ULL << 40));  // reading changes nothing
    const std::vector<std::uint8_t> data(100, 0x55);
    // A first commit that is dropped takes its cleared field with it ...
    const std::vector<std::uint64_t> snapshot = opened->l1;
    file.install_capture();
    // This write lands only in the capture, together with the cleared autoclear field.
    ASSERT_TRUE(qcow2_write(*opened, 4096, data).has_value());
    file.drop_capture();
    // Restoring L1 makes the in-memory table match the file again after the capture has been
    // discarded.
    opened->l1 = snapshot;
    // writable_checked survives the drop though the file still has both bits set; the next write
    // must clear them regardless, which the check after the block confirms.
    EXPECT_TRUE(opened->writable_checked);
    EXPECT_EQ(be64(kvtest::read_file(path), 88), 1ULL | (1ULL << 40));
    // ... so the next one clears it again.
    ASSERT_TRUE(qcow2_write(*opened, 4096, data).has_value());
  }
  // Both bits are now clear: the unknown bit 40 and the bitmap's bit 0.
  EXPECT_EQ(be64(kvtest::read_file(path), 88), 0u);
  // The bitmap is stale now, and its clusters are referenced by nothing qemu still reads.
  const CheckReport check = qemu_check(path);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.check_errors, 0) << check.text;
}

// The commit's use of the write path: the L1 snapshot is taken, the dirty extents are written
// through the image while the container gathers every write in a capture, and the capture is
// either applied to the file or dropped with the snapshot put back.
TEST(Qcow2Write, ADroppedCaptureWithItsL1SnapshotRestoredLeavesTheImageAsItWas) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  const fs::path path = dir / "commit.qcow2";
  kvtest::run_ok("qemu-img create -q -f qcow2 -o cluster_size=4096 " + q(path) + " 8M");
  qemu_io(path, {"write -P 0x10 0 64k"});
  const std::vector<std::uint8_t> file_before = kvtest::read_file(path);
  std::vector<std::uint8_t> model = qemu_raw(dir, path);

  auto host = std::make_unique<FileHost>(path);
  FileHost& file = *host;
  auto chain = open_qcow2_chain(std::move(host), path.string());
  ASSERT_TRUE(chain.has_value());
  // The FileHost's ownership moves into the chain and then into Qcow2Image; file stays a reference
  // for capture control, and disk is the DiskImage view that the commit uses.
  auto image = std::make_unique<Qcow2Image>(std::move(*chain));
  DiskImage& disk = *image;
  const std::vector<std::uint8_t> a(40000, 0xAA);

  // A commit whose writes fail partway, after L2 tables were made for new L1 entries.
  std::unique_ptr<MetadataSnapshot> snapshot = disk.metadata_snapshot();
  // The snapshot must be of the qcow2 L1 kind, holding a copy of the L1 table as it is now.
  ASSERT_NE(dynamic_cast<Qcow2L1Snapshot*>(snapshot.get()), nullptr);
  const std::vector<std::uint64_t> l1_before = dynamic_cast<Qcow2L1Snapshot&>(*snapshot).l1;
  file.install_capture();
  // At most 40 device writes succeed; the 41st and every one after it fail.
  file.fail_writes_after(40);
  // The 40,000-byte write starts 3,000 bytes below 6 MiB, the boundary between L1 entries 2 and 3
  // with 4 KiB clusters (512 entries * 4 KiB = 2 MiB per L2 table), so it needs L2 tables for two
  // new L1 entries.
  EXPECT_FALSE(disk.write_at(6 * 1024 * 1024 - 3000, a).has_value());
  // Injected failures are switched off before anything else touches the device.
  file.fail_writes_after(std::nullopt);
  // The failed write has already changed the in-memory L1 table.
  EXPECT_NE(image->qcow2().l1, l1_before);
  // Dropping the capture discards everything written, so the file is left untouched.
  file.drop_capture();
  // Restoring the snapshot puts the L1 table back, so memory matches the file again.
  disk.restore_metadata(std::move(snapshot));
  EXPECT_EQ(image->qcow2().l1, l1_before);
  EXPECT_TRUE(kvtest::read_file(path) == file_before);
  std::vector<std::uint8_t> back(model.size());
  ASSERT_TRUE(disk.read_at(0, back).has_value());
  // The disk reads as qemu's view from before, with no trace of the failed write.
  EXPECT_TRUE(back == model);

  // The retried commit, applied to the file.
  file.install_capture();
  // The retry repeats the write across 6 MiB, then adds a 5,000-byte write at offset 100 into the
  // first 64 KiB that is already allocated.
  ASSERT_TRUE(disk.write_at(6 * 1024 * 1024 - 3000, a).has_value());
  ASSERT_TRUE(disk.write_at(100, std::span(a).first(5000)).has_value());
  EXPECT_TRUE(kvtest::read_file(path) == file_before);  // nothing reaches the file before the apply
  // apply_capture writes the whole captured copy of the file in one write at offset 0.
  file.apply_capture();
  ASSERT_TRUE(disk.flush().has_value());
  std::copy(a.begin(), a.end(), model.begin() + 6 * 1024 * 1024 - 3000);
  std::copy(a.begin(), a.begin() + 5000, model.begin() + 100);
  ASSERT_TRUE(disk.read_at(0, back).has_value());
  EXPECT_TRUE(back == model);
  // Releasing the image closes the file before qemu-img reads it.
  image.reset();

  const CheckReport check = qemu_check(path);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.leaks, 0) << check.text;
  kvtest::write_file(dir / "model.raw", model);
  EXPECT_EQ(kvtest::run("qemu-img compare -q -f qcow2 -F raw " + q(path) + " " + q(dir / "model.raw")).status, 0);
}

}  // namespace

namespace {

using namespace kolvatine;
using namespace qcow2test;
namespace fs = std::filesystem;

// A compressed cluster's data may run on into the next host cluster; each host cluster it
// touches holds a reference for it. Rewriting every compressed cluster drops them all, so
// nothing may be left counted and nothing counted too low.
TEST(Qcow2Write, RewritingEveryCompressedClusterDropsEveryReferenceItHeld) {
  QCOW2_REQUIRE_QEMU();
  kvtest::TempDir dir;
  // Six bits of noise a byte: every cluster compresses to about three quarters of its size, so
  // the streams, packed one after another, keep running over host cluster boundaries.
  std::vector<std::uint8_t> seed = kvtest::random_bytes(1024 * 1024, 77);
  // Masking keeps six random bits in each byte.
  for (std::uint8_t& b : seed) b &= 0x3F;
  kvtest::write_file(dir / "seed.raw", seed);
  const fs::path path = dir / "c.qcow2";
  // -c with 4 KiB clusters packs the compressed streams one after another in the file.
  kvtest::run_ok("qemu-img convert -c -f raw -O qcow2 -o cluster_size=4096 " + q(dir / "seed.raw") + " " + q(path));
  std::vector<std::uint8_t> model(1024 * 1024);
  {
    auto opened = open_file(path);
    ASSERT_TRUE(opened.has_value());
    int spanning = 0;
    for (std::uint64_t g = 0; g < model.size(); g += 4096) {
      const std::uint64_t entry = *qcow2_lookup(*opened, g);
      if (!(entry & QCOW2_COMPRESSED)) continue;
      // With 4 KiB clusters cluster_bits is 12, so the host offset is the low 70 - 12 = 58 bits
      // and the four bits above give the number of extra 512-byte sectors.
      const std::uint64_t host = entry & ((1ULL << 58) - 1);
      const std::uint64_t sectors = ((entry >> 58) & 15) + 1;
      // For example, host 4,000 with 3 sectors: the stream's sectors run from 3,584 to 5,119, from
      // host cluster 0 into host cluster 1, so it counts as spanning.
      if (host / 4096 != ((host & ~511ULL) + sectors * 512 - 1) / 4096) ++spanning;
    }
    // Without a spanning stream the case this test exists for would not arise, so it stops here.
    ASSERT_GT(spanning, 0) << "the fixture has no compressed cluster that runs into a second host cluster";
    // Each 64 KiB write covers sixteen 4 KiB clusters, and together the writes cover the whole 1
    // MiB, so every compressed cluster is replaced.
    for (std::uint64_t g = 0; g < model.size(); g += 65536) {
      const std::vector<std::uint8_t> data = kvtest::random_bytes(65536, g + 1);
      ASSERT_TRUE(qcow2_write(*opened, g, data).has_value());
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(g));
    }
  }
  // Any reference left on a host cluster that only compressed data used shows up as a leak, and
  // any count dropped too far shows up as a corruption.
  const CheckReport check = qemu_check(path);
  EXPECT_EQ(check.corruptions, 0) << check.text;
  EXPECT_EQ(check.leaks, 0) << check.text;
  kvtest::write_file(dir / "model.raw", model);
  EXPECT_EQ(kvtest::run("qemu-img compare -q -f qcow2 -F raw " + q(path) + " " + q(dir / "model.raw")).status, 0);
}

}  // namespace
