// Reconciling a recovery journal found beside an artifact: hand-built journals, sealed and
// not, well-formed and not, met through every open that reconciles (a writable claim, a
// read-only discovery, a handed-over handle).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "durability/journal.hpp"
#include "catalog/device_types.hpp"
#include "open/discovery.hpp"
#include "catalog/format_registry.hpp"
#include "os/os_error.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;
using kvtest::read_file;
using kvtest::random_bytes;
using kvtest::write_file;

namespace {

// The image is three whole extents and 100 bytes, so its last extent is partial.
constexpr std::uint64_t kExtent = 65536;
constexpr std::uint64_t kImageBytes = 3 * kExtent + 100;

// The journal format written out independently of the library: integers little-endian, the
// seal FNV-1a 64 over every byte before it.
std::uint64_t fnv1a64_of(const std::vector<std::uint8_t>& bytes) {
  // This is the FNV-1a 64 loop: start from the offset basis, then for each byte XOR it in and
  // multiply by the prime, wrapping modulo 2^64.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Writes v as eight bytes, lowest first.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One journal record. bytes need not hold length bytes, so a record can claim more than it
// carries.
struct Record {
  std::uint64_t offset;
  std::uint64_t length;  // as written into the record head
  std::vector<std::uint8_t> bytes;
};

// A journal to build, well-formed by default. It has 8 magic bytes, the old and new lengths, a
// count, then each record as a 16-byte head and its bytes, any trailing bytes, and the 8-byte
// seal. The header is 32 bytes, so an empty journal is 40.
struct JournalLayout {
  std::string magic = "KLVUNDO1";
  std::uint64_t old_len = kImageBytes;
  std::uint64_t new_len = kImageBytes;
  std::optional<std::uint64_t> count;  // the records' number unless stated
  std::vector<Record> records;
  std::vector<std::uint8_t> trailing;  // bytes between the records and the seal
  std::optional<std::uint64_t> seal;   // the right seal unless stated
};

// Lays out the fields in order. Unless stated, the seal is computed over every byte written before
// it, so a stated count or trailing bytes still carry a valid seal.
std::vector<std::uint8_t> build_journal(const JournalLayout& layout) {
  std::vector<std::uint8_t> out(layout.magic.begin(), layout.magic.end());
  put_u64(out, layout.old_len);
  put_u64(out, layout.new_len);
  put_u64(out, layout.count.value_or(layout.records.size()));
  for (const Record& r : layout.records) {
    put_u64(out, r.offset);
    put_u64(out, r.length);
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  out.insert(out.end(), layout.trailing.begin(), layout.trailing.end());
  put_u64(out, layout.seal.value_or(fnv1a64_of(out)));
  return out;
}

// A record whose bytes match its length, filled from seed so that each test's content is
// repeatable.
Record record(std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
  return Record{offset, length, random_bytes(length, seed)};
}

// How a reconciling open is reached.
enum class Road { WritableClaim, ReadOnlyDiscovery, HandedOverWritable };
// Each reconciling test runs once per road, in this order.
constexpr Road kRoads[] = {Road::WritableClaim, Road::ReadOnlyDiscovery, Road::HandedOverWritable};
const char* road_name(Road road) {
  switch (road) {
    case Road::WritableClaim: return "writable claim";
    case Road::ReadOnlyDiscovery: return "read-only discovery";
    case Road::HandedOverWritable: return "handed-over writable handle";
  }
  return "";
}

// Declares a raw format with 512-byte blocks on the device type used for handed-over handles. A
// failure is recorded with EXPECT, and the function goes on.
FormatDeclaration raw_declaration() {
  auto device = parse_device_type("mbr-block-hd");
  EXPECT_TRUE(device);
  auto declared = declare_format("raw", *device, 512);
  EXPECT_TRUE(declared) << (declared ? "" : declared.error().reason);
  return *declared;
}

// Opens the artifact along `road`; the answer is the opened discovery's artifact size, or the
// refusal.
Result<std::uint64_t> open_along(Road road, const std::string& path) {
  // The handed-over road opens the artifact read-write itself and passes the descriptor to
  // open_handed_over. The other two roads discover by path, writable only for the claim.
  if (road == Road::HandedOverWritable) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    DiskDiscovery d = KV_TRY(open_handed_over(share_fd(fd), raw_declaration()));
    return d.artifact.size;
  }
  Discovery d = KV_TRY(discover_media(path, road == Road::WritableClaim));
  // Both path roads report the size through a DiskDiscovery; std::get throws if the discovery is
  // of any other kind.
  return std::get<DiskDiscovery>(d).artifact.size;
}

class JournalReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name a handed-over handle recovers is the canonical one.
    path_ = fs::canonical(dir_.path()).string() + "/disk.img";
    // The journal sits beside the artifact under the artifact's name plus ".kolvatine-recovery".
    journal_ = path_ + ".kolvatine-recovery";
    // This is the old image that every case puts back and compares against, fixed by seed 7.
    image_ = random_bytes(kImageBytes, 7);
  }
  // Writes the artifact and its journal before each open.
  void place(const std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& journal) {
    write_file(path_, file);
    write_file(journal_, journal);
  }

