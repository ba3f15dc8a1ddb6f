// Claims, exclusive creation, session storage, atomic placement and handle names, against the
// real filesystem.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/format_text.hpp"
#include "io/claim.hpp"
#include "io/handle_name.hpp"
#include "io/placement.hpp"
#include "io/session_storage.hpp"
#include "os/files.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

// These are the exact refusals open_claimed gives. A writer is refused when anyone holds the file
// open; a reader is refused only when someone holds write access.
std::string claim_refusal(const std::string& path, bool writable) {
  return writable ? format_text("cannot claim '{}' for writing: another process has the file open", path)
                  : format_text("cannot claim '{}' for reading: another process holds write access", path);
}

// Runs `body` in a forked child and answers its exit status (0 means it held up its side).
template <class F>
int in_child(F&& body) {
  // body runs only in the child. An exception keeps the code at 1, and _exit skips the test
  // framework's exit handlers in the copy of the process.
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which no test treats as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that holds a claim until told to let go.
class ClaimingChild {
 public:
  ClaimingChild(const std::string& path, bool writable) {
    // ready_ carries the child's one-byte answer about the claim. release_ keeps the child, and
    // its claim, alive until the parent writes to it.
    if (pipe(ready_) != 0 || pipe(release_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(release_[1]);
      // The claim lives in the child until _exit, so it is held for exactly as long as the child
      // waits on release_.
      auto claim = open_claimed(path, writable);
      const char state = claim ? 'y' : 'n';
      (void)!write(ready_[1], &state, 1);
      char go;
      (void)!read(release_[0], &go, 1);
      _exit(0);
    }
    // Each side closes the pipe ends it does not use. Without this, a child that died early would
    // leave the parent's read blocked instead of seeing end of file.
    close(ready_[1]);
    close(release_[0]);
    char state = 0;
    // This blocks until the child has tried to claim. End of file or a 'n' answer both count as
    // not held.
    held_ = read(ready_[0], &state, 1) == 1 && state == 'y';
  }
  ~ClaimingChild() { release(); }
  bool held() const { return held_; }
  // The write lets the child exit. waitpid makes sure its claim is gone before returning, and pid_
  // = -1 stops the destructor from releasing twice.
  void release() {
    if (pid_ <= 0) return;
    (void)!write(release_[1], "x", 1);
    close(release_[1]);
    close(ready_[0]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int ready_[2];
  int release_[2];
  pid_t pid_ = -1;
  bool held_ = false;
};

struct ClaimCase {
  bool first_writes;
  bool second_writes;
  bool conflict;
};

// Of the four combinations, only two readers may share a file.
const ClaimCase kClaimCases[] = {
    {false, false, false},  // readers share
    {false, true, true},    // a reader keeps writers out
    {true, false, true},    // a writer keeps readers out
    {true, true, true},     // and other writers
};

}  // namespace

TEST(ClaimFiles, ClaimsWithinOneProcessConflictAsAcrossProcesses) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::write_file(path, kvtest::random_bytes(1000, 1));
  for (const ClaimCase& c : kClaimCases) {
    SCOPED_TRACE(format_text("first {} second {}", c.first_writes, c.second_writes));
    auto first = open_claimed(path, c.first_writes);
    ASSERT_TRUE(first.has_value());
    auto second = open_claimed(path, c.second_writes);
    if (!c.conflict) {
      EXPECT_TRUE(second.has_value());
      continue;
    }
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().category, ErrorCategory::Locked);
    EXPECT_EQ(second.error().reason, claim_refusal(path, c.second_writes));
    // A claim conflict carries no rule, only the category and the reason.
    EXPECT_EQ(second.error().rule, nullptr);
    // The claim lasts as long as the last holder of the shared handle.
    SharedFile kept = *first;
    first->reset();
    EXPECT_FALSE(open_claimed(path, c.second_writes).has_value());
    kept.reset();
    EXPECT_TRUE(open_claimed(path, c.second_writes).has_value());
  }
}

TEST(ClaimFiles, ClaimsAcrossProcessesInBothDirections) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::write_file(path, kvtest::random_bytes(1000, 2));
  for (const ClaimCase& c : kClaimCases) {
    SCOPED_TRACE(format_text("first {} second {}", c.first_writes, c.second_writes));
    {
      // Another process holds the first claim.
      ClaimingChild child(path, c.first_writes);
      ASSERT_TRUE(child.held());
      auto second = open_claimed(path, c.second_writes);
      EXPECT_EQ(second.has_value(), !c.conflict);
      if (!second) {
        EXPECT_EQ(second.error().category, ErrorCategory::Locked);
        EXPECT_EQ(second.error().reason, claim_refusal(path, c.second_writes));
      }
      // Dropping any claim this process got means the reopen below depends only on the child's
      // claim having ended.
      second = Result<SharedFile>();
      child.release();
      // The claim ended with the other process's handle.
      EXPECT_TRUE(open_claimed(path, c.second_writes).has_value());
    }
    {
      // This process holds it; another process asks.
      auto first = open_claimed(path, c.first_writes);
      ASSERT_TRUE(first.has_value());
      // Each child outcome has its own exit code: 2 for an unexpected refusal, 3 for an unexpected
      // success, and 4 for the wrong error.
      const int status = in_child([&] {
        auto second = open_claimed(path, c.second_writes);
        if (!c.conflict) return second ? 0 : 2;
        if (second) return 3;
        return second.error().category == ErrorCategory::Locked &&
                       second.error().reason == claim_refusal(path, c.second_writes)
                   ? 0
                   : 4;
      });
      EXPECT_EQ(status, 0);
    }
  }
}

