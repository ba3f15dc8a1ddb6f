// The durable commit of a disk medium, built through discovery over raw images in a temporary
// directory: stopped at every step and reopened, failed at every step, the journal it writes,
// the views that must answer the committed bytes, and the refusals before anything is done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "durability/journal.hpp"
#include "catalog/authored_kinds.hpp"
#include "session/disk_commit.hpp"
#include "catalog/device_types.hpp"
#include "open/discovery.hpp"
#include "catalog/format_registry.hpp"
#include "session/medium_verbs.hpp"
#include "os/os_error.hpp"
#include "session/pools.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;
using kvtest::random_bytes;
using kvtest::read_file;
using kvtest::write_file;

namespace {

// The extent is both the cache size given to load() and the size of the regions the journal
// captures, so the edits below map onto whole extents.
constexpr std::uint64_t kExtent = 65536;
// Five extents, the last one partial.
constexpr std::uint64_t kImageBytes = 4 * kExtent + 1000;

using Step = std::pair<DurableStep, std::uint64_t>;

// Records every step it is asked about, and answers what `decide` says of the n-th.
class Script final : public DurabilityFaults {
 public:
  // n is the zero-based count of steps asked so far; with no decide every step proceeds.
  std::function<StepOutcome(std::size_t n, DurableStep step, std::uint64_t index)> decide;
  std::vector<Step> seen;
  // The step is recorded before it is decided, so a stopped or failed step is in seen too, which
  // is why a stop at n leaves n + 1 entries.
  StepOutcome at(DurableStep step, std::uint64_t index) override {
    const std::size_t n = seen.size();
    seen.emplace_back(step, index);
    return decide ? decide(n, step, index) : StepOutcome::Proceed;
  }
  // Stops at the n-th question whatever the step is, so one index walks the whole sequence.
  static Script stop_at(std::size_t target) {
    Script s;
    s.decide = [target](std::size_t n, DurableStep, std::uint64_t) {
      return n == target ? StepOutcome::Stop : StepOutcome::Proceed;
    };
    return s;
  }
  // Matches by step and index, not by position in the run: fail_at of ApplyExtent 2 and
  // ReplayRecord 0 fails an apply and then the first replay of the undo it triggers.
  static Script fail_at(std::vector<Step> targets) {
    Script s;
    s.decide = [targets](std::size_t, DurableStep step, std::uint64_t index) {
      return std::find(targets.begin(), targets.end(), Step{step, index}) != targets.end() ? StepOutcome::Fail
                                                                                         : StepOutcome::Proceed;
    };
    return s;
  }
};

struct Edit {
  std::uint64_t offset;
  std::uint64_t length;
};
// Extent 0; across extents 2 and 3; the last bytes of the partial extent 4 and bytes past the
// image's end in the same extent; and extent 6, wholly past the end.
const std::vector<Edit> kEdits = {
    {100, 5000}, {3 * kExtent - 10, 20}, {kImageBytes - 10, 10}, {kImageBytes + 5, 30}, {6 * kExtent, 100}};

// Expected texts use the OS error's own wording for the errno, so messages compare exactly on any
// platform.
std::string io_text(int code) { return OsError::from_errno(code).text(); }

// Handed-over handles are not discovered, so they need a declared format: raw over the
// mbr-block-hd device type with 512-byte sectors.
FormatDeclaration raw_declaration() {
  auto declared = declare_format("raw", *parse_device_type("mbr-block-hd"), 512);
  EXPECT_TRUE(declared);
  return *declared;
}

class Commit : public ::testing::Test {
 protected:
  // The image and its journal sit in the canonical temporary directory; the journal's name is the
  // image's path plus the recovery suffix.
  void SetUp() override {
    path_ = fs::canonical(dir_.path()).string() + "/disk.img";
    journal_ = path_ + ".kolvatine-recovery";
    use_layout(false);
  }