  kvtest::TempDir dir_;
  std::string path_;
  std::string journal_;
  std::vector<std::uint8_t> image_;
};

// The refusal text for a journal whose seal holds but whose contents contradict themselves.
std::string contradiction(const std::string& journal, const char* why) {
  return format_text("the recovery journal '{}' is sealed but self-contradictory ({}); refusing to reconcile from it",
                     journal, why);
}

// A journal that is empty, short, cut, wrongly sealed or of another magic is not a sealed journal
// of this format. Each road opens the image at its full size, leaves its bytes as they were, and
// removes the journal.
TEST_F(JournalReconcile, UnsealedOrForeignJournalsAreDroppedAndTheOpenGoesOn) {
  std::vector<std::uint8_t> whole = build_journal({.records = {record(0, kExtent, 1)}});
  std::vector<std::uint8_t> bad_seal = whole;
  // Flipping the lowest bit of the last seal byte breaks the seal and leaves every other byte
  // well-formed.
  bad_seal.back() ^= 0x01;
  JournalLayout other_magic{.magic = "KLVUNDO2", .records = {record(0, kExtent, 1)}};
  // Short of the 40 bytes of an empty journal: nothing sealed can be in it.
  std::vector<std::uint8_t> short_39(whole.begin(), whole.begin() + 39);
  // A journal cut off before its seal, as an interrupted write leaves it.
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 32 + 16 + 1000);
  // The cut journal holds 32 header bytes, a 16-byte record head and 1000 of the record's 65536
  // bytes, with no seal.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"39 bytes", short_39},
      {"cut before its seal", cut},
      {"wrong seal", bad_seal},
      {"another magic, sealed", build_journal(other_magic)},
  };
  for (Road road : kRoads) {
    for (const auto& [name, journal] : cases) {
      SCOPED_TRACE(format_text("{} via {}", name, road_name(road)));
      place(image_, journal);
      auto size = open_along(road, path_);
      ASSERT_TRUE(size) << size.error().reason;
      EXPECT_EQ(*size, kImageBytes);
      EXPECT_EQ(read_file(path_), image_);
      // symlink_status is used so that a journal left behind as a dangling link would still count
      // as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(journal_)));
    }
  }
}

