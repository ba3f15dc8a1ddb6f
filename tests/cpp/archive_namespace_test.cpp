// The namespace over an archive's index: the tree its flat names make, the lookups, the read
// bounds, and a member read piece by piece decoding once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_namespace.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

// Counts the members the namespace asks its reader to open (each one a decode for a deflated
// member).
class CountingReader final : public ArchiveReader {
 public:
  // Forwards every call to the wrapped reader and counts only open_member, so a test can see how
  // many member opens a namespace asked for.
  explicit CountingReader(SharedArchiveReader inner) : inner_(std::move(inner)) {}
  const ArchiveFormatInfo& info() const override { return inner_->info(); }
  std::uint64_t size() const override { return inner_->size(); }
  std::span<const ArchiveEntry> entries() const override { return inner_->entries(); }
  Result<MemberSpan> open_member(std::size_t index) const override {
    ++opens;
    return inner_->open_member(index);
  }
  // Gathered members are passed on without being counted.
  Result<std::vector<MemberSpan>> gather_members(std::span<const std::size_t> indices) const override {
    return inner_->gather_members(indices);
  }
  // Mutable so the const open_member can count; the tests compare it after each read.
  mutable std::atomic<int> opens{0};

 private:
  SharedArchiveReader inner_;
};

struct Namespace {
  SharedFile file;
  std::shared_ptr<CountingReader> reader;
  // The kept member is shared by every namespace built over this one medium, so a second namespace
  // can reuse what the first decoded.
  std::shared_ptr<KeptMember> kept = std::make_shared<KeptMember>();
  std::unique_ptr<ArchiveNamespace> names;
};

Namespace open_namespace(const fs::path& archive) {
  kvtest::OpenedZip zip = kvtest::open_zip_file(archive);
  EXPECT_TRUE(zip.reader.has_value());
  Namespace n;
  n.file = zip.file;
  n.reader = std::make_shared<CountingReader>(*zip.reader);
  n.names = std::make_unique<ArchiveNamespace>(n.reader, n.file, n.kept);
  return n;
}

// What Python's zipfile reads for an entry.
std::vector<std::uint8_t> zipfile_read(const fs::path& archive, const std::string& name) {
  return kvtest::bytes_of(kvtest::run_ok(
      "python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
      kvtest::shell_quote(archive.string()) + " " + kvtest::shell_quote(name)));
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// A directory that exists only because entries are stored beneath it: size 0, with a fact saying
// the names declared it.
Entry implied(const std::string& name) {
  return Entry{name, EntryKind::Directory, 0, {entry_fact("declared-by", "the names of the entries within it")}};
}

// Checks every part of a refusal: the archive variant, the "zip" name, the category and the exact
// reason text.
void expect_archive_refusal(const Error& error, ErrorCategory category, const std::string& reason) {
  EXPECT_EQ(error.variant, ErrorVariant::Archive);
  EXPECT_EQ(error.name, "zip");
  EXPECT_EQ(error.category, category);
  EXPECT_EQ(error.reason, reason);
}

}  // namespace

TEST(ArchiveNamespace, FlatNamesMakeATree) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('tree.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a/b/c.img', bytes(range(256)) * 40)
)");
  Namespace n = open_namespace(dir / "tree.zip");
  ArchiveNamespace& names = *n.names;
  EXPECT_EQ(names.debug_form(), "ArchiveNamespace { format: \"zip\", entries: 1 }");

  // The one stored name "a/b/c.img" yields implied directories "a" and "b"; a leading slash in a
  // lookup is ignored.
  EXPECT_EQ(names.entries("").value(), std::vector<Entry>{implied("a")});
  EXPECT_EQ(names.entries("/a").value(), std::vector<Entry>{implied("b")});
  EXPECT_EQ(names.stat("a/b").value(), std::optional<Entry>(implied("b")));
  // Neither the root nor a missing name has an entry, and listing a missing directory is empty
  // rather than refused.
  EXPECT_EQ(names.stat("").value(), std::nullopt);
  EXPECT_EQ(names.stat("/").value(), std::nullopt);
  EXPECT_EQ(names.stat("x").value(), std::nullopt);
  EXPECT_TRUE(names.entries("x").value().empty());
  expect_archive_refusal(names.entries("a/b/c.img").error(), ErrorCategory::NotDirectory,
                         "'a/b/c.img' names a file, which holds no names");

  const std::string sizes = kvtest::run_ok(
      "python3 -c 'import zipfile; i = zipfile.ZipFile(\"" + (dir / "tree.zip").string() +
      "\").infolist()[0]; print(i.file_size, i.compress_size)'");
  // Python prints "file_size compress_size" followed by a newline; the two numbers are split at
  // the space and the newline.
  const std::string size = sizes.substr(0, sizes.find(' '));
  const std::string packed = sizes.substr(sizes.find(' ') + 1, sizes.find('\n') - sizes.find(' ') - 1);
  const Entry file{"c.img", EntryKind::File, std::stoull(size),
                   {entry_fact("uncompressed-size", size), entry_fact("compressed-size", packed)}};
  EXPECT_EQ(names.stat("a/b/c.img").value(), std::optional<Entry>(file));
  EXPECT_EQ(names.entries("a/b").value(), std::vector<Entry>{file});
  EXPECT_EQ(names.read_file("a/b/c.img").value(), zipfile_read(dir / "tree.zip", "a/b/c.img"));
  expect_archive_refusal(names.read_file("a/b").error(), ErrorCategory::NotFound, "entry 'a/b' not found");
  EXPECT_EQ(names.label().value(), std::nullopt);
  EXPECT_TRUE(names.evidence().value().empty());
}

