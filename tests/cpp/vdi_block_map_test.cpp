// Block-mapped reads and writes of VDI images built byte by byte: what each kind of block map
// entry reads as, the order an allocation writes in, and the refusals of the write path.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/format_text.hpp"
#include "image/vdi.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::MemoryHost;
using kvtest::VdiSpec;

constexpr std::uint32_t FREE = VDI_BLOCK_FREE;
constexpr std::uint32_t ZERO = VDI_BLOCK_ZERO;

// A record over an in-memory container; the host stays reachable for inspection.
struct Opened {
  Vdi vdi;
  MemoryHost* host = nullptr;
};

Opened open_memory(const VdiSpec& spec) {
  auto host = std::make_unique<MemoryHost>(kvtest::build_vdi(spec));
  MemoryHost* raw = host.get();
  Result<VdiHeader> header = parse_vdi_header(*host);
  EXPECT_TRUE(header) << display_error(header.error());
  return Opened{Vdi{std::move(host), *header, nullptr}, raw};
}

std::vector<std::uint8_t> read_all(Vdi& vdi) {
  std::vector<std::uint8_t> out(vdi.header.disk_size);
  EXPECT_TRUE(vdi_read(vdi, 0, out));
  return out;
}

std::vector<std::uint8_t> block_of(std::uint8_t value, std::size_t size = 4096) {
  return std::vector<std::uint8_t>(size, value);
}

TEST(VdiRead, EachMapEntryReadsItsBlockZerosOrTheParent) {
  VdiSpec parent_spec;
  parent_spec.blocks = 4;
  parent_spec.disk_size = 4096 + 100;  // the parent ends 100 bytes into its second block
  parent_spec.map = {0, 1, FREE, FREE};
  parent_spec.data = {block_of(0x11), block_of(0x22)};
  Opened parent = open_memory(parent_spec);

  VdiSpec spec;
  spec.image_type = 4;
  spec.parent = parent_spec.own;
  spec.own = kvtest::identity(2);
  spec.blocks = 4;
  spec.map = {ZERO, FREE, 0, FREE};
  spec.data = {block_of(0x33)};
  Opened child = open_memory(spec);
  child.vdi.parent = std::make_unique<Vdi>(std::move(parent.vdi));

  const std::vector<std::uint8_t> all = read_all(child.vdi);
  std::vector<std::uint8_t> expected(4 * 4096, 0);
  // Block 0 is a zero block: it never consults the parent's 0x11.
  std::fill_n(expected.begin() + 4096, 100, 0x22);  // free: the parent's bytes up to its end, zeros after
  std::fill_n(expected.begin() + 2 * 4096, 4096, 0x33);
  EXPECT_EQ(all, expected);

  // A read crossing block boundaries takes each piece from its own block.
  std::vector<std::uint8_t> across(200);
  ASSERT_TRUE(vdi_read(child.vdi, 3 * 4096 - 100, across));
  EXPECT_EQ(across, std::vector<std::uint8_t>(expected.begin() + 3 * 4096 - 100, expected.begin() + 3 * 4096 + 100));

  // Without a parent a free block is zeros.
  Opened plain = open_memory(spec);
  std::vector<std::uint8_t> expected_plain(4 * 4096, 0);
  std::fill_n(expected_plain.begin() + 2 * 4096, 4096, 0x33);
  EXPECT_EQ(read_all(plain.vdi), expected_plain);
}

TEST(VdiRead, RefusesPastTheDiskAndEntriesPastTheDeclaredBlocks) {
  VdiSpec spec;
  spec.blocks = 3;
  spec.disk_size = 3 * 4096 - 10;
  spec.map = {0, FREE, FREE};
  Opened o = open_memory(spec);
  kvtest::put32(o.host->bytes(), 512 + 4, 9);  // block 1 names data block 9 of 3

  std::vector<std::uint8_t> buffer(11);
  Result<void> past = vdi_read(o.vdi, 3 * 4096 - 20, buffer);
  ASSERT_FALSE(past);
  EXPECT_EQ(display_error(past.error()), "invalid vdi disk image: read past the end of the virtual disk");
  EXPECT_TRUE(vdi_read(o.vdi, 3 * 4096 - 10, std::span<std::uint8_t>()));

  Result<void> beyond = vdi_read(o.vdi, 4096, buffer);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().category, ErrorCategory::InvalidImage);
  EXPECT_EQ(beyond.error().reason, "a block map entry addresses data block 9, beyond the 3 block(s) the image declares");
  Result<void> write_beyond = vdi_write(o.vdi, 4096, buffer);
  ASSERT_FALSE(write_beyond);
  EXPECT_EQ(write_beyond.error().reason, beyond.error().reason);
}