// Sealed journals whose contents contradict themselves or the file are refused on every road with
// an Io error, no rule and the exact text. Both the file and the journal stay byte for byte as
// they were.
TEST_F(JournalReconcile, MalformedSealedJournalsAreRefusedAndTouchNothing) {
  struct Case {
    const char* name;
    JournalLayout layout;
    std::uint64_t file_len;
    std::string reason;  // the text, given the journal and artifact paths
  };
  const std::uint64_t old_len = kImageBytes;
  const std::string shrank = contradiction(journal_, "the image shrank");
  const std::string overrun = contradiction(journal_, "a record overruns the seal");
  const std::string past = contradiction(journal_, "a record lies past the old image");
  const std::string trailing = contradiction(journal_, "trailing bytes after the records");
  // The text for a journal whose old and new lengths do not bound the file's size; the last two
  // cases put the file outside [old, new].
  const auto mismatch = [&](std::uint64_t o, std::uint64_t n, std::uint64_t f) {
    return format_text("the recovery journal '{}' does not match '{}': the journal covers an image of {} to {} bytes, "
                       "but the file holds {}; refusing to reconcile from it",
                       journal_, path_, o, n, f);
  };
  // A good first record before the bad one shows the checking pass runs before any write.
  const Record good = record(0, kExtent, 11);
  // The count of 3 promises records the bytes lack, so reading the second runs into the seal. A
  // length of 2·kExtent carrying 100 bytes does the same. An offset of 2^64 − 5 with 10 bytes
  // wraps past 64 bits and is reported as lying past the old image. Counting one of two records
  // leaves the second as trailing bytes.
  const std::vector<Case> cases = {
      {"new length below old", {.old_len = old_len, .new_len = old_len - 1, .records = {good}}, old_len, shrank},
      {"count promises more records than the bytes hold", {.count = 3, .records = {good}}, old_len, overrun},
      {"count with no record bytes at all", {.count = 1}, old_len, overrun},
      {"a record length past the seal",
       {.records = {good, Record{kExtent, 2 * kExtent, random_bytes(100, 3)}}},
       old_len,
       overrun},
      {"a record reaching past the old length",
       {.records = {good, Record{3 * kExtent, 101, random_bytes(101, 4)}}},
       old_len,
       past},
      {"a record whose end overflows",
       {.records = {good, Record{~std::uint64_t{0} - 4, 10, random_bytes(10, 5)}}},
       old_len,
       past},
      {"bytes between the last record and the seal", {.records = {good}, .trailing = {1, 2, 3}}, old_len, trailing},
      {"fewer records counted than written", {.count = 1, .records = {good, record(kExtent, kExtent, 6)}}, old_len,
       trailing},
      {"file shorter than the old length", {.old_len = old_len, .new_len = old_len + 5000, .records = {good}},
       old_len - 1, mismatch(old_len, old_len + 5000, old_len - 1)},
      {"file longer than the new length", {.old_len = old_len - 200, .new_len = old_len - 100, .records = {good}},
       old_len, mismatch(old_len - 200, old_len - 100, old_len)},
  };
  for (Road road : kRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format_text("{} via {}", c.name, road_name(road)));
      // The file is the image cut to file_len bytes, which is one byte short of the old length in
      // the short-file case.
      const std::vector<std::uint8_t> file(image_.begin(), image_.begin() + c.file_len);
      const std::vector<std::uint8_t> journal = build_journal(c.layout);
      place(file, journal);
      auto size = open_along(road, path_);
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().category, ErrorCategory::Io);
      EXPECT_EQ(size.error().rule, nullptr);
      EXPECT_EQ(size.error().reason, c.reason);
      EXPECT_EQ(read_file(path_), file);
      EXPECT_EQ(read_file(journal_), journal);
    }
  }
}

// Builds three files a commit could leave and checks that each comes back as the old image on
// every road, and that a second open finds nothing to do.
TEST_F(JournalReconcile, SealedJournalPutsTheOldImageBackWhole) {
  // The committed image grew by 70,000 bytes and changed three regions below the old end,
  // the last of them the partial final extent; the journal holds their old bytes.
  const std::uint64_t new_len = kImageBytes + 70000;
  std::vector<std::uint8_t> committed = random_bytes(new_len, 99);
  const std::vector<std::uint64_t> changed = {0, 2 * kExtent, 3 * kExtent};
  std::vector<std::uint8_t> applied = image_;
  applied.resize(new_len);
  std::vector<Record> records;
  for (std::uint64_t offset : changed) {
    // The last changed region starts at 3·kExtent, so its length is min(65536, 100) = 100, the
    // partial final extent.
    const std::uint64_t length = std::min(kExtent, kImageBytes - offset);
    records.push_back(Record{offset, length, std::vector<std::uint8_t>(image_.begin() + offset,
                                                                       image_.begin() + offset + length)});
    // applied takes the committed bytes over each changed region, and over the grown tail beyond
    // the old length below.
    std::copy(committed.begin() + offset, committed.begin() + offset + length, applied.begin() + offset);
  }
  std::copy(committed.begin() + kImageBytes, committed.end(), applied.begin() + kImageBytes);
  const std::vector<std::uint8_t> journal = build_journal({.old_len = kImageBytes, .new_len = new_len, .records = records});

  // Wholly applied, applied as far as the first record, and grown but not yet written: each
  // comes back as the old image.
  std::vector<std::uint8_t> partly = image_;
  // partly has only the first region written; grown_only has its length grown with zeros and no
  // region written.
  std::copy(committed.begin(), committed.begin() + kExtent, partly.begin());
  std::vector<std::uint8_t> grown_only = image_;
  grown_only.resize(new_len, 0);
  for (Road road : kRoads) {
    for (const auto* file : {&applied, &partly, &grown_only}) {
      SCOPED_TRACE(format_text("{} bytes via {}", file->size(), road_name(road)));
      place(*file, journal);
      auto size = open_along(road, path_);
      ASSERT_TRUE(size) << size.error().reason;
      EXPECT_EQ(*size, kImageBytes);
      EXPECT_EQ(read_file(path_), image_);
      EXPECT_FALSE(fs::exists(journal_));
      // Reconciling again finds nothing to do.
      ASSERT_TRUE(open_along(road, path_));
      EXPECT_EQ(read_file(path_), image_);
    }
  }
}

