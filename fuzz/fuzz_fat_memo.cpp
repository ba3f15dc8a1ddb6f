// The FAT memo must be unobservable. Two recorded 1.44 MB floppies take the same sequence of
// writes: the first through the session's door, whose catalogs are memoised and keyed by the
// content's write generation, the second through catalogs read afresh for every call. Writes
// come through every vantage (file verbs, a raw write_at over a directory or FAT sector,
// write_sector, rollback, commit). After each one, every stat and entries answer of the
// memoised catalog, and a read_file of the path the step named, must match a fresh catalog over
// the same bytes and the other floppy's.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authored/author.hpp"
#include "authored/recording.hpp"
#include "catalog/authored_kinds.hpp"
#include "common/format_text.hpp"
#include "filesystem/fat_catalog.hpp"
#include "session/medium_content_device.hpp"
#include "session/medium_verbs.hpp"
#include "session/pools.hpp"
#include "session/record_as.hpp"
#include "session/space.hpp"

using namespace kolvatine;

namespace {

// Sectors of the dos-1.44 layout: the FATs from 1, the root directory from 19, data from 33.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFatSector = 1;
constexpr std::uint64_t kRootSector = 19;
constexpr std::uint64_t kRootSectors = 14;
constexpr std::uint64_t kDataSector = 33;

constexpr const char* kPaths[] = {"A.TXT",     "a.txt",         "B",       "LONGNAME.BIN", "SUB",
                                  "sub",       "SUB/X.DAT",     "sub/x.dat", "SUB/DEEP",   "SUB/DEEP/Y",
                                  "SUB/DEEP/Z.Z", "C.BIN",       "NOPE/Z",  "A.TXT/Q",     "D"};
constexpr const char* kDirectories[] = {"", "SUB", "SUB/DEEP", "A.TXT", "NOPE"};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) | static_cast<std::uint32_t>(byte()) << 8; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What a catalog over the second floppy writes through: the medium allows it.
class OpenHost final : public NamespaceHost {
 public:
  Status check_writable() const override { return {}; }
  bool bounds_reads() const override { return false; }
  Status check_reach(std::string_view, std::uint64_t) const override { return {}; }
};

std::string shown(const Status& s) { return s ? "ok" : "refused: " + display_error(s.error()); }

std::string shown_entry(const Entry& e) {
  return format_text("{} {} {}", e.name, entry_kind_spelling(e.kind), e.size_bytes);
}

// Every stat and entries answer the probes give, and the whole of the file the step named, as
// one text.
std::string probe(NamespaceCatalog& catalog, const std::string& named) {
  std::string out;
  for (const char* dir : kDirectories) {
    auto listed = catalog.entries(dir);
    out += format_text("entries({}): ", dir);
    if (!listed) {
      out += shown(fail(listed.error())) + "\n";
      continue;
    }
    for (const Entry& e : *listed) out += shown_entry(e) + "; ";
    out += "\n";
  }
  for (const char* path : kPaths) {
    auto st = catalog.stat(path);
    out += format_text("stat({}): {}\n", path,
                       !st ? shown(fail(st.error())) : *st ? shown_entry(**st) : std::string("none"));
    if (path != named) continue;
    auto bytes = catalog.read_file(path);
    if (!bytes) {
      out += format_text("read({}): {}\n", path, shown(fail(bytes.error())));
    } else {
      std::uint64_t sum = 0;
      for (std::uint8_t b : *bytes) sum = sum * 31 + b;
      out += format_text("read({}): {} {:x}\n", path, bytes->size(), sum);
    }
  }
  return out;
}

PooledMedium* recorded_floppy(SessionPools& pools, std::uint64_t cache_bytes) {
  auto kind = authored_kind("flexible-3.5-hd", std::nullopt);
  if (!kind) std::abort();
  auto pooled = new_media(pools, *kind, cache_bytes);
  if (!pooled || !medium_record_as(**pooled, RecordingLayout::Dos144)) std::abort();
  return *pooled;
}

// A catalog over the medium's content read afresh: no memo, and `host` where it may write.
std::unique_ptr<FatCatalog> fresh_catalog(PooledMedium& pooled, std::unique_ptr<NamespaceHost> host) {
  auto size = content_size(pooled.medium, "filesystem");
  if (!size) std::abort();
  auto catalog = fat_recognize_volume(std::make_shared<MediumContentDevice>(pooled.medium, *size), 0, std::move(host));
  if (!catalog) std::abort();
  return std::move(*catalog);
}

// The module runs every writing verb of a space so: whole, or put back as it was.
template <class F>
Status undoably(PooledMedium& pooled, F&& verb) {
  return write_undoably(pooled.medium, std::forward<F>(verb));
}