// The header counts only the data blocks the file holds, so a map entry past that count may
// name a block the file ends before, or inside. Reads take what the file holds and refuse, by
// the block and its place, what it does not.
TEST(VdiRead, ABlockTheFileDoesNotHoldIsRefusedByName) {
  VdiSpec spec;
  spec.blocks = 8;
  spec.map = {0, FREE, 1, FREE, FREE, ZERO, FREE, FREE};
  spec.data = {block_of(0x10), block_of(0x20)};
  Opened o = open_memory(spec);
  const std::uint64_t data_offset = o.vdi.header.data_offset;
  kvtest::put32(o.host->bytes(), 512 + 4 * 3, 5);  // data block 5: past the file's end
  kvtest::put32(o.host->bytes(), 512 + 4 * 4, 2);  // data block 2: the file ends 100 bytes into it
  o.host->bytes().resize(o.host->bytes().size() + 100, 0x30);
  const std::uint64_t file_len = o.host->bytes().size();
  const std::vector<std::uint8_t> before = o.host->bytes();

  const auto refused_read = [&](std::uint64_t offset, std::size_t length, std::uint32_t block, std::uint32_t entry) {
    std::vector<std::uint8_t> buffer(length);
    Result<void> read = vdi_read(o.vdi, offset, buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().category, ErrorCategory::InvalidImage);
    EXPECT_EQ(read.error().rule, nullptr);
    EXPECT_EQ(display_error(read.error()),
              format_text("invalid vdi disk image: block {} of the block map addresses data block {} at offset {}, "
                          "which the {}-byte file does not hold",
                          block, entry, data_offset + entry * 4096, file_len));
  };
  refused_read(3 * 4096, 1, 3, 5);
  refused_read(4 * 4096 + 100, 1, 4, 2);
  // A read that starts in a sound block refuses as a whole when it runs into one.
  refused_read(3 * 4096 - 10, 20, 3, 5);

  // What the file holds of the short block is read, and so is every block beside them.
  std::vector<std::uint8_t> held(100);
  ASSERT_TRUE(vdi_read(o.vdi, 4 * 4096, held));
  EXPECT_EQ(held, std::vector<std::uint8_t>(100, 0x30));
  std::vector<std::uint8_t> neighbours(3 * 4096);
  ASSERT_TRUE(vdi_read(o.vdi, 0, neighbours));
  std::vector<std::uint8_t> expected(3 * 4096, 0);
  std::fill_n(expected.begin(), 4096, 0x10);
  std::fill_n(expected.begin() + 2 * 4096, 4096, 0x20);
  EXPECT_EQ(neighbours, expected);
  std::vector<std::uint8_t> after(3 * 4096);
  ASSERT_TRUE(vdi_read(o.vdi, 5 * 4096, after));
  EXPECT_EQ(after, std::vector<std::uint8_t>(3 * 4096, 0));
  EXPECT_TRUE(o.host->writes.empty());
  EXPECT_EQ(o.host->bytes(), before);
}