// A journal with no records only names the two lengths. Reconciling cuts the grown file of 393316
// bytes back to the old 196708 and removes the journal.
TEST_F(JournalReconcile, RecordlessJournalCutsAGrownFileBack) {
  std::vector<std::uint8_t> grown = image_;
  const std::vector<std::uint8_t> appended = random_bytes(3 * kExtent, 5);
  grown.insert(grown.end(), appended.begin(), appended.end());
  const std::vector<std::uint8_t> journal =
      build_journal({.old_len = kImageBytes, .new_len = grown.size()});
  // With no records, the journal is the 32 header bytes plus the 8-byte seal, 40 in all.
  ASSERT_EQ(journal.size(), 40u);
  place(grown, journal);
  Status first = reconcile_before_open(path_);
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_EQ(read_file(path_), image_);
  EXPECT_FALSE(fs::exists(journal_));
  // With the journal gone, reconciling again succeeds.
  EXPECT_TRUE(reconcile_before_open(path_));
}

// A symlink, FIFO or directory under the journal's name stops every road with a read refusal.
// Nothing is read through it or removed: the artifact, the decoy and the entry under the journal's
// name all remain.
TEST_F(JournalReconcile, JournalThatIsNoRegularFileIsNeverFollowed) {
  // A symlink planted under the journal's name points at a file that looks like a journal;
  // a FIFO would stall a blocking open; a directory is no journal either.
  const std::string decoy = (dir_ / "decoy").string();
  const std::vector<std::uint8_t> decoy_bytes = build_journal({.records = {record(0, kExtent, 3)}});
  write_file(decoy, decoy_bytes);
  // The symlink case expects the ELOOP error text as its reason.
  const std::string loop_text = OsError::from_errno(ELOOP).text();
  struct Case {
    const char* name;
    void (*make)(const std::string& journal, const std::string& decoy);
    std::string why;
  };
  const std::vector<Case> cases = {
      {"symlink", [](const std::string& j, const std::string& d) { fs::create_symlink(d, j); }, loop_text},
      {"fifo", [](const std::string& j, const std::string&) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"directory", [](const std::string& j, const std::string&) { fs::create_directory(j); },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    for (Road road : kRoads) {
      SCOPED_TRACE(format_text("{} via {}", c.name, road_name(road)));
      write_file(path_, image_);
      // remove_all clears whatever the previous case left under the journal's name, a directory
      // included, before the next entry is made.
      fs::remove_all(journal_);
      c.make(journal_, decoy);
      auto size = open_along(road, path_);
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().reason, format_text("cannot read the recovery journal '{}': {}", journal_, c.why));
      EXPECT_EQ(read_file(path_), image_);
      EXPECT_EQ(read_file(decoy), decoy_bytes);
      EXPECT_TRUE(fs::exists(fs::symlink_status(journal_)));
    }
  }
}