void disagree(const char* what, const std::string& step, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s after %s:\n--- memoised\n%s--- other\n%s", what, step.c_str(), a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  SessionPools pools;
  const std::uint64_t cache_bytes = in.byte() & 1 ? 1 : std::uint64_t{1} << 20;
  PooledMedium* memoised = recorded_floppy(pools, cache_bytes);
  PooledMedium* plain = recorded_floppy(pools, cache_bytes);
  const Partition partition = memoised->partitions.partitions.at(0);

  for (int step = 0; step < 48 && !in.done(); ++step) {
    auto door = resolve_door(*memoised, partition, std::nullopt);
    if (!door) std::abort();
    auto memo_catalog = namespace_of(*door);
    if (!memo_catalog) std::abort();
    NamespaceCatalog& mc = **memo_catalog;
    std::unique_ptr<FatCatalog> pc = fresh_catalog(*plain, std::make_unique<OpenHost>());

    const std::uint8_t op = in.byte();
    const std::string path = kPaths[in.byte() % std::size(kPaths)];
    std::string what;
    Status a, b;
    switch (op % 9) {
      case 0:
      case 1: {
        const std::vector<std::uint8_t> contents(in.u16() % 5000, static_cast<std::uint8_t>(step));
        what = format_text("write_file({}, {})", path, contents.size());
        a = undoably(*memoised, [&] { return mc.write_file(path, contents); });
        b = undoably(*plain, [&] { return pc->write_file(path, contents); });
        break;
      }
      case 2: {
        const std::uint64_t to = in.u16() % 3000;
        what = format_text("resize_file({}, {})", path, to);
        a = undoably(*memoised, [&] { return mc.resize_file(path, to); });
        b = undoably(*plain, [&] { return pc->resize_file(path, to); });
        break;
      }
      case 3: {
        const std::uint64_t at = in.u16() % 2000;
        const std::vector<std::uint8_t> bytes = in.bytes(in.byte() % 40);
        what = format_text("write_file_at({}, {}, {})", path, at, bytes.size());
        a = undoably(*memoised, [&] { return mc.write_file_at(path, at, bytes); });
        b = undoably(*plain, [&] { return pc->write_file_at(path, at, bytes); });
        break;
      }
      case 4:
        what = format_text("make_directory({})", path);
        a = undoably(*memoised, [&] { return mc.make_directory(path); });
        b = undoably(*plain, [&] { return pc->make_directory(path); });
        break;
      case 5:
      case 6: {
        // A raw write over a directory slot (the root region or the first data clusters, where
        // made directories go) or over the FAT, through the volume's write_at.
        const std::uint8_t region = in.byte();
        std::uint64_t sector = region % 3 == 0   ? kRootSector + in.byte() % kRootSectors
                               : region % 3 == 1 ? kDataSector + in.byte() % 16
                                                 : kFatSector + in.byte() % 2;
        const std::uint64_t at = sector * kSector + in.byte() % 16 * 32 + in.byte() % 32;
        const std::vector<std::uint8_t> bytes = in.bytes(1 + in.byte() % 32);
        what = format_text("write_at({}, {})", at, bytes.size());
        a = undoably(*memoised, [&] { return storage_space_write_at(*door, at, bytes); });
        b = undoably(*plain, [&] { return content_write_at(plain->medium, at, bytes); });
        break;
      }
      case 7: {
        // A whole sector written at its coordinates.
        const std::uint64_t lba = in.byte() % 2 ? kRootSector + in.byte() % kRootSectors : kDataSector + in.byte() % 16;
        const std::vector<std::uint8_t> bytes = in.bytes(kSector);
        const auto cylinder = static_cast<std::uint32_t>(lba / 36);
        const auto head = static_cast<std::uint32_t>(lba / 18 % 2);
        const auto sector = static_cast<std::uint32_t>(lba % 18 + 1);
        what = format_text("write_sector({})", lba);
        a = medium_write_sector(*memoised, cylinder, head, sector, bytes);
        b = medium_write_sector(*plain, cylinder, head, sector, bytes);
        break;
      }
      default:
        if (in.byte() & 1) {
          what = "rollback";
          a = medium_rollback(memoised->medium);
          b = medium_rollback(plain->medium);
        } else {
          what = "commit";
          a = medium_commit(memoised->medium);
          b = medium_commit(plain->medium);
        }
        break;
    }
    const std::string step_text = format_text("step {}: {}", step, what);
    // The refusal texts name the same things on both floppies.
    if (shown(a) != shown(b)) disagree("the verb's answer differs", step_text, shown(a), shown(b));

    auto again = resolve_door(*memoised, partition, std::nullopt);
    if (!again) std::abort();
    const std::string memo_answers = probe(**namespace_of(*again), path);
    const std::string fresh_answers = probe(*fresh_catalog(*memoised, nullptr), path);
    if (memo_answers != fresh_answers) disagree("a fresh read of the same bytes answers otherwise", step_text, memo_answers, fresh_answers);
    const std::string plain_answers = probe(*fresh_catalog(*plain, nullptr), path);
    if (memo_answers != plain_answers) disagree("the floppy written without a memo answers otherwise", step_text, memo_answers, plain_answers);
  }
  return 0;
}