TEST(ArchiveNamespace, StoredNamesAnswerAsTheIndexHoldsThem) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile('names.zip', 'w') as z:
    z.writestr('d/', b'')
    z.writestr('d/f', b'in d')
    z.writestr('a/b', b'a then b')
    z.writestr('./z', b'dotted')
    z.writestr('dup.txt', b'the first')
    z.writestr('dup.txt', b'the second, longer')
    z.writestr('D/F', b'upper')
)");
  const fs::path archive = dir / "names.zip";
  Namespace n = open_namespace(archive);
  ArchiveNamespace& names = *n.names;

  // A stored directory answers with its stored sizes; reading it finds nothing.
  const std::optional<Entry> d = names.stat("d").value();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Entry{"d", EntryKind::Directory, 0,
                       {entry_fact("uncompressed-size", "0"), entry_fact("compressed-size", "0")}}));
  for (const char* path : {"d", "d/"})
    expect_archive_refusal(names.read_file(path).error(), ErrorCategory::NotFound, "entry 'd' not found");
  // Top-level names appear in the index's order of first appearance, and the stored "./z"
  // contributes a "." directory because stored names are not normalised.
  EXPECT_EQ(names_of(names.entries("").value()), (std::vector<std::string>{"d", "a", ".", "dup.txt", "D"}));
  EXPECT_EQ(names_of(names.entries("d").value()), std::vector<std::string>{"f"});

  // Lookups are normalised, stored names are not, and case counts.
  for (const char* path : {"a/b", "a\\b", "/a/b/", "a/./b", "//a//b"})
    EXPECT_EQ(names.read_file(path).value(), kvtest::bytes_of("a then b")) << path;
  // The lookup "./z" normalises to "z", which matches no stored name.
  EXPECT_EQ(names.stat("./z").value(), std::nullopt);
  expect_archive_refusal(names.read_file("./z").error(), ErrorCategory::NotFound, "entry 'z' not found");
  // Entry names are never walked like host paths.
  for (const char* path : {"a/../a/b", "..", "a\\..\\b"}) {
    const std::string refusal = std::string("path '") + path + "' may not contain '..'";
    EXPECT_EQ(names.read_file(path).error().reason, refusal);
    EXPECT_EQ(names.stat(path).error().reason, refusal);
    EXPECT_EQ(names.entries(path).error().reason, refusal);
    std::vector<std::uint8_t> one(1);
    EXPECT_EQ(names.read_file_at(path, 0, one).error().reason, refusal);
    EXPECT_EQ(names.read_file(path).error().variant, ErrorVariant::Io);
  }
  EXPECT_EQ(names.read_file("D/F").value(), kvtest::bytes_of("upper"));
  EXPECT_EQ(names.read_file("d/f").value(), kvtest::bytes_of("in d"));

  // The first of two entries of one name wins everywhere.
  const std::optional<Entry> dup = names.stat("dup.txt").value();
  ASSERT_TRUE(dup.has_value());
  // The first "dup.txt" holds "the first", nine bytes; the longer second one never answers.
  EXPECT_EQ(dup->size_bytes, 9u);
  EXPECT_EQ(names.read_file("dup.txt").value(), kvtest::bytes_of("the first"));
  std::vector<std::uint8_t> piece(3);
  // Offset 6 into "the first" lands on the 'r', so three bytes read "rst".
  ASSERT_TRUE(names.read_file_at("dup.txt", 6, piece).has_value());
  EXPECT_EQ(piece, kvtest::bytes_of("rst"));
}

TEST(ArchiveNamespace, ReadsAreBoundedBeforeAnythingIsDecoded) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('limit.bin', b'\x5a' * (64 << 20))
    z.writestr('over.bin', b'\x5a' * ((64 << 20) + 1))
)");
  Namespace n = open_namespace(dir / "big.zip");
  ArchiveNamespace& names = *n.names;

  // The entry-whole cap is 64 MiB, 67108864 bytes, so over.bin at one byte more is refused from
  // its index size before any member is opened.
  auto over = names.read_file("over.bin");
  ASSERT_FALSE(over.has_value());
  expect_archive_refusal(over.error(), ErrorCategory::Unsupported,
                         "'over.bin' holds 67108865 bytes and copying an entry whole is bounded to 67108864; read it "
                         "in parts, or load it into a device of its own");
  EXPECT_EQ(n.reader->opens, 0);

  std::vector<std::uint8_t> one(1);
  std::vector<std::uint8_t> none;
  // A one-byte read at the size, or at offset UINT64_MAX, runs past the entry and is refused
  // before any open, as the unchanged count confirms.
  expect_archive_refusal(names.read_file_at("limit.bin", 64 << 20, one).error(), ErrorCategory::NotFound,
                         "'limit.bin' holds 67108864 bytes; the requested span at 67108864 runs past it");
  expect_archive_refusal(names.read_file_at("limit.bin", ~std::uint64_t(0), one).error(), ErrorCategory::NotFound,
                         "'limit.bin' holds 67108864 bytes; the requested span at 18446744073709551615 runs past it");
  EXPECT_EQ(n.reader->opens, 0);
  // An empty read exactly at the end is accepted.
  EXPECT_TRUE(names.read_file_at("limit.bin", 64 << 20, none).has_value());

  auto whole = names.read_file("limit.bin");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), std::size_t(64) << 20);
  EXPECT_TRUE(std::all_of(whole->begin(), whole->end(), [](std::uint8_t b) { return b == 0x5a; }));
  // The whole-copy cap does not bound part reads, so over.bin's last byte can still be read.
  ASSERT_TRUE(names.read_file_at("over.bin", (64 << 20), one).has_value());
  EXPECT_EQ(one[0], 0x5a);
}

