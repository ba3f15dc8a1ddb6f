// Files and directories written into FAT12 and FAT16 volumes made by mtools and dosfstools, then
// read back by mdir, mcopy and mtype and checked by fsck.fat; and files mtools writes afterwards
// read back by us.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "filesystem/fat.hpp"
#include "filesystem/fat_write.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::run;
using kvtest::run_ok;
using kvtest::shell_quote;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Layout {
  std::string label;
  bool in_partition = false;
};

const std::string kEnv = "MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1 ";

// The whole file, read in one request (images run to megabytes).
Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes out(fs::file_size(path));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> parts(const std::string& path) { return split_path_components(path); }

class FatWriteAgainstTools : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mformat", "mcopy", "mmd", "mdir", "mtype", "mkfs.fat", "fsck.fat", "sfdisk"})
      if (!kvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    image_ = dir_ / "disk.img";
    const std::string img = shell_quote(image_.string());
    if (GetParam().in_partition) {
      // Partition 1 holds a FAT16 volume of 1 KiB clusters; partition 2 follows it and must never
      // change.
      run_ok("truncate -s 8M " + img + " && printf 'label: dos\\nstart=2048, size=12288, type=6\\n"
             "start=14336, type=83\\n' | sfdisk -q " + img);
      run_ok("mkfs.fat -F 16 -s 2 -n PARTVOL --offset=2048 " + img + " 6144 >/dev/null 2>&1");
      run_ok("head -c 65536 /dev/urandom | dd of=" + img + " bs=512 seek=14336 conv=notrunc status=none");
      offset_ = 2048 * 512;
      spec_ = img + "@@" + std::to_string(offset_);
    } else {
      run_ok("mformat -C -i " + img + " -f 1440 -v FLOPPY ::");
      spec_ = img;
    }
    // What mtools put there before we write.
    put_tool_file("PRE/OLD.TXT", kvtest::random_bytes(3000, 11), true);
    put_tool_file("KEEP.BIN", kvtest::random_bytes(5000, 12));
    put_tool_file("SWAP.BIN", kvtest::random_bytes(9000, 13));
    expected_dirs_.insert("PRE");
    before_ = slurp(image_);
    device_ = std::make_unique<kvtest::MemoryDevice>(before_);
    reparse();
  }

  void reparse() {
    Result<FatVolume> v = parse_fat_boot_record(*device_, offset_);
    ASSERT_TRUE(v) << display_error(v.error());
    volume_ = *v;
  }

  void put_tool_file(const std::string& path, const Bytes& bytes, bool make_parent = false) {
    const fs::path local = dir_ / ("src-" + std::to_string(counter_++));
    kvtest::write_file(local, bytes);
    if (make_parent) run_ok(kEnv + "mmd -i " + spec_ + " " + shell_quote("::" + path.substr(0, path.rfind('/'))));
    run_ok(kEnv + "mcopy -i " + spec_ + " " + shell_quote(local.string()) + " " + shell_quote("::" + path));
    expected_[path] = bytes;
  }

  void ok(const Status& s, const std::string& what) { ASSERT_TRUE(s) << what << ": " << display_error(s.error()); }

  void write(const std::string& path, const Bytes& bytes) {
    ok(fat_write_file(volume_, *device_, parts(path), bytes), "write_file " + path);
    expected_[upper(path)] = bytes;
  }

  static std::string upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }

  // Hands our bytes to the tools.
  void save() { kvtest::write_file(image_, device_->bytes()); }

  // Hands the tools' bytes back to us.
  void load() {
    device_ = std::make_unique<kvtest::MemoryDevice>(slurp(image_));
    reparse();
  }

  std::set<std::string> mdir_paths() {
    std::set<std::string> out;
    std::istringstream in(run_ok(kEnv + "mdir -/ -b -i " + spec_ + " :: 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("::/", 0) == 0) out.insert(line.substr(3));
    return out;
  }

  std::set<std::string> expected_paths() {
    std::set<std::string> out;
    for (const auto& [path, bytes] : expected_) out.insert(path);
    for (const std::string& d : expected_dirs_) out.insert(d + "/");
    return out;
  }

  // mdir lists exactly the expected tree, mcopy copies out exactly the expected bytes, and
  // fsck.fat finds the volume clean.
  void tools_agree() {
    EXPECT_EQ(mdir_paths(), expected_paths());
    const fs::path out = dir_ / ("out-" + std::to_string(counter_++));
    fs::create_directory(out);
    run_ok(kEnv + "mcopy -s -n -i " + spec_ + " '::*' " + shell_quote(out.string()) + " 2>/dev/null");
    for (const auto& [path, bytes] : expected_) {
      EXPECT_TRUE(fs::is_regular_file(out / path)) << path;
      EXPECT_EQ(slurp(out / path), bytes) << path;
    }
    // mtype reads one file of each kind through its own path walk as well.
    const std::string typed = run_ok(kEnv + "mtype -i " + spec_ + " ::A/B/SMALL.TXT");
    EXPECT_EQ(Bytes(typed.begin(), typed.end()), expected_.at("A/B/SMALL.TXT"));
    fsck_clean();
  }

  void fsck_clean() {
    std::string volume = shell_quote(image_.string());
    if (GetParam().in_partition) {
      volume = shell_quote((dir_ / "volume.img").string());
      run_ok("dd if=" + shell_quote(image_.string()) + " of=" + volume + " bs=512 skip=2048 count=12288 status=none");
    }
    const kvtest::CommandResult fsck = run("fsck.fat -n " + volume + " 2>&1");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
  }

  // Bytes outside the volume's partition never change.
  void outside_untouched() {
    if (!GetParam().in_partition) return;
    const Bytes now = slurp(image_);
    ASSERT_EQ(now.size(), before_.size());
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(offset_), before_.begin()));
    const std::size_t end = 14336 * 512;
    EXPECT_TRUE(std::equal(now.begin() + static_cast<std::ptrdiff_t>(end), now.end(),
                           before_.begin() + static_cast<std::ptrdiff_t>(end)));
  }

  kvtest::TempDir dir_;
  fs::path image_;
  std::string spec_;
  std::uint64_t offset_ = 0;
  int counter_ = 0;
  Bytes before_;
  std::unique_ptr<kvtest::MemoryDevice> device_;
  FatVolume volume_;
  std::map<std::string, Bytes> expected_;
  std::set<std::string> expected_dirs_;
};