TEST(ClaimFiles, ClosingAnotherDescriptorOfTheFileKeepsTheClaim) {
  // With process-wide record locks, closing any descriptor of the file would drop the claim.
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::write_file(path, kvtest::random_bytes(100, 3));
  auto claim = open_claimed(path, true);
  ASSERT_TRUE(claim.has_value());
  // A second, unclaimed descriptor of the same file is opened and closed while the claim is held.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  // Both another process and this one must still be refused afterwards.
  EXPECT_EQ(in_child([&] { return open_claimed(path, false) ? 1 : 0; }), 0);
  EXPECT_FALSE(open_claimed(path, false).has_value());
}

TEST(ClaimFiles, OtherOpenFailuresAreIoWithThePlatformText) {
  kvtest::TempDir dir;
  const std::string missing = dir / "missing.img";
  const std::string directory = dir.path().string();
  struct Case {
    std::string path;
    bool writable;
    std::string reason;
  } cases[] = {
      {missing, false, format_text("cannot open '{}' for reading: No such file or directory", missing)},
      {missing, true, format_text("cannot open '{}' for writing: No such file or directory", missing)},
      {directory, false, format_text("cannot open '{}' for reading: Is a directory", directory)},
      {directory, true, format_text("cannot open '{}' for writing: Is a directory", directory)},
  };
  for (const Case& c : cases) {
    // Open failures other than a held claim keep the platform's error text and the Io category.
    auto opened = open_claimed(c.path, c.writable);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().category, ErrorCategory::Io);
    EXPECT_EQ(opened.error().reason, c.reason);
  }
}

TEST(ClaimFiles, CreateNewNeverOpensWhatExists) {
  kvtest::TempDir dir;
  const std::string fresh = dir / "new.img";
  auto created = create_new_claimed(fresh);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::exists(fresh));
  // The new file is claimed by its writer.
  auto reader = open_claimed(fresh, false);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().category, ErrorCategory::Locked);

  const std::string target = dir / "target";
  kvtest::write_file(target, {1, 2, 3});
  const std::string link = dir / "link";
  fs::create_symlink(target, link);
  const std::string dangling = dir / "dangling";
  fs::create_symlink(dir / "nowhere", dangling);
  const std::string exists_text =
      "cannot create '{}': something is already there, and this library never overwrites a destination it did not "
      "create";
  // The cases are an existing file, a link to one, and a dangling link. All are refused, the
  // target keeps its bytes, and the dangling link's target is never created.
  for (const std::string& path : {fresh, target, link, dangling}) {
    auto again = create_new_claimed(path);
    ASSERT_FALSE(again.has_value()) << path;
    EXPECT_EQ(again.error().category, ErrorCategory::Io);
    // fmt::runtime is needed because exists_text is a runtime string, not a compile-time format
    // string.
    EXPECT_EQ(again.error().reason, format_text(fmt::runtime(exists_text), path));
  }
  EXPECT_EQ(kvtest::read_file(target), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  const std::string no_dir = dir / "absent" / "x.img";
  auto failed = create_new_claimed(no_dir);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, format_text("cannot create '{}': No such file or directory", no_dir));
}