TEST(ArchiveNamespace, AMemberReadInPiecesIsDecodedOnce) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import random, zipfile
r = random.Random(5)
text = b''.join(b'%d %s\n' % (i, r.choice([b'alpha', b'beta', b'gamma'])) for i in range(150000))
with zipfile.ZipFile('pieces.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', text)
    z.writestr('second.txt', text[::-1])
    z.writestr('stored.txt', text[:100000], compress_type=zipfile.ZIP_STORED)
)");
  const fs::path archive = dir / "pieces.zip";
  Namespace n = open_namespace(archive);
  const std::vector<std::uint8_t> expected = zipfile_read(archive, "first.txt");
  ASSERT_GT(expected.size(), 10u * 65536u);

  std::vector<std::uint8_t> joined;
  // Sixty-four KiB pieces cover the deflated member, and opens staying at 1 shows the one decode
  // was kept and reused for every piece.
  for (std::uint64_t at = 0; at < expected.size(); at += 65536) {
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(65536, expected.size() - at));
    ASSERT_TRUE(n.names->read_file_at("first.txt", at, piece).has_value());
    joined.insert(joined.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(n.reader->opens, 1);

  // Another namespace over the same medium shares what it keeps; another member replaces it.
  ArchiveNamespace again(n.reader, n.file, n.kept);
  EXPECT_EQ(again.read_file("first.txt").value(), expected);
  EXPECT_EQ(n.reader->opens, 1);
  // Reading second.txt opens it and replaces the kept member, so the next piece of first.txt must
  // open and decode again, bringing the count to 3.
  EXPECT_EQ(again.read_file("second.txt").value(), zipfile_read(archive, "second.txt"));
  EXPECT_EQ(n.reader->opens, 2);
  std::vector<std::uint8_t> piece(10);
  ASSERT_TRUE(n.names->read_file_at("first.txt", 5, piece).has_value());
  EXPECT_EQ(piece, std::vector<std::uint8_t>(expected.begin() + 5, expected.begin() + 15));
  EXPECT_EQ(n.reader->opens, 3);
  // stored.txt holds the first 100000 bytes of the text uncompressed, so its last ten bytes match
  // the text's bytes at 99990.
  ASSERT_TRUE(n.names->read_file_at("stored.txt", 99990, piece).has_value());
  EXPECT_EQ(piece, std::vector<std::uint8_t>(expected.begin() + 99990, expected.begin() + 100000));
}

TEST(ArchiveNamespace, FilesUnderAPrefixInArchiveOrder) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('games.zip', 'w') as z:
    for name in ['other.img', 'games/', 'games/a.img', 'gamesx/c.img', 'games/deep/b.img', 'games']:
        z.writestr(name, b'')
)");
  kvtest::OpenedZip zip = kvtest::open_zip_file(dir / "games.zip");
  ASSERT_TRUE(zip.reader.has_value());
  const std::span<const ArchiveEntry> entries = (*zip.reader)->entries();
  // Only files under "games/" are listed: the directory entry at 1, "gamesx/c.img" at 3 and the
  // file named "games" at 5 are left out. The empty prefix lists every file entry and skips the
  // directory at 1.
  EXPECT_EQ(members_under_prefix(entries, "games"), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(members_under_prefix(entries, ""), (std::vector<std::size_t>{0, 2, 3, 4, 5}));
  EXPECT_TRUE(members_under_prefix(entries, "other.img").empty());
  // find_entry matches the stored name exactly, so "games" and "games/" find different entries;
  // find_file_entry refuses the directory one.
  EXPECT_EQ(find_entry(entries, "games"), std::optional<std::size_t>(5));
  EXPECT_EQ(find_entry(entries, "games/"), std::optional<std::size_t>(1));
  expect_archive_refusal(find_file_entry(**zip.reader, "games/").error(), ErrorCategory::IsDirectory,
                         "entry 'games/' is a directory");
  expect_archive_refusal(find_file_entry(**zip.reader, "nothing").error(), ErrorCategory::NotFound,
                         "entry 'nothing' not found");
}