  // The old image: random bytes written whole, or (sparse) a file whose extent 2 is a hole that
  // was never written and whose extent 3 holds written zeros, the rest random.
  void use_layout(bool sparse) {
    sparse_ = sparse;
    old_ = random_bytes(kImageBytes, 21);
    // The sparse layout reads as zeros in extents 2 and 3, so old_ is zeroed there to stay the
    // image's true contents.
    if (sparse_) std::fill(old_.begin() + 2 * kExtent, old_.begin() + 4 * kExtent, 0);
    lay_old();
  }

  // Puts the old image back into the artifact, in the current layout.
  void lay_old() {
    if (!sparse_) return write_file(path_, old_);
    // Create empty, then extend to full length, leaving an unwritten hole; only extents 0–1 and 3
    // onward are then written, so extent 3's zeros are real data and extent 2 stays a hole.
    write_file(path_, {});
    fs::resize_file(path_, kImageBytes);
    std::fstream out(path_, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [from, to] : {std::pair{std::uint64_t{0}, 2 * kExtent}, std::pair{3 * kExtent, kImageBytes}}) {
      out.seekp(static_cast<std::streamoff>(from));
      out.write(reinterpret_cast<const char*>(old_.data() + from), static_cast<std::streamsize>(to - from));
    }
    out.close();
    ASSERT_TRUE(out) << "cannot lay out " << path_;
    // Confirms the hole reads back as zeros, matching old_.
    ASSERT_EQ(read_file(path_), old_);
  }

  // A disk medium through discovery, with a one-extent cache so that both the medium's cache
  // and the commit's capture spill.
  Medium load(bool writable = true, std::uint64_t cache_bytes = kExtent) {
    // The cache size defaults to one extent, so both the medium's cache and the commit's capture
    // must spill.
    auto d = discover_media(path_, writable);
    EXPECT_TRUE(d) << d.error().reason;
    return medium_from_discovery(std::move(*d), cache_bytes);
  }

  // Buffers `edits` with bytes from `seed`, and answers the image they make of `base`.
  static std::vector<std::uint8_t> buffer(Medium& medium, const std::vector<std::uint8_t>& base, std::uint64_t seed,
                                          const std::vector<Edit>& edits = kEdits) {
    // Incrementing the seed per edit gives each edit distinct bytes, and calling again with the
    // same seed rebuilds the same image. Bytes past the image's end are buffered but left out of
    // the answer, which keeps base's length.
    std::vector<std::uint8_t> image = base;
    for (const Edit& e : edits) {
      const std::vector<std::uint8_t> bytes = random_bytes(e.length, seed++);
      Status w = content_write_at(medium, e.offset, bytes);
      EXPECT_TRUE(w) << w.error().reason;
      for (std::uint64_t i = 0; i < e.length && e.offset + i < image.size(); ++i) image[e.offset + i] = bytes[i];
    }
    return image;
  }

  // Reads through the content view, which includes buffered writes.
  static std::vector<std::uint8_t> content(Medium& medium) {
    std::vector<std::uint8_t> out(kImageBytes);
    Status r = content_read_at(medium, 0, out);
    EXPECT_TRUE(r) << r.error().reason;
    return out;
  }

  // Reads the byte plane, which shows only what is committed: it stays old while writes are
  // buffered and shows them after a commit.
  static std::vector<std::uint8_t> raw_plane(Medium& medium) {
    std::vector<std::uint8_t> out(medium_image_size_bytes(medium));
    Status r = medium_read_at(medium, 0, out);
    EXPECT_TRUE(r) << r.error().reason;
    return out;
  }

  // Opens the artifact again, reconciling whatever was left beside it, and answers its bytes.
  std::vector<std::uint8_t> reopen(bool writable) {
    auto d = discover_media(path_, writable);
    EXPECT_TRUE(d) << d.error().reason;
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal_)));
    return read_file(path_);
  }

  kvtest::TempDir dir_;
  std::string path_;
  std::string journal_;
  std::vector<std::uint8_t> old_;
  bool sparse_ = false;
};