// A read-only handed-over handle cannot reconcile, so the open is refused as ReadOnly and the
// image stays as it was.
TEST_F(JournalReconcile, ReadOnlyHandleOverAJournalIsRefused) {
  place(image_, build_journal({.records = {record(0, kExtent, 1)}}));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto d = open_handed_over(share_fd(fd), raw_declaration());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().category, ErrorCategory::ReadOnly);
  EXPECT_EQ(d.error().reason,
            format_text("'{}' carries an interrupted commit's recovery journal '{}', and reconciling it is a write: "
                        "hand over a handle opened for writing so the image can be put back to wholly the old state "
                        "or wholly the committed new one",
                        path_, journal_));
  EXPECT_EQ(read_file(path_), image_);
}

TEST_F(JournalReconcile, ReconcilingNeedsWriteAccessToTheArtifact) {
  place(image_, build_journal({.records = {record(0, kExtent, 1)}}));
  // Another holder of the artifact (a second claim of this process conflicts like another
  // process's) keeps the reconciliation out: the open is refused as locked.
  auto held = open_medium_device(path_, false);
  ASSERT_TRUE(held);
  auto d = discover_media(path_, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().category, ErrorCategory::Locked);
  EXPECT_EQ(d.error().reason,
            format_text("'{}' carries an interrupted commit that must be reconciled before the disk is exposed, and "
                        "reconciling needs write access: cannot claim '{}' for writing: another process has the file "
                        "open",
                        path_, path_));
  EXPECT_EQ(read_file(path_), image_);
}

}  // namespace

// A journal is looked up beside the file a path resolves to. Opened through a symlink, the
// discovery names and reconciles the journal beside the target, and it ignores one beside the
// link.
TEST_F(JournalReconcile, TheJournalBelongsToTheFileNotToTheNameItWasReachedBy) {
  const std::string link = (dir_.path() / "link.img").string();
  const std::string beside_link = link + ".kolvatine-recovery";
  fs::create_symlink(path_, link);
  std::vector<std::uint8_t> committed = image_;
  std::fill(committed.begin(), committed.begin() + 100, 0xAB);
  const std::vector<std::uint8_t> journal =
      build_journal({.records = {Record{0, 100, std::vector<std::uint8_t>(image_.begin(), image_.begin() + 100)}}});
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    // A commit through the link would journal beside the file.
    write_file(path_, image_);
    auto opened = discover_media(link, writable);
    ASSERT_TRUE(opened) << opened.error().reason;
    EXPECT_EQ(std::get<DiskDiscovery>(*opened).journal_path, std::optional<std::string>(journal_));
    // Replaces the held discovery with an empty one, so the first open's result is dropped before
    // the file and journal are rewritten.
    opened = Discovery{};
    // The file's own journal is found through the link and reconciled...
    place(committed, journal);
    ASSERT_TRUE(discover_media(link, writable));
    EXPECT_EQ(read_file(path_), image_);
    EXPECT_FALSE(fs::exists(journal_));
    // ...and one beside the link is nobody's: never read, never removed.
    write_file(path_, committed);
    write_file(beside_link, journal);
    ASSERT_TRUE(discover_media(link, writable));
    EXPECT_EQ(read_file(path_), committed);
    EXPECT_EQ(read_file(beside_link), journal);
    // The link's journal is removed so that the next pass starts without it.
    fs::remove(beside_link);
  }
}

// A journal with a second hard link is refused on every road with nothing written. Each pass
// removes the old second name and makes a fresh one.
TEST_F(JournalReconcile, AJournalWithASecondNameIsRefusedAndTouchesNothing) {
  const std::vector<std::uint8_t> journal = build_journal({.records = {record(0, kExtent, 5)}});
  const std::string second = (dir_.path() / "second-name").string();
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    place(image_, journal);
    fs::remove(second);
    fs::create_hard_link(journal_, second);
    auto size = open_along(road, path_);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().reason,
              format_text("the recovery journal '{}' beside '{}' is a file with 2 names, which no commit of this "
                          "library leaves; refusing to use it, and nothing was written",
                          journal_, path_));
    EXPECT_EQ(read_file(path_), image_);
    EXPECT_EQ(read_file(journal_), journal);
  }
}