TEST(VdiWrite, OneByteIntoAFreeBlockWritesFillByteFillThenMapThenCount) {
  // 256 KiB blocks, so each fill is split into pieces of at most 64 KiB.
  const std::uint32_t bs = 262144;
  VdiSpec parent_spec;
  parent_spec.block_size = bs;
  parent_spec.blocks = 2;
  parent_spec.map = {0, FREE};
  parent_spec.data = {kvtest::random_bytes(bs, 7)};
  Opened parent = open_memory(parent_spec);

  VdiSpec spec;
  spec.image_type = 4;
  spec.parent = parent_spec.own;
  spec.own = kvtest::identity(3);
  spec.block_size = bs;
  spec.blocks = 2;
  spec.map = {FREE, 0};
  spec.data = {block_of(0x44, bs)};
  Opened child = open_memory(spec);
  child.vdi.parent = std::make_unique<Vdi>(std::move(parent.vdi));
  const std::uint64_t data_offset = child.vdi.header.data_offset;
  const std::uint64_t new_block = data_offset + bs;  // E = 1: after the one block in use

  const std::uint64_t at = 150000;
  const std::uint8_t byte = 0x5A;
  ASSERT_TRUE(vdi_write(child.vdi, at, std::span<const std::uint8_t>(&byte, 1)));
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected_writes = {
      {new_block, 65536},
      {new_block + 65536, 65536},
      {new_block + 131072, 150000 - 131072},
      {new_block + at, 1},
      {new_block + at + 1, 65536},
      {new_block + at + 1 + 65536, bs - at - 1 - 65536},
      {512, 4},
      {VDI_BLOCKS_ALLOCATED_OFFSET, 4},
  };
  EXPECT_EQ(child.host->writes, expected_writes);
  EXPECT_EQ(kvtest::get32(child.host->bytes(), 512), 1u);
  EXPECT_EQ(kvtest::get32(child.host->bytes(), VDI_BLOCKS_ALLOCATED_OFFSET), 2u);

  std::vector<std::uint8_t> expected = parent_spec.data[0];
  expected[at] = byte;
  std::vector<std::uint8_t> block(bs);
  ASSERT_TRUE(vdi_read(child.vdi, 0, block));
  EXPECT_EQ(block, expected);
  EXPECT_EQ(std::vector<std::uint8_t>(child.host->bytes().begin() + new_block, child.host->bytes().end()), expected);
}

TEST(VdiWrite, AZeroBlockFillsWithZerosEvenUnderAParent) {
  VdiSpec parent_spec;
  parent_spec.blocks = 2;
  parent_spec.map = {0, 1};
  Opened parent = open_memory(parent_spec);
  VdiSpec spec;
  spec.image_type = 4;
  spec.parent = parent_spec.own;
  spec.own = kvtest::identity(4);
  spec.blocks = 2;
  spec.map = {ZERO, FREE};
  Opened child = open_memory(spec);
  child.vdi.parent = std::make_unique<Vdi>(std::move(parent.vdi));

  const std::vector<std::uint8_t> data(10, 0x77);
  ASSERT_TRUE(vdi_write(child.vdi, 100, data));
  std::vector<std::uint8_t> expected(4096, 0);
  std::fill_n(expected.begin() + 100, 10, 0x77);
  std::vector<std::uint8_t> block(4096);
  ASSERT_TRUE(vdi_read(child.vdi, 0, block));
  EXPECT_EQ(block, expected);
  EXPECT_EQ(kvtest::get32(child.host->bytes(), 512), 0u);  // the first block of the data area
}