// The sequence for kEdits: four journal records for extents 0, 2, 3 and the partial 4; the seal
// and two syncs; four applies; the artifact sync; and four retirement steps. Extents 1 and 6 need
// no record.
std::vector<Step> full_commit_steps() {
  using S = DurableStep;
  return {{S::JournalCreate, 0}, {S::JournalHeader, 0}, {S::JournalRecord, 0}, {S::JournalRecord, 1},
          {S::JournalRecord, 2}, {S::JournalRecord, 3}, {S::JournalSeal, 0},   {S::JournalSync, 0},
          {S::JournalDirectorySync, 0}, {S::ApplyExtent, 0}, {S::ApplyExtent, 1}, {S::ApplyExtent, 2},
          {S::ApplyExtent, 3}, {S::ArtifactSync, 0}, {S::RemoveTruncate, 0}, {S::RemoveSync, 0},
          {S::RemoveUnlink, 0}, {S::RemoveDirectorySync, 0}};
}

TEST_F(Commit, StoppedAtEveryStepTheArtifactReopensWhollyOldOrWhollyNew) {
  // Old bytes written whole, and old bytes in a hole and in written zeros, which the journal
  // takes without reading the hole and seals without hashing the zeros byte by byte.
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse artifact" : "whole artifact");
    use_layout(sparse);
    std::vector<std::uint8_t> expected_new;
    {
      Medium m = load();
      expected_new = buffer(m, old_, 1);
      Script recorder;
      Status done = commit_medium(std::get<DiskMedium>(m), &recorder);
      ASSERT_TRUE(done) << done.error().reason;
      // Pins the exact order, so the stop indices in the loop below mean known steps.
      ASSERT_EQ(recorder.seen, full_commit_steps());
      EXPECT_EQ(read_file(path_), expected_new);
      EXPECT_FALSE(fs::exists(journal_));
    }
    ASSERT_NE(expected_new, old_);
    const std::vector<Step> steps = full_commit_steps();
    // Up to the journal's truncation a sealed journal (or none that could have touched the file)
    // remains; after it the empty journal is discarded and the new image stands.
    const std::size_t truncation = std::find(steps.begin(), steps.end(), Step{DurableStep::RemoveTruncate, 0}) -
                                   steps.begin();
    bool saw_mix = false;
    for (std::size_t n = 0; n < steps.size(); ++n) {
      SCOPED_TRACE(format_text("stopped before step {} ({}, {})", n, static_cast<int>(steps[n].first),
                               steps[n].second));
      // Each stop starts from the old file again, so no run builds on a previous partial commit.
      lay_old();
      {
        Medium m = load();
        // Same seed, same edits, so every run commits the same new image.
        ASSERT_EQ(buffer(m, old_, 1), expected_new);
        Script stop = Script::stop_at(n);
        ASSERT_FALSE(commit_medium(std::get<DiskMedium>(m), &stop));
        ASSERT_EQ(stop.seen.size(), n + 1);
      }
      const std::vector<std::uint8_t> left = read_file(path_);
      // Set only by stops between applies, when the file holds some new extents and some old.
      saw_mix = saw_mix || (left != old_ && left != expected_new);
      // Alternates writable and read-only reopens, so reconciliation runs under both.
      const std::vector<std::uint8_t> reopened = reopen(n % 2 == 0);
      EXPECT_EQ(reopened, n <= truncation ? old_ : expected_new);
    }
    // The stops inside the apply really left the file half-written before it was reopened.
    EXPECT_TRUE(saw_mix);
  }
}

