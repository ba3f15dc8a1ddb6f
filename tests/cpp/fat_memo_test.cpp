// A memoised FAT volume against the same volume read afresh: random writes through the FAT verbs
// and raw writes over directory slots and FAT entries go to both, and after each one every
// lookup, listing, refusal and the FAT itself must be the same on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/format_text.hpp"
#include "filesystem/fat.hpp"
#include "filesystem/fat_memo.hpp"
#include "filesystem/fat_write.hpp"
#include "filesystem/fat_write_allocation.hpp"
#include "support.hpp"

using namespace kolvatine;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Shows each of its writes to the memo, as the medium's volume device does.
class WatchedDevice final : public Device {
 public:
  // Runs random writes twice, once on a plain copy of a FAT image and once on a second copy whose
  // volume carries a FatMemo, then checks that both copies answer alike. WatchedDevice forwards
  // each write on the second copy and reports it to the memo, the way a medium's volume device
  // would. After every step the test compares the statuses, the FAT bytes, three directory
  // listings and 180 stats as rendered text. The memoised volume must therefore track both its own
  // verbs and raw overwrites of slots and FAT entries.
  WatchedDevice(kvtest::MemoryDevice& inner, FatMemo& memo) : inner_(inner), memo_(memo) {}
  std::uint64_t len() const override { return inner_.len(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override { return inner_.read_at(offset, buffer); }
  // Only a write that succeeded reaches observe_write. After a failed write the bytes are unknown,
  // so the whole memo is invalidated.
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    Status written = inner_.write_at(offset, data);
    if (written)
      memo_.observe_write(offset, data);
    else
      memo_.invalidate();
    return written;
  }
  Status flush() override { return {}; }

 private:
  kvtest::MemoryDevice& inner_;
  FatMemo& memo_;
};

// Renders a result or its refusal as one string, so that an error on one side and a value on the
// other compare unequal.
template <class T>
std::string shown(const Result<T>& r, std::string (*show)(const T&)) {
  return r ? show(*r) : "refused: " + display_error(r.error());
}

std::string show_stat(const std::optional<FatStat>& s) {
  return s ? format_text("{} {} {}", s->name, s->size, s->is_directory) : "none";
}

std::string show_entries(const std::vector<FatStat>& list) {
  std::string out;
  for (const FatStat& s : list) out += format_text("{} {} {};", s.name, s.size, s.is_directory);
  return out;
}

std::string show_status(const Status& s) { return s ? "ok" : "refused: " + display_error(s.error()); }

class FatMemoAgreement : public ::testing::TestWithParam<const char*> {};

TEST_P(FatMemoAgreement, RandomWritesAnswerAsAFreshRead) {
  if (!kvtest::have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
  kvtest::TempDir dir;
  const fs::path image = dir.path() / "v.img";
  std::string command = GetParam();
  command.replace(command.find("{img}"), 5, kvtest::shell_quote(image.string()));
  kvtest::run_ok(command + " >/dev/null 2>&1");
  kvtest::MemoryDevice plain(kvtest::read_file(image));
  kvtest::MemoryDevice backing(kvtest::read_file(image));
  const FatVolume v = *parse_fat_boot_record(plain, 0);
  // plain is read without a memo and backing through watched with one. Both start from the same
  // image file.
  FatMemo memo(v, read_fat_label(v, plain)->label, {plain.len(), plain.len()}, 0);
  WatchedDevice watched(backing, memo);
  FatVolume vm = v;
  vm.memo = &memo;

  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back(format_text("F{:02d}.BIN", i));
  const std::vector<std::string> dirs = {"", "SUB/", "SUB/DEEP/"};
  // Seeded from the parameter text, so each volume gets its own sequence, and a failing step can
  // be replayed under the same library.
  std::mt19937_64 rng(std::hash<std::string>{}(GetParam()));
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  auto path_of = [&](std::string name) {
    // Lower-cases one path in four, so that case-insensitive matching is compared as well.
    if (pick(4) == 0)
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dirs[pick(dirs.size())] + name;
  };

  // Both sides need SUB/DEEP before the loop, since path_of may place names there.
  ASSERT_TRUE(fat_make_directory(v, plain, split_path_components("SUB/DEEP")));
  ASSERT_TRUE(fat_make_directory(vm, watched, split_path_components("SUB/DEEP")));
  for (int step = 0; step < 800; ++step) {
    std::string what;
    Status a, b;
    switch (pick(6)) {
      case 0:
      case 1:
      case 2: {
        const std::string path = path_of(names[pick(names.size())]);
        // The length runs from 0 to three clusters less one byte, and is filled with the step
        // number, so later writes differ from earlier ones.
        const Bytes data(pick(3 * v.cluster_bytes), static_cast<std::uint8_t>(step));
        what = "write_file " + path;
        a = fat_write_file(v, plain, split_path_components(path), data);
        b = fat_write_file(vm, watched, split_path_components(path), data);
        break;
      }
      case 3: {
        const std::string path = path_of(names[pick(names.size())]);
        const std::uint64_t size = pick(2 * v.cluster_bytes);
        what = "resize_file " + path;
        a = fat_resize_file(v, plain, split_path_components(path), size);
        b = fat_resize_file(vm, watched, split_path_components(path), size);
        break;
      }
      case 4: {
        // A raw write over a listed slot: erased, made the end marker, or renamed.
        const Result<FatLookup> sub = fat_lookup(v, plain, split_path_components("SUB"));
        // Chooses the root (cluster 0) half the time, and SUB's cluster otherwise. If SUB is no
        // longer found, the root is used.
        const std::uint64_t cluster = pick(2) || !sub ? 0 : sub->first_cluster;
        const Result<std::vector<FatDirRecord>> listed_or = fat_list_directory(v, plain, cluster);
        // With nothing to overwrite, the step ends here and the comparisons are skipped.
        if (!listed_or || listed_or->empty()) continue;
        const std::vector<FatDirRecord>& listed = *listed_or;
        const std::uint64_t at = listed[pick(listed.size())].slot_offset;
        Bytes bytes;
        // An end marker hides the rest of a directory, so it is rare enough to let one fill.
        switch (pick(8)) {
          case 0:
          case 1: bytes = {0xE5}; break;
          case 2: bytes = {0x00}; break;
          default: {
            const std::string name = names[pick(names.size())];
            // Makes an 11-byte 8.3 name from a listed name's first three characters; "F07.BIN"
            // becomes "F07     BIN". Such a rename can duplicate a name already present.
            const std::string field = format_text("{:<8}{:<3}", name.substr(0, 3), "BIN");
            bytes.assign(field.begin(), field.end());
          }
        }
        what = format_text("raw write of {} bytes at {}", bytes.size(), at);
        a = plain.write_at(at, bytes);
        b = watched.write_at(at, bytes);
        break;
      }
      default: {
        // A raw FAT entry: a cluster freed or made the end of its chain.
        const std::uint64_t cluster = 2 + pick(std::min<std::uint64_t>(v.usable_clusters, 200));
        const std::uint32_t value = pick(2) ? 0 : fat_end_of_chain(v);
        what = format_text("FAT entry {} = {}", cluster, value);
        a = fat_set_entry(v, plain, cluster, value);
        b = fat_set_entry(vm, watched, cluster, value);
      }
    }
    ASSERT_EQ(show_status(a), show_status(b)) << "step " << step << ": " << what;
    // fat_start up to root_start covers every FAT copy. This catches a write that reached only one
    // side.
    ASSERT_EQ(Bytes(plain.bytes().begin() + v.fat_start, plain.bytes().begin() + v.root_start),
              Bytes(backing.bytes().begin() + v.fat_start, backing.bytes().begin() + v.root_start))
        << "step " << step << ": " << what;
    for (const std::string& d : {std::string(""), std::string("SUB"), std::string("SUB/DEEP")})
      ASSERT_EQ(shown(fat_entries(v, plain, split_path_components(d)), show_entries),
                shown(fat_entries(vm, watched, split_path_components(d)), show_entries))
          << "step " << step << ": " << what << ", listing '" << d << "'";
    for (const std::string& d : dirs)
      for (const std::string& name : names)
        ASSERT_EQ(shown(fat_stat(v, plain, split_path_components(d + name)), show_stat),
                  shown(fat_stat(vm, watched, split_path_components(d + name)), show_stat))
            << "step " << step << ": " << what << ", stat '" << d + name << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatMemoAgreement,
                         ::testing::Values("mkfs.fat -F 12 -s 1 -r 16 -C {img} 256",
                                           "mkfs.fat -F 16 -s 1 -r 32 -C {img} 2200"));

}  // namespace