TEST(VdiWrite, RefusalsLeaveTheContainerAsItWas) {
  struct Case {
    const char* name;
    VdiSpec spec;
    std::uint64_t offset;
    std::size_t length;
    std::string reason;
  };
  VdiSpec fixed;
  fixed.image_type = 2;
  fixed.blocks = 3;
  fixed.map = {0, FREE, 2};
  VdiSpec full;
  full.blocks = 3;
  full.map = {1, FREE, 0};
  full.allocated = 3;
  VdiSpec ahead;  // the map names data block 3 while the header counts 2 allocated
  ahead.blocks = 5;
  ahead.map = {0, FREE, 1, 3, FREE};
  ahead.allocated = 2;
  ahead.data = {block_of(1), block_of(2), block_of(3), block_of(4)};
  VdiSpec dynamic;
  dynamic.blocks = 2;
  const std::vector<Case> cases = {
      {"fixed image, unallocated block", fixed, 4096 + 5, 1,
       "a fixed image leaves block 1 unallocated; refusing to write through a block map that contradicts the image "
       "type"},
      {"every block accounted for", full, 4096, 1,
       "the image already accounts for all 3 of its blocks; refusing to allocate another"},
      {"map ahead of the count", ahead, 4 * 4096, 1,
       "block 3 of the block map addresses data block 3, but the header accounts for only 2 allocated block(s); a "
       "new block would be placed over data in use, so nothing is allocated"},
      {"past the disk", dynamic, 2 * 4096 - 1, 2, "write past the end of the virtual disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open_memory(c.spec);
    const std::vector<std::uint8_t> before = o.host->bytes();
    Result<void> written = vdi_write(o.vdi, c.offset, std::vector<std::uint8_t>(c.length, 0xEE));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().category, ErrorCategory::InvalidImage);
    EXPECT_EQ(display_error(written.error()), "invalid vdi disk image: " + c.reason);
    EXPECT_TRUE(o.host->writes.empty());
    EXPECT_EQ(o.host->bytes(), before);
  }

  // A zero-length write writes nothing, even at the disk's end.
  Opened o = open_memory(dynamic);
  EXPECT_TRUE(vdi_write(o.vdi, 2 * 4096, std::span<const std::uint8_t>()));
  EXPECT_TRUE(o.host->writes.empty());
}

// A write through a map that gives a data block to two virtual blocks, puts one over the header
// or past the file's end would land somewhere other than where it was addressed (or grow the
// file with a piece of a block the header does not count), so every write of such an image is
// refused, a write to a sound block included, before anything is written.
TEST(VdiWrite, AMapThatMisplacesADataBlockRefusesEveryWrite) {
  struct Case {
    const char* name;
    VdiSpec spec;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string reason;
  };
  VdiSpec sound;
  sound.blocks = 8;
  sound.map = {0, FREE, 1, 2, FREE, FREE, FREE, FREE};
  VdiSpec low = sound;  // the map ends at 472 + 32, so the data area may begin inside the header
  low.header_size = 400;
  low.map_offset = 472;
  low.data_offset = 504;
  const std::size_t map_at = 512;
  const std::uint64_t data_at = 1024;  // where build_vdi puts the data area of `sound`
  const std::uint64_t file_len = data_at + 3 * 4096;
  const std::vector<Case> cases = {
      {"twice", sound, [&](auto& b) { kvtest::put32(b, map_at + 4 * 6, 1); },
       "blocks 2 and 6 of the block map both address data block 1"},
      {"twice, the first pair named", sound,
       [&](auto& b) {
         kvtest::put32(b, map_at + 4 * 5, 2);
         kvtest::put32(b, map_at + 4 * 7, 2);
       },
       "blocks 3 and 5 of the block map both address data block 2"},
      {"over the header", low, [](auto&) {}, "block 0 of the block map addresses data at offset 504, over the header"},
      {"past the file", sound, [&](auto& b) { kvtest::put32(b, map_at + 4 * 6, 7); },
       format_text("block 6 of the block map addresses data block 7 at offset {}, which the {}-byte file does not hold",
                   data_at + 7 * 4096, file_len)},
      {"partly past the file", sound,
       [&](auto& b) {
         kvtest::put32(b, map_at + 4 * 6, 3);
         b.resize(b.size() + 4095);
       },
       format_text("block 6 of the block map addresses data block 3 at offset {}, which the {}-byte file does not hold",
                   data_at + 3 * 4096, file_len + 4095)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_unique<MemoryHost>(kvtest::build_vdi(c.spec));
    MemoryHost* raw = host.get();
    c.damage(raw->bytes());
    Result<VdiHeader> header = parse_vdi_header(*host);
    ASSERT_TRUE(header) << display_error(header.error());
    Vdi vdi{std::move(host), *header, nullptr};
    const std::vector<std::uint8_t> before = raw->bytes();
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4 * 4096}}) {  // in place, and allocating
      Result<void> written = vdi_write(vdi, offset, std::vector<std::uint8_t>(10, 0xEE));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().category, ErrorCategory::InvalidImage);
      EXPECT_EQ(display_error(written.error()),
                "invalid vdi disk image: " + c.reason + "; refusing to write through a corrupt block map");
    }
    EXPECT_TRUE(raw->writes.empty());
    EXPECT_EQ(raw->bytes(), before);
  }
  // The same map without the damage takes both writes.
  Opened o = open_memory(sound);
  ASSERT_TRUE(vdi_write(o.vdi, 0, std::vector<std::uint8_t>(10, 0xEE)));
  ASSERT_TRUE(vdi_write(o.vdi, 4 * 4096, std::vector<std::uint8_t>(10, 0xEE)));
}