TEST_F(Commit, ReconciliationStoppedAtEveryStepStillComesBackOld) {
  // A commit stopped halfway through applying: the file is a mix, the sealed journal beside it.
  std::vector<std::uint8_t> expected_new;
  {
    Medium m = load();
    expected_new = buffer(m, old_, 1);
    // Steps 9 and 10 applied extents 0 and 2; the capture of extent 3 is left, so the file is
    // neither old nor new.
    Script stop = Script::stop_at(11);  // before the third extent is applied
    ASSERT_FALSE(commit_medium(std::get<DiskMedium>(m), &stop));
  }
  const std::vector<std::uint8_t> mixed = read_file(path_);
  const std::vector<std::uint8_t> journal = read_file(journal_);
  ASSERT_NE(mixed, old_);
  ASSERT_NE(mixed, expected_new);

  Script recorder;
  ASSERT_TRUE(reconcile_before_open(path_, &recorder));
  using S = DurableStep;
  // Replay of all four captured regions, the cut, then the same four retirement steps a commit
  // ends with.
  const std::vector<Step> steps = {{S::ReplayRecord, 0}, {S::ReplayRecord, 1}, {S::ReplayRecord, 2},
                                   {S::ReplayRecord, 3}, {S::ReplayCut, 0},    {S::RemoveTruncate, 0},
                                   {S::RemoveSync, 0},   {S::RemoveUnlink, 0}, {S::RemoveDirectorySync, 0}};
  ASSERT_EQ(recorder.seen, steps);
  for (std::size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE(format_text("reconciliation stopped before step {}", n));
    // Each stop starts from the same mixed file and sealed journal.
    write_file(path_, mixed);
    write_file(journal_, journal);
    Script stop = Script::stop_at(n);
    ASSERT_FALSE(reconcile_before_open(path_, &stop));
    // Wherever reconciliation stopped, the next open replays again and reaches the old image, so
    // replay must give the same result however often it runs.
    EXPECT_EQ(reopen(n % 2 == 1), old_);
  }
}

TEST_F(Commit, ReplayedJournalThatCannotBeRemovedRefusesTheOpen) {
  {
    Medium m = load();
    buffer(m, old_, 1);
    Script stop = Script::stop_at(11);
    ASSERT_FALSE(commit_medium(std::get<DiskMedium>(m), &stop));
  }
  const std::vector<std::uint8_t> mixed = read_file(path_);
  const std::vector<std::uint8_t> journal = read_file(journal_);
  // Failing either retirement step before the emptied journal is on storage leaves a journal that
  // could be replayed, so the open is refused though the file is already old.
  for (DurableStep step : {DurableStep::RemoveTruncate, DurableStep::RemoveSync}) {
    SCOPED_TRACE(static_cast<int>(step));
    write_file(path_, mixed);
    write_file(journal_, journal);
    Script fail = Script::fail_at({{step, 0}});
    Status done = reconcile_before_open(path_, &fail);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().category, ErrorCategory::Io);
    EXPECT_EQ(done.error().reason,
              format_text("the recovery journal '{}' put '{}' back to its state before an interrupted commit, but "
                          "cannot be removed: {}; refusing to go on while it could be replayed over later changes",
                          journal_, path_, io_text(EIO)));
    // The old image is back; the next open that can remove the journal goes on.
    EXPECT_EQ(read_file(path_), old_);
    EXPECT_TRUE(fs::exists(journal_));
    EXPECT_EQ(reopen(true), old_);
  }
}

