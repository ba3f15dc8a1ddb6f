// VDI images made by qemu-img read byte-equal to their source; writes through the image pass
// qemu-img's own check and compare equal to a raw model carrying the same writes.
#include <gtest/gtest.h>

#include <random>

#include "common/format_text.hpp"
#include "io/probe_source.hpp"
#include "image/vdi.hpp"
#include "image/vdi_adapter.hpp"
#include "support.hpp"
#include "vdi_test_image.hpp"

namespace {

using namespace kolvatine;
using kvtest::FileHost;
using kvtest::TempDir;

constexpr std::uint64_t kMiB = 1048576;
// Six blocks and a part of a seventh, so the disk ends inside a block.
constexpr std::uint64_t kDiskBytes = 6 * kMiB + 71680;

// Random data in some blocks, zeros in others, and a block that is half of each.
std::vector<std::uint8_t> source_disk() {
  std::vector<std::uint8_t> disk(kDiskBytes, 0);
  for (std::uint64_t block : {0, 2, 3, 6}) {
    const std::uint64_t start = block * kMiB;
    const std::uint64_t n = std::min(kMiB, kDiskBytes - start);
    const std::vector<std::uint8_t> bytes = kvtest::random_bytes(n, 50 + block);
    std::copy(bytes.begin(), bytes.end(), disk.begin() + start);
  }
  std::fill_n(disk.begin() + 3 * kMiB + kMiB / 2, kMiB / 2, 0);
  return disk;
}

// The first bytes of a file, without reading all of it.
std::vector<std::uint8_t> file_head(const std::filesystem::path& path, std::size_t n = 512) {
  std::vector<std::uint8_t> head(n);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  head.resize(std::fread(head.data(), 1, n, f));
  std::fclose(f);
  return head;
}

std::unique_ptr<DiskImage> open_vdi(const std::filesystem::path& path) {
  auto host = std::make_unique<FileHost>(path);
  EXPECT_TRUE(host->ok());
  Result<std::unique_ptr<DiskImage>> image = vdi_adapter().open(std::move(host), path.string());
  EXPECT_TRUE(image) << display_error(image.error());
  return image ? std::move(*image) : nullptr;
}

// Reads the whole disk in pieces that do not line up with its blocks.
std::vector<std::uint8_t> read_whole(Device& device) {
  std::vector<std::uint8_t> out(device.len());
  const std::uint64_t piece = 300000;
  for (std::uint64_t at = 0; at < out.size(); at += piece) {
    const std::uint64_t n = std::min<std::uint64_t>(piece, out.size() - at);
    Result<void> read = device.read_at(at, std::span<std::uint8_t>(out.data() + at, n));
    EXPECT_TRUE(read) << display_error(read.error());
  }
  return out;
}

class VdiQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kvtest::have_tool("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    source = source_disk();
    kvtest::write_file(dir / "source.raw", source);
    kvtest::run_ok("qemu-img convert -f raw -O vdi " + q("source.raw") + " " + q("dynamic.vdi"));
    kvtest::run_ok("qemu-img convert -f raw -O vdi -o static=on " + q("source.raw") + " " + q("fixed.vdi"));
  }
  std::string q(const std::string& name) const { return kvtest::shell_quote((dir / name).string()); }

  TempDir dir;
  std::vector<std::uint8_t> source;
};

TEST_F(VdiQemu, DynamicAndFixedImagesReadByteEqualToTheirSource) {
  for (const char* name : {"dynamic.vdi", "fixed.vdi"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<DiskImage> image = open_vdi(dir / name);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), kDiskBytes);
    EXPECT_EQ(read_whole(*image), source);
  }
  // The dynamic image really leaves blocks unallocated: its file is smaller than the disk.
  const std::vector<std::uint8_t> dynamic = file_head(dir / "dynamic.vdi");
  EXPECT_EQ(kvtest::get32(dynamic, 76), 1u);
  EXPECT_LT(kvtest::get32(dynamic, VDI_BLOCKS_ALLOCATED_OFFSET), kvtest::get32(dynamic, 384));
  EXPECT_EQ(kvtest::get32(file_head(dir / "fixed.vdi"), 76), 2u);
}

TEST_F(VdiQemu, VersionOneZeroReadsTheSame) {
  for (const char* name : {"dynamic.vdi", "fixed.vdi"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(dir / name, dir / "v10.vdi", std::filesystem::copy_options::overwrite_existing);
    {
      FileHost patch(dir / "v10.vdi");
      std::vector<std::uint8_t> version(4);
      ASSERT_TRUE(patch.read_at(68, version));
      ASSERT_EQ(kvtest::get32(version, 0), 0x00010001u);
      kvtest::put32(version, 0, 0x00010000u);
      ASSERT_TRUE(patch.write_at(68, version));
    }
    std::unique_ptr<DiskImage> image = open_vdi(dir / "v10.vdi");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->container_version(), ContainerVersion(VdiContainerVersion{1, 0}));
    EXPECT_EQ(read_whole(*image), source);
  }
}

// Seeded writes of every shape: inside one block, across blocks, into unallocated blocks, and
// ending at the disk's last byte.
void random_writes(Device& device, std::vector<std::uint8_t>& model, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 60; ++i) {
    std::uint64_t length = 1 + rng() % (i % 10 == 0 ? 3 * kMiB : 70000);
    std::uint64_t offset = rng() % model.size();
    if (i == 59) offset = model.size() - std::min<std::uint64_t>(length, model.size());
    length = std::min<std::uint64_t>(length, model.size() - offset);
    const std::vector<std::uint8_t> data = kvtest::random_bytes(length, seed * 1000 + i);
    Result<void> written = device.write_at(offset, data);
    ASSERT_TRUE(written) << display_error(written.error());
    std::copy(data.begin(), data.end(), model.begin() + offset);
  }
}