TEST(ClaimFiles, HandedOverHandlesAreDuplicatedWithoutALock) {
  kvtest::TempDir dir;
  const std::string path = dir / "disk.img";
  kvtest::write_file(path, kvtest::random_bytes(64, 4));
  auto claim = open_claimed(path, true);
  ASSERT_TRUE(claim.has_value());
  // The caller's own descriptor: duplicating it takes no lock, so it succeeds under a claim.
  const int callers = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(callers, 0);
  auto copy = os::duplicate_descriptor(callers);
  ::close(callers);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE((*copy)->fd(), callers);
  EXPECT_TRUE(::fcntl((*copy)->fd(), F_GETFD) & FD_CLOEXEC);
  std::uint8_t byte = 0;
  EXPECT_TRUE(read_exact_at(**copy, 10, std::span<std::uint8_t>(&byte, 1)).has_value());
  // random_bytes with the same length and seed regenerates the file's bytes, so offset 10 can be
  // compared.
  EXPECT_EQ(byte, kvtest::random_bytes(64, 4)[10]);
  EXPECT_TRUE(::fcntl((*claim)->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(ClaimFiles, HandleNamesAreConfirmedByIdentity) {
  kvtest::TempDir dir;
  // The path is canonicalised because the name recovered from the kernel is the resolved path.
  const std::string path = fs::canonical(dir.path()).string() + "/disk.img";
  kvtest::write_file(path, {9});
  auto file = open_claimed(path, false);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(recover_handle_name(**file), std::optional<std::string>(path));

  // Renamed: the kernel follows it, and the new name names the same file.
  const std::string moved = fs::canonical(dir.path()).string() + "/moved.img";
  fs::rename(path, moved);
  EXPECT_EQ(recover_handle_name(**file), std::optional<std::string>(moved));

  // Replaced by another file under the same name: no name.
  fs::remove(moved);
  kvtest::write_file(moved, {9});
  // The new file under the old name is a different file, so the name is not confirmed and nothing
  // is answered.
  EXPECT_EQ(recover_handle_name(**file), std::nullopt);

  // A pipe and a session storage file have no name.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FileHandle read_end(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(recover_handle_name(read_end), std::nullopt);
  auto storage = create_session_storage();
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(recover_handle_name(**storage), std::nullopt);
}

TEST(ClaimFiles, PositionalLoopsReportTheirOwnEnds) {
  kvtest::TempDir dir;
  auto file = create_new_claimed(dir / "f");
  ASSERT_TRUE(file.has_value());
  const auto bytes = kvtest::random_bytes(10000, 5);
  ASSERT_TRUE(write_all_at(**file, 5, bytes).has_value());
  std::vector<std::uint8_t> back(10000);
  ASSERT_TRUE(read_exact_at(**file, 5, back).has_value());
  EXPECT_EQ(back, bytes);
  // The file holds 10005 bytes. Reading 10000 from offset 6 needs one byte more and reports end of
  // file.
  auto short_read = read_exact_at(**file, 6, back);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().text(), "unexpected end of file");
  // An offset+length past what a file offset can hold is refused, not wrapped.
  EXPECT_FALSE(write_all_at(**file, UINT64_MAX - 2, bytes).has_value());
  EXPECT_FALSE(read_exact_at(**file, UINT64_MAX - 2, back).has_value());
}

namespace {

// The counter a session storage file was created with, from the name the kernel keeps for it.
std::optional<std::uint64_t> storage_counter(const FileHandle& file) {
  // This answers nullopt when the descriptor has no readable name or the name does not match this
  // process's session pattern.
  auto name = os::descriptor_path(file.fd());
  if (!name) return std::nullopt;
  std::smatch m;
  // An unlinked file's kernel name ends in " (deleted)". The digits before .tmp are the counter.
  const std::regex pattern(format_text(R"(/kolvatine-session-{}-(\d+)\.tmp \(deleted\)$)", getpid()));
  if (!std::regex_search(*name, m, pattern)) return std::nullopt;
  return std::stoull(m[1].str());
}

}  // namespace

TEST(SessionStorage, PrivateUnlinkedFilesWithConsecutiveNames) {
  kvtest::TempDir dir;
  // The temporary directory is redirected to dir for this scope, so session files land where they
  // can be inspected.
  kvtest::ScopedTmpdir tmpdir(dir.path().string());
  auto a = create_session_storage();
  auto b = create_session_storage();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  const auto na = storage_counter(**a);
  const auto nb = storage_counter(**b);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(*nb, *na + 1);
  // Nothing is left under the name, and nobody else may open the file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  struct stat st;
  ASSERT_EQ(fstat((*a)->fd(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl((*a)->fd(), F_GETFD) & FD_CLOEXEC);
  const auto bytes = kvtest::random_bytes(70000, 6);
  // Writing at 65536 leaves a hole before the data. The read back checks the data round-trips at
  // that offset.
  ASSERT_TRUE(write_all_at(**a, 65536, bytes).has_value());
  std::vector<std::uint8_t> back(bytes.size());
  ASSERT_TRUE(read_exact_at(**a, 65536, back).has_value());
  EXPECT_EQ(back, bytes);
}

TEST(SessionStorage, NeverFollowsOrReusesAPlantedName) {
  kvtest::TempDir dir;
  kvtest::ScopedTmpdir tmpdir(dir.path().string());
  auto probe = create_session_storage();
  ASSERT_TRUE(probe.has_value());
  // The probe reveals the counter, so the name the next call will pick, n + 1, can be planted in
  // advance as a symlink.
  const auto n = storage_counter(**probe);
  ASSERT_TRUE(n.has_value());
  const std::string target = dir / "victim";
  kvtest::write_file(target, {1, 2, 3});
  const std::string planted = dir / session_storage_name(getpid(), *n + 1);
  fs::create_symlink(target, planted);
  auto refused = create_session_storage();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, ErrorCategory::Io);
  // Creation refuses the existing name instead of following the link, and the link's target keeps
  // its bytes.
  EXPECT_EQ(refused.error().reason, format_text("cannot create session storage '{}': File exists", planted));
  EXPECT_EQ(kvtest::read_file(target), (std::vector<std::uint8_t>{1, 2, 3}));
  // The next name is free again.
  EXPECT_TRUE(create_session_storage().has_value());
}

TEST(SessionStorage, MissingTemporaryDirectoryIsRefusedWithThePath) {
  kvtest::TempDir dir;
  const std::string absent = dir / "absent";
  kvtest::ScopedTmpdir tmpdir(absent);
  auto refused = create_session_storage();
  ASSERT_FALSE(refused.has_value());
  const std::regex pattern(format_text(
      R"(cannot create session storage '{}/kolvatine-session-{}-\d+\.tmp': No such file or directory)", absent,
      getpid()));
  // The reason names the full path that was attempted, including this process's id and the
  // counter.
  EXPECT_TRUE(std::regex_match(refused.error().reason, pattern)) << refused.error().reason;
}

namespace {

// Sorted so the result compares equal regardless of the order the directory lists entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Placement, TemporaryNamesSitBesideTheDestination) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string destination;
    std::string prefix;
  } cases[] = {
      {"/some/dir/out.img", "/some/dir/.out.img.part-" + pid + "-"},
      {"out.img", ".out.img.part-" + pid + "-"},
      {"/some/dir/", "/some/dir/.artifact.part-" + pid + "-"},
  };
  for (const Case& c : cases) {
    const std::string name = temp_artifact_name(c.destination);
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    const std::string nanos = name.substr(c.prefix.size());
    ASSERT_FALSE(nanos.empty());
    EXPECT_TRUE(std::all_of(nanos.begin(), nanos.end(), ::isdigit)) << name;
    // The trailing number stays below one billion.
    EXPECT_LT(std::stoull(nanos), 1000000000ull);
  }
}

TEST(Placement, WritesANewArtifactAndLeavesNothingElse) {
  kvtest::TempDir dir;
  const auto bytes = kvtest::random_bytes(200000, 7);
  const std::string dest = dir / "out.img";
  ASSERT_TRUE(write_artifact_atomically(dest, bytes).has_value());
  EXPECT_EQ(kvtest::read_file(dest), bytes);
  const std::string empty = dir / "empty.img";
  ASSERT_TRUE(write_artifact_atomically(empty, {}).has_value());
  EXPECT_EQ(fs::file_size(empty), 0u);
  // Only the two destinations remain: no part file is left behind, even for the empty artifact.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty.img", "out.img"}));
}

TEST(Placement, AnExistingDestinationIsRefusedBeforeAnythingIsCreated) {
  kvtest::TempDir dir;
  const std::string dest = dir / "out.img";
  kvtest::write_file(dest, {1, 2, 3});
  const std::string link = dir / "link.img";
  fs::create_symlink(dir / "nowhere", link);
  for (const std::string& path : {dest, link}) {
    auto refused = write_artifact_atomically(path, kvtest::random_bytes(10, 8));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().category, ErrorCategory::Io);
    EXPECT_EQ(refused.error().reason,
              format_text("cannot write '{}': something is already there, and a destination this library did not "
                          "create is never overwritten",
                          path));
  }
  EXPECT_EQ(kvtest::read_file(dest), (std::vector<std::uint8_t>{1, 2, 3}));
  // Nothing is added beside the existing names, so the refusal comes before any temporary file is
  // made.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.img", "out.img"}));
}

TEST(Placement, AFileThatAppearsMeanwhileIsNeverReplaced) {
  kvtest::TempDir dir;
  const std::string dest = dir / "out.img";
  const std::vector<std::uint8_t> theirs = {4, 5, 6};
  std::string seen_temp;
  // The detail overload calls the hook after the temporary file is fully written and before
  // placement. The hook creates the destination, simulating another writer arriving in that
  // window.
  auto refused = detail::write_artifact_atomically(dest, temp_artifact_name(dest), kvtest::random_bytes(5000, 9),
                                                   [&](const std::string& temp) {
                                                     seen_temp = temp;
                                                     EXPECT_EQ(kvtest::read_file(temp).size(), 5000u);
                                                     kvtest::write_file(dest, theirs);
                                                   });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().category, ErrorCategory::Io);
  EXPECT_EQ(refused.error().reason, format_text("cannot put the written artifact in place at '{}': File exists", dest));
  EXPECT_EQ(kvtest::read_file(dest), theirs);
  // After the refusal the other writer's file is intact and the temporary file has been removed.
  EXPECT_FALSE(fs::exists(seen_temp));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.img"}));

  // The same for a writer that streamed into its own temporary file.
  const std::string temp = temp_artifact_name(dest);
  kvtest::write_file(temp, {7});
  // Placing a caller-written temporary file also refuses an existing destination and removes the
  // temporary file.
  auto placed = place_artifact(temp, dest);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(kvtest::read_file(dest), theirs);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.img"}));
}

TEST(Placement, FailedCreateAndWriteLeaveNoPartFile) {
  kvtest::TempDir dir;
  // The temporary file cannot be created: its refusal passes unchanged.
  const std::string in_absent = dir / "absent" / "out.img";
  auto refused = write_artifact_atomically(in_absent, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::regex_match(refused.error().reason,
                               std::regex(R"(cannot create '.*/absent/\.out\.img\.part-\d+-\d+': No such file or directory)")))
      << refused.error().reason;

  // The write fails partway (a file size limit in a child process): the partial file goes.
  const std::string dest = dir / "big.img";
  const int status = in_child([&] {
    // With SIGXFSZ ignored, exceeding the limit makes the write fail with an error instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte size limit makes the 100000-byte write fail partway through.
    struct rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto r = write_artifact_atomically(dest, kvtest::random_bytes(100000, 10));
    if (r) return 11;
    const std::regex pattern(R"(cannot write '.*/\.big\.img\.part-\d+-\d+': File too large)");
    return std::regex_match(r.error().reason, pattern) && r.error().category == ErrorCategory::Io ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  // Checked in the parent after the child exits: neither the destination nor a part file remains.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}