TEST_F(Commit, JournalHoldsTheOldBytesOfEveryRegionAboutToChange) {
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse artifact" : "whole artifact");
    use_layout(sparse);
    // The artifact's permission bits carry over to the journal, which holds its bytes.
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    {
      Medium m = load();
      buffer(m, old_, 1);
      // Before ApplyExtent 0: the journal is sealed and synced, the directory too, and the file is
      // untouched.
      Script stop = Script::stop_at(9);  // journal sealed and on storage, nothing applied
      ASSERT_FALSE(commit_medium(std::get<DiskMedium>(m), &stop));
    }
    EXPECT_EQ(read_file(path_), old_);
    struct stat st;
    ASSERT_EQ(::stat(journal_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read back field by field: magic, old and new length, count, records, seal.
    const std::vector<std::uint8_t> j = read_file(journal_);
    // Eight bytes little-endian from the given offset; at() makes a short journal fail rather than
    // read past the end.
    const auto u64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | j.at(at + i);
      return v;
    };
    ASSERT_GE(j.size(), 40u);
    EXPECT_EQ(std::string(j.begin(), j.begin() + 8), "KLVUNDO1");
    // Old and new lengths are both the image size, because edits past the end do not grow the
    // image.
    EXPECT_EQ(u64(8), kImageBytes);
    EXPECT_EQ(u64(16), kImageBytes);
    // Four records: extent 1 is untouched and extent 6 lies wholly past the end.
    ASSERT_EQ(u64(24), 4u);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {
        {0, kExtent}, {2 * kExtent, kExtent}, {3 * kExtent, kExtent}, {4 * kExtent, 1000}};
    // Each record is offset, length and that many old bytes; the second starts at 32 + 16 + 65536
    // = 65584.
    std::size_t pos = 32;
    for (const auto& [offset, length] : regions) {
      EXPECT_EQ(u64(pos), offset);
      EXPECT_EQ(u64(pos + 8), length);
      EXPECT_TRUE(std::equal(j.begin() + pos + 16, j.begin() + pos + 16 + length, old_.begin() + offset));
      pos += 16 + length;
    }
    // Exactly eight bytes of seal follow the last record.
    ASSERT_EQ(pos + 8, j.size());
    // The seal is a 64-bit xor-then-multiply hash over every byte before it.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < pos; ++i) {
      h ^= j[i];
      h *= 0x100000001b3ULL;
    }
    EXPECT_EQ(u64(pos), h);
    // Removed so the next layout starts without a journal.
    fs::remove(journal_);
  }
}

TEST_F(Commit, FailureAtEachStepLeavesAStateTheCommitCanBeRetriedFrom) {
  using S = DurableStep;
  // Failing any journal step leaves the file old and the journal gone, and the writes stay
  // buffered.
  const std::string journal_failed =
      format_text("cannot record the commit's recovery journal '{}': {}", journal_, io_text(EIO));
  const std::string retire_failed =
      format_text("cannot retire the commit's recovery journal '{}': {}", journal_, io_text(EIO));
  enum class After { Old, New };
  struct Case {
    Step step;
    std::string error;  // empty: the commit succeeds
    After file;         // what the file holds when the commit answers
    bool modified;      // whether the medium still holds the writes as uncommitted
  };
  const std::vector<Case> cases = {
      {{S::JournalCreate, 0}, journal_failed, After::Old, true},
      {{S::JournalHeader, 0}, journal_failed, After::Old, true},
      {{S::JournalRecord, 2}, journal_failed, After::Old, true},
      {{S::JournalSeal, 0}, journal_failed, After::Old, true},
      {{S::JournalSync, 0}, journal_failed, After::Old, true},
      {{S::JournalDirectorySync, 0}, journal_failed, After::Old, true},
      // A failed apply is undone from the journal at once.
      {{S::ApplyExtent, 0}, format_text("write to '{}' failed: {}", path_, io_text(EIO)), After::Old, true},
      {{S::ApplyExtent, 3}, format_text("write to '{}' failed: {}", path_, io_text(EIO)), After::Old, true},
      {{S::ArtifactSync, 0}, format_text("flush '{}' failed: {}", path_, io_text(EIO)), After::Old, true},
      // Applied and flushed: the committed state is kept and the retire failure reported.
      {{S::RemoveTruncate, 0}, retire_failed, After::New, false},
      {{S::RemoveSync, 0}, retire_failed, After::New, false},
      // Once the emptied journal is on storage, the rest only tidies up.
      {{S::RemoveUnlink, 0}, "", After::New, false},
      {{S::RemoveDirectorySync, 0}, "", After::New, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_text("failing step ({}, {})", static_cast<int>(c.step.first), c.step.second));
    write_file(path_, old_);
    Medium m = load();
    (void)raw_plane(m);  // the raw plane has cached the old file
    const std::vector<std::uint8_t> expected_new = buffer(m, old_, 1);
    Script fail = Script::fail_at({c.step});
    Status done = commit_medium(std::get<DiskMedium>(m), &fail);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().reason;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().category, ErrorCategory::Io);
      EXPECT_EQ(done.error().reason, c.error);
    }
    const std::vector<std::uint8_t>& now = c.file == After::Old ? old_ : expected_new;
    EXPECT_EQ(read_file(path_), now);
    // The byte plane must agree with the file whether the commit failed or succeeded.
    EXPECT_EQ(raw_plane(m), now);
    // The content view always shows the buffered writes, whatever the file holds.
    EXPECT_EQ(content(m), expected_new);
    EXPECT_EQ(medium_is_modified(m), c.modified);
    EXPECT_FALSE(std::get<DiskMedium>(m).poison);
    // After an old-state failure no journal stays behind to be replayed over later changes.
    if (c.file == After::Old) EXPECT_FALSE(fs::exists(journal_));

    // Whatever failed, the next commit goes through (with more writes where the first held).
    const std::vector<std::uint8_t> newest = c.modified ? expected_new : buffer(m, expected_new, 50);
    Status again = medium_commit(m);
    ASSERT_TRUE(again) << again.error().reason;
    EXPECT_EQ(read_file(path_), newest);
    EXPECT_EQ(raw_plane(m), newest);
    EXPECT_FALSE(medium_is_modified(m));
    EXPECT_FALSE(fs::exists(journal_));
  }
}