TEST_F(VdiQemu, WritesPassQemuCheckAndCompareEqualToARawModel) {
  for (const char* name : {"dynamic.vdi", "fixed.vdi"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> model = source;
    {
      std::unique_ptr<DiskImage> image = open_vdi(dir / name);
      ASSERT_TRUE(image);
      random_writes(*image, model, name[0]);
      ASSERT_TRUE(image->flush());
      EXPECT_EQ(read_whole(*image), model);
    }  // the image and its file are closed here, before qemu-img looks at them
    kvtest::write_file(dir / "model.raw", model);
    const std::string check = kvtest::run_ok("qemu-img check --output=json " + q(name));
    EXPECT_NE(check.find("\"check-errors\": 0"), std::string::npos) << check;
    EXPECT_EQ(check.find("corruptions"), std::string::npos) << check;
    EXPECT_EQ(check.find("leaks"), std::string::npos) << check;
    kvtest::CommandResult compare = kvtest::run("qemu-img compare -f vdi -F raw " + q(name) + " " + q("model.raw"));
    EXPECT_EQ(compare.status, 0) << compare.out;
  }
  // The dynamic image grew by whole blocks and its count matches its map.
  const std::vector<std::uint8_t> bytes = file_head(dir / "dynamic.vdi", 2048);
  const std::uint32_t allocated = kvtest::get32(bytes, VDI_BLOCKS_ALLOCATED_OFFSET);
  std::uint32_t mapped = 0;
  for (std::uint32_t b = 0; b < kvtest::get32(bytes, 384); ++b)
    if (kvtest::get32(bytes, kvtest::get32(bytes, 340) + 4 * b) < VDI_BLOCK_ZERO) ++mapped;
  EXPECT_EQ(allocated, mapped);
  EXPECT_EQ(std::filesystem::file_size(dir / "dynamic.vdi"), kvtest::get32(bytes, 344) + allocated * kMiB);
}

// A probe source over a file, read where it is asked.
class FileSource final : public ProbeSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : host_(path) {}
  std::uint64_t len() const override { return host_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return host_.read_at(offset, buffer); }
  Result<std::vector<std::uint8_t>> read_prefix(std::uint64_t n) override {
    std::vector<std::uint8_t> head(std::min(n, len()));
    KV_CHECK(read_at(0, head));
    return head;
  }

 private:
  FileHost host_;
};

TEST_F(VdiQemu, IdentificationWalksTheVirtualDisksPartitions) {
  if (!kvtest::have_tool("sfdisk") || !kvtest::have_tool("mkfs.fat")) GTEST_SKIP() << "sfdisk or mkfs.fat missing";
  const std::string disk = q("parts.raw");
  kvtest::run_ok("truncate -s 32M " + disk);
  kvtest::run_ok("printf 'label: dos\\n2048,16M,6\\n,,5\\n,8M,1\\n' | sfdisk -q " + disk);
  const std::string table = kvtest::run_ok("sfdisk -d " + disk);
  // The primary at sector 2048 and the logical sfdisk placed inside the extended partition.
  std::uint64_t logical_start = 0, logical_sectors = 0;
  {
    const std::size_t row = table.find("parts.raw5");
    ASSERT_NE(row, std::string::npos) << table;
    ASSERT_EQ(std::sscanf(table.c_str() + row, "%*s : start= %lu, size= %lu", &logical_start, &logical_sectors), 2);
  }
  kvtest::run_ok("mkfs.fat -F 16 -n PRIMARY --offset=2048 " + disk + " 16384 >/dev/null 2>&1");
  kvtest::run_ok(format_text("mkfs.fat -F 12 --offset={} {} {} >/dev/null 2>&1", logical_start, disk, logical_sectors / 2));
  kvtest::run_ok("qemu-img convert -f raw -O vdi " + disk + " " + q("parts.vdi"));

  FileSource parts(dir / "parts.vdi");
  std::vector<std::string> lines;
  Result<std::vector<FilesystemFinding>> found = vdi_adapter().identify(parts, lines);
  ASSERT_TRUE(found) << display_error(found.error());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VDI version 1.1, dynamically allocated image, virtual size 33554432 bytes in 1048576-byte blocks",
                       "found 3 partition(s) in the virtual disk"}));
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "fat16");
  EXPECT_EQ((*found)[0].name, "FAT16 volume 'PRIMARY'");
  EXPECT_EQ((*found)[0].evidence, std::vector<std::string>{"FAT16 volume 'PRIMARY' in partition 1"});
  EXPECT_EQ((*found)[0].offset, 2048u * 512);
  EXPECT_EQ((*found)[0].length, 16u * kMiB);
  EXPECT_EQ((*found)[1].id, "fat12");
  EXPECT_EQ((*found)[1].name, "FAT12 volume");
  EXPECT_EQ((*found)[1].evidence, std::vector<std::string>{"FAT12 volume in partition 3"});
  EXPECT_EQ((*found)[1].offset, logical_start * 512);

  FileSource noisy(dir / "dynamic.vdi");
  kvtest::run_ok("truncate -s 6M " + q("zeros.raw"));
  kvtest::run_ok("qemu-img convert -f raw -O vdi " + q("zeros.raw") + " " + q("zeros.vdi"));
  FileSource empty(dir / "zeros.vdi");
  lines.clear();
  found = vdi_adapter().identify(empty, lines);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(lines.back(), "virtual disk is blank (sector 0 all zero)");

  // Random bytes in sector 0 carry no boot signature: the MBR reading's note is the answer.
  lines.clear();
  found = vdi_adapter().identify(noisy, lines);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().name, "mbr");
}

}  // namespace