TEST_P(FatWriteAgainstTools, WritesSeenByMtoolsAndCleanForFsck) {
  const std::uint64_t cb = volume_.cluster_bytes;
  EXPECT_EQ(volume_.is_fat16, GetParam().in_partition);

  ok(fat_make_directory(volume_, *device_, parts("A/B/C")), "make_directory A/B/C");
  expected_dirs_.insert({"A", "A/B", "A/B/C"});
  // Already there: nothing to do, nothing written.
  const Bytes settled = device_->bytes();
  ok(fat_make_directory(volume_, *device_, parts("a/B")), "make_directory a/B");
  EXPECT_EQ(device_->bytes(), settled);

  write("A/B/SMALL.TXT", text("hello\n"));
  write("A/B/C/ONE.BIN", kvtest::random_bytes(cb, 21));
  write("A/B/C/BIG.BIN", kvtest::random_bytes(70000, 22));
  // Replaced by a longer file under a name in other case, and an mtools file replaced by a
  // shorter one.
  write("a/b/c/big.bin", kvtest::random_bytes(100000, 23));
  write("SWAP.BIN", kvtest::random_bytes(1500, 24));
  write("PRE/EMPTY.TXT", {});

  // Grown past its cluster: everything after the old end reads as zeros.
  ok(fat_resize_file(volume_, *device_, parts("A/B/SMALL.TXT"), 3 * cb + 17), "resize up");
  expected_["A/B/SMALL.TXT"].resize(3 * cb + 17, 0);
  ok(fat_resize_file(volume_, *device_, parts("A/B/C/ONE.BIN"), 100), "resize down");
  expected_["A/B/C/ONE.BIN"].resize(100);
  ok(fat_resize_file(volume_, *device_, parts("NEW.DAT"), 1000), "resize a new file");
  expected_["NEW.DAT"] = Bytes(1000, 0);

  // A span across a cluster boundary inside the file.
  const Bytes patch = text("0123456789");
  ok(fat_write_file_at(volume_, *device_, parts("A/B/C/BIG.BIN"), cb - 3, patch), "write_file_at");
  std::copy(patch.begin(), patch.end(), expected_["A/B/C/BIG.BIN"].begin() + static_cast<std::ptrdiff_t>(cb - 3));

  // Our own reads see the same before the tools do.
  for (const auto& [path, bytes] : expected_) {
    const Result<Bytes> read = fat_read_file(volume_, *device_, parts(path));
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(*read, bytes) << path;
  }

  save();
  tools_agree();
  outside_untouched();

  // The reverse: mtools writes into the directories we made, and we read its files (and the
  // ones it wrote before us) back, then write again among them.
  put_tool_file("A/B/C/TOOL.BIN", kvtest::random_bytes(20000, 31));
  put_tool_file("A/B/C/TOOLDIR/T.TXT", text("from mtools\n"), true);
  expected_dirs_.insert("A/B/C/TOOLDIR");
  run_ok(kEnv + "mdel -i " + spec_ + " ::KEEP.BIN");
  expected_.erase("KEEP.BIN");
  load();
  for (const auto& [path, bytes] : expected_) {
    const Result<Bytes> read = fat_read_file(volume_, *device_, parts(path));
    ASSERT_TRUE(read) << path << ": " << display_error(read.error());
    EXPECT_EQ(*read, bytes) << path;
  }
  write("A/B/C/TOOLDIR/OURS.BIN", kvtest::random_bytes(3 * cb + 1, 32));
  write("A/B/C/TOOL.BIN", text("replaced"));
  save();
  tools_agree();
  outside_untouched();
}

// A subdirectory whose clusters are all taken grows by a zeroed cluster, and the entry goes in
// its first slot; mtools lists every entry and fsck.fat is content.
TEST_P(FatWriteAgainstTools, FullSubdirectoryGrows) {
  ok(fat_make_directory(volume_, *device_, parts("A/B")), "make_directory");
  expected_dirs_.insert({"A", "A/B"});
  const std::uint64_t slots = volume_.cluster_bytes / 32;
  // "." and ".." take two slots of the directory's first cluster.
  for (std::uint64_t i = 0; i < slots - 2; ++i) write("A/B/F" + std::to_string(i) + ".TXT", text(std::to_string(i)));
  const FatLookup b = *fat_lookup(volume_, *device_, parts("A/B"));
  EXPECT_EQ(fat_chain(volume_, *device_, b.first_cluster)->size(), 1u);
  write("A/B/SMALL.TXT", text("one more\n"));
  const std::vector<std::uint32_t> chain = *fat_chain(volume_, *device_, b.first_cluster);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(fat_lookup(volume_, *device_, parts("A/B/SMALL.TXT"))->slot_offset, fat_cluster_offset(volume_, chain[1]));
  save();
  tools_agree();
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatWriteAgainstTools,
                         ::testing::Values(Layout{"fd1440", false}, Layout{"fat16_partition", true}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