TEST_F(Commit, AnUndoThatFailsTooPoisonsTheMediumAndTheNextOpenReconciles) {
  {
    Medium m = load();
    const std::vector<std::uint8_t> expected_new = buffer(m, old_, 1);
    // The apply of extent 3's record fails, then the undo's first replay fails too, so neither the
    // old nor the new image can be put back in this session.
    Script fail = Script::fail_at({{DurableStep::ApplyExtent, 2}, {DurableStep::ReplayRecord, 0}});
    Status done = commit_medium(std::get<DiskMedium>(m), &fail);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().reason, format_text("write to '{}' failed: {}", path_, io_text(EIO)));
    const std::string poison =
        format_text("a commit on '{}' failed partway and could not be undone in this session; reopen the disk to "
                    "reconcile it",
                    path_);
    ASSERT_EQ(std::get<DiskMedium>(m).poison, poison);
    EXPECT_TRUE(fs::exists(journal_));
    EXPECT_TRUE(medium_is_modified(m));

    // A poisoned medium refuses both commits and reads with the same text until reopened.
    Status again = medium_commit(m);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().category, ErrorCategory::Io);
    EXPECT_EQ(again.error().reason, poison);
    std::vector<std::uint8_t> sector(512);
    auto read = content_read_at(m, 0, sector);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, poison);
    // The file is left mixed; only reopening, which replays the journal, restores it.
    EXPECT_NE(read_file(path_), old_);
  }
  // A read-only open still reconciles.
  EXPECT_EQ(reopen(false), old_);
}

TEST_F(Commit, CommittedBytesAnswerEveryViewOfTheMedium) {
  Medium m = load();
  EXPECT_EQ(raw_plane(m), old_);
  const std::vector<std::uint8_t> expected_new = buffer(m, old_, 1);
  // Buffered writes leave the byte plane at the old image until the commit.
  EXPECT_EQ(raw_plane(m), old_);
  EXPECT_EQ(content(m), expected_new);
  EXPECT_TRUE(medium_is_modified(m));
  Status done = medium_commit(m);
  ASSERT_TRUE(done) << done.error().reason;
  EXPECT_FALSE(medium_is_modified(m));
  EXPECT_EQ(read_file(path_), expected_new);
  EXPECT_EQ(raw_plane(m), expected_new);
  EXPECT_EQ(content(m), expected_new);
  EXPECT_EQ(medium_image_size_bytes(m), kImageBytes);
  // Nothing left to do: a second commit only flushes.
  EXPECT_TRUE(medium_commit(m));
  EXPECT_EQ(read_file(path_), expected_new);
}