TEST(VdiWrite, APieceBeforeAFailedAllocationStaysWritten) {
  VdiSpec spec;
  spec.blocks = 2;
  spec.map = {0, FREE};
  spec.allocated = 2;  // the count says full: block 1 cannot be allocated
  spec.data = {block_of(0x10), block_of(0x20)};
  Opened o = open_memory(spec);
  Result<void> written = vdi_write(o.vdi, 4096 - 2, std::vector<std::uint8_t>(4, 0x99));
  ASSERT_FALSE(written);
  std::vector<std::uint8_t> head(4096);
  ASSERT_TRUE(vdi_read(o.vdi, 0, head));
  EXPECT_EQ(head[4093], 0x10);
  EXPECT_EQ(head[4094], 0x99);
  EXPECT_EQ(head[4095], 0x99);
}

// Seeded random writes into a differencing image read back as the parent overlaid with them,
// and never change the parent.
TEST(VdiWrite, RandomWritesOverAParentMatchAFlatModel) {
  const std::uint32_t bs = 512;
  VdiSpec parent_spec;
  parent_spec.block_size = bs;
  parent_spec.blocks = 48;
  parent_spec.disk_size = 40 * bs + 300;  // shorter than the child
  parent_spec.map.assign(48, FREE);
  for (std::uint32_t i = 0, n = 0; i < 48; i += 3) parent_spec.map[i] = n++;
  for (int n = 0; n < 16; ++n) parent_spec.data.push_back(kvtest::random_bytes(bs, 100 + n));
  Opened parent = open_memory(parent_spec);
  const std::vector<std::uint8_t> parent_bytes = parent.host->bytes();
  std::vector<std::uint8_t> model = read_all(parent.vdi);
  model.resize(64 * bs, 0);

  VdiSpec spec;
  spec.image_type = 4;
  spec.parent = parent_spec.own;
  spec.own = kvtest::identity(5);
  spec.block_size = bs;
  spec.blocks = 64;
  spec.map.assign(64, FREE);
  spec.map[7] = ZERO;
  spec.map[9] = 0;
  spec.data = {kvtest::random_bytes(bs, 9)};
  Opened child = open_memory(spec);
  std::fill_n(model.begin() + 7 * bs, bs, 0);
  std::copy(spec.data[0].begin(), spec.data[0].end(), model.begin() + 9 * bs);
  MemoryHost* parent_host = parent.host;
  child.vdi.parent = std::make_unique<Vdi>(std::move(parent.vdi));

  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t offset = rng() % model.size();
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(1 + rng() % 1500, model.size() - offset));
    const std::vector<std::uint8_t> data = kvtest::random_bytes(length, 1000 + i);
    ASSERT_TRUE(vdi_write(child.vdi, offset, data));
    std::copy(data.begin(), data.end(), model.begin() + offset);
  }
  EXPECT_EQ(read_all(child.vdi), model);
  EXPECT_EQ(parent_host->bytes(), parent_bytes);
  // Every free block written was allocated once: the count and the map agree.
  std::uint32_t mapped = 0;
  for (std::uint32_t b = 0; b < 64; ++b)
    if (kvtest::get32(child.host->bytes(), 512 + 4 * b) < ZERO) ++mapped;
  EXPECT_EQ(kvtest::get32(child.host->bytes(), VDI_BLOCKS_ALLOCATED_OFFSET), mapped);
  EXPECT_EQ(child.host->bytes().size(), child.vdi.header.data_offset + static_cast<std::uint64_t>(mapped) * bs);
}

}  // namespace