TEST_F(Commit, WritesWhollyPastTheImageCaptureNothingAndWriteNoJournal) {
  Medium m = load();
  // Both edits start beyond the 263144-byte image: nothing to capture, so no step is consulted at
  // all.
  buffer(m, old_, 1, {{5 * kExtent + 10, 50}, {7 * kExtent, 10}});
  ASSERT_TRUE(medium_is_modified(m));
  Script recorder;
  Status done = commit_medium(std::get<DiskMedium>(m), &recorder);
  ASSERT_TRUE(done) << done.error().reason;
  EXPECT_TRUE(recorder.seen.empty());
  // Those writes are still dropped from the modified state, although the file keeps its size.
  EXPECT_FALSE(medium_is_modified(m));
  EXPECT_EQ(read_file(path_), old_);
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(Commit, JournalNameTakenByASymlinkIsNeverWrittenThrough) {
  const std::string decoy = (dir_ / "decoy").string();
  const std::vector<std::uint8_t> decoy_bytes = random_bytes(1000, 8);
  write_file(decoy, decoy_bytes);
  Medium m = load();
  const std::vector<std::uint8_t> expected_new = buffer(m, old_, 1);
  // A link at the journal's name, pointing to an existing file, must not be followed.
  fs::create_symlink(decoy, journal_);
  Status done = medium_commit(m);
  ASSERT_FALSE(done);
  // The journal open refuses the link with ELOOP, leaving the decoy untouched and the writes
  // buffered.
  EXPECT_EQ(done.error().reason,
            format_text("cannot record the commit's recovery journal '{}': {}", journal_, io_text(ELOOP)));
  EXPECT_EQ(read_file(decoy), decoy_bytes);
  EXPECT_TRUE(fs::is_symlink(journal_));
  EXPECT_EQ(read_file(path_), old_);
  EXPECT_TRUE(medium_is_modified(m));
  fs::remove(journal_);
  // With the name free, the same buffered writes commit.
  ASSERT_TRUE(medium_commit(m));
  EXPECT_EQ(read_file(path_), expected_new);
}

TEST_F(Commit, UnnamedSourceHandleRefusesACommitThatNeedsItsJournal) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Unlinking leaves the handle open with no path for the journal to be placed beside.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto d = open_handed_over(share_fd(fd), raw_declaration());
  ASSERT_TRUE(d) << d.error().reason;
  ASSERT_FALSE(d->path_text);
  Medium m = disk_medium(std::move(*d), kExtent);
  // Nothing buffered: a flush, which needs no name.
  EXPECT_TRUE(medium_commit(m));
  buffer(m, old_, 1);
  Status done = medium_commit(m);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().category, ErrorCategory::Unsupported);
  EXPECT_EQ(done.error().reason,
            "this medium's source handle has no recoverable name, and a durable commit lands its recovery journal "
            "beside the artifact: commit through a handle whose file this host can name, or keep the changes in the "
            "session");
  // The refusal keeps the buffered writes.
  EXPECT_TRUE(medium_is_modified(m));
}

TEST_F(Commit, MediaWithoutWriteAuthorityRefuseEvenAnEmptyCommit) {
  {
    // Refused even with nothing buffered.
    Medium m = load(false);
    Status done = medium_commit(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().category, ErrorCategory::ReadOnly);
    EXPECT_EQ(done.error().reason, format_text("'{}' was opened for reading; write actions are denied", path_));
  }
  {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto d = open_handed_over(share_fd(fd), raw_declaration());
    ASSERT_TRUE(d) << d.error().reason;
    Medium m = disk_medium(std::move(*d), kExtent);
    Status done = medium_commit(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().category, ErrorCategory::ReadOnly);
    EXPECT_EQ(done.error().reason,
              format_text("'{}' was handed over on a handle that affords no write;                      write actions "
                          "are denied",
                          path_));
  }
  EXPECT_EQ(read_file(path_), old_);
}

TEST_F(Commit, DegradedMediumRefusesCommit) {
  if (!kvtest::have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat not installed";
  // A 1.44 MB FAT12 volume cut to half its declared size opens degraded.
  const std::string floppy = (dir_ / "cut.img").string();
  // A 1440 KiB FAT12 volume, 1474560 bytes, cut to half.
  kvtest::run_ok(format_text("mkfs.fat -C {} 1440 >/dev/null", kvtest::shell_quote(floppy)));
  fs::resize_file(floppy, 737280);
  const std::vector<std::uint8_t> before = read_file(floppy);
  auto d = discover_media(floppy, true);
  ASSERT_TRUE(d) << d.error().reason;
  Medium m = medium_from_discovery(std::move(*d), kExtent);
  Status done = medium_commit(m);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().category, ErrorCategory::ReadOnly);
  ASSERT_NE(done.error().rule, nullptr);
  // The refusal names the rule that made the open degraded.
  EXPECT_STREQ(done.error().rule, "source-truncated");
  EXPECT_EQ(done.error().reason,
            format_text("'{}' opened degraded (source-truncated) and is read-only for this session's whole life: the "
                        "source holds 737280 bytes where 1474560 were declared, so write authority was never "
                        "established",
                        floppy));
  // The cut file is left exactly as it was.
  EXPECT_EQ(read_file(floppy), before);
}

TEST(CommitDispatch, EachKindAnswersCommitItsOwnWay) {
  {
    ArchiveMedium archive;
    archive.opened.archive.name = "/media/set.zip";
    Medium m = std::move(archive);
    Status done = medium_commit(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().category, ErrorCategory::Unsupported);
    // Only the message's start is compared, via rfind at position 0.
    EXPECT_EQ(done.error().reason.rfind("'commit' addresses a space and '/media/set.zip' holds an archive medium", 0),
              0u);
  }
  {
    FluxMediumRecord flux;
    flux.container_name = "/media/disk.mfi";
    flux.format_spelling = "mfi";
    Medium m = std::move(flux);
    Status done = medium_commit(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().variant, ErrorVariant::InvalidImage);
    EXPECT_EQ(done.error().name, "mfi");
    EXPECT_EQ(done.error().reason.rfind("'commit' addresses a byte plane and '/media/disk.mfi' holds a flux medium", 0),
              0u);
  }
  const AuthoredKind* kind = find_authored_kind("flexible-3.5-hd");
  ASSERT_NE(kind, nullptr);
  {
    // A blank authored medium, with no content size or storage, is refused.
    AuthoredMedium blank;
    blank.kind = kind;
    blank.article = kind->article;
    Medium m = std::move(blank);
    Status done = medium_commit(m);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().reason.rfind("'commit' addresses content and this authored medium is a blank 3.5-inch", 0),
              0u);
  }
  {
    AuthoredMedium authored;
    authored.kind = kind;
    authored.article = kind->article;
    authored.content_size = 4096;
    // Content of 4096 bytes, a cache, and in-memory storage the test keeps a reference to.
    authored.cache = std::make_unique<SessionCache>(1, false);
    auto storage = std::make_unique<kvtest::MemoryDevice>(std::vector<std::uint8_t>(4096, 0));
    kvtest::MemoryDevice& stored = *storage;
    authored.storage = std::move(storage);
    Medium m = std::move(authored);
    const std::vector<std::uint8_t> bytes = random_bytes(100, 3);
    ASSERT_TRUE(content_write_at(m, 1000, bytes));
    ASSERT_TRUE(medium_commit(m));
    // The commit lands the bytes in the storage at the same offset.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stored.bytes().begin() + 1000));
    EXPECT_FALSE(medium_is_modified(m));
  }
}

}  // namespace
