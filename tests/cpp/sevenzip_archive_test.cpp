// The 7z index: archives made by 7zz open and list as 7zz lists them, every member reads back
// equal to the file it was made from, and each malformed or unclaimed archive is refused with
// its exact text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_adapters.hpp"
#include "archive/sevenzip_archive.hpp"
#include "os/file_handle.hpp"
#include "sevenzip_test_archive.hpp"

using namespace kolvatine;
using namespace kvtest::sevenz;
namespace fs = std::filesystem;

namespace {

// One file as `7zz l -slt` lists it.
struct Listed {
  // Path exactly as 7zz prints it; backslashes are turned into slashes only when the path is
  // compared.
  std::string path;
  std::uint64_t size = 0;
  // Set only when the listing gives a non-empty value; crc and block follow the same rule.
  std::optional<std::uint64_t> packed;
  bool directory = false;
  // Parsed from the listing's hexadecimal CRC field.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> block;
};

// Runs `7zz l -slt` and turns its "key = value" lines into one Listed per file, in listing order.
// The entries of the reader are compared against that order index by index.
std::vector<Listed> list_with_7zz(const fs::path& archive_path) {
  const std::string out = kvtest::run_ok("7zz l -slt " + kvtest::shell_quote(archive_path.string()));
  std::vector<Listed> files;
  // Starts at the first dashed separator, skipping the archive-level properties printed before it.
  // If the separator is missing, find returns npos and substr throws.
  std::istringstream in(out.substr(out.find("----------")));
  std::string line;
  std::optional<Listed> current;
  // rfind from position 0 is a prefix test. The lambda yields the text after "key = " only when
  // the current line starts with it.
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    if (line.rfind(key + " = ", 0) != 0) return std::nullopt;
    return line.substr(key.size() + 3);
  };
  while (std::getline(in, line)) {
    // Each "Path" line opens a new file, so the file read so far is pushed first.
    if (auto v = value("Path")) {
      if (current) files.push_back(*current);
      current = Listed{*v};
    } else if (!current) {
      continue;
    } else if (auto s = value("Size")) {
      current->size = std::stoull(*s);
    } else if (auto p = value("Packed Size"); p && !p->empty()) {
      current->packed = std::stoull(*p);
    } else if (auto a = value("Attributes")) {
      // A directory is marked by an attribute string that starts with 'D'.
      current->directory = !a->empty() && (*a)[0] == 'D';
    } else if (auto c = value("CRC"); c && !c->empty()) {
      current->crc = static_cast<std::uint32_t>(std::stoul(*c, nullptr, 16));
    } else if (auto b = value("Block"); b && !b->empty()) {
      current->block = std::stoull(*b);
    }
  }
  // The last file has no Path line after it, so it is pushed here.
  if (current) files.push_back(*current);
  return files;
}

// Turns every backslash into a slash, including the one inside the name "a\b…", which the reader's
// entry names are expected to show as '/'.
std::string slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Opens the file and passes the handle, together with its whole size, to open_7z.
Result<SharedArchiveReader> open_path(const fs::path& path) {
  SharedFile file = open_read(path);
  const std::uint64_t size = file->size().value();
  return open_7z(std::move(file), size);
}

// A span with no spool lies in place in the archive itself, so it is read at its offset from the
// archive file.
Bytes read_span(const fs::path& archive_path, const MemberSpan& span) {
  Bytes out(span.size);
  const SharedFile source = span.spool ? span.spool : open_read(archive_path);
  EXPECT_TRUE(read_exact_at(*source, span.offset, out));
  return out;
}

// The tree every archive below holds: a FAT floppy made by mtools, text, an empty file, an
// empty directory, and names that need UTF-16 beyond ASCII (one with a backslash).
class SevenZipFixture : public ::testing::Test {
 protected:
  // Builds the source tree once for the whole suite. If either tool is missing it returns with
  // dir_ still null, and SetUp turns that into a skip for every test.
  static void SetUpTestSuite() {
    if (!kvtest::have_tool("7zz") || !kvtest::have_tool("mformat")) return;
    dir_ = std::make_unique<kvtest::TempDir>();
    const fs::path src = *dir_ / "src";
    fs::create_directories(src / "tree" / "Ünïcødé" / "sub");
    fs::create_directories(src / "tree" / "hollow");
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the notes\n";
    kvtest::write_file(src / "notes.txt", Bytes(text.begin(), text.end()));
    kvtest::write_file(src / "empty.bin", {});
    // 70,000 random bytes. The name holds a backslash and U+1F4BE, which needs a UTF-16 surrogate
    // pair.
    kvtest::write_file(src / "tree" / "Ünïcødé" / "sub" / "a\\b\U0001F4BE.dat", kvtest::random_bytes(70000, 3));
    // The first 999 bytes of the notes text.
    kvtest::write_file(src / "tree" / "Ünïcødé" / "readme", Bytes(text.begin(), text.begin() + 999));
    const std::string img = (src / "floppy.img").string();
    // Formats a 1440 KiB FAT image and copies notes.txt into it as NOTES.TXT.
    kvtest::run_ok("mformat -C -i " + kvtest::shell_quote(img) + " -f 1440 -v SEVENZ :: && mcopy -i " +
                   kvtest::shell_quote(img) + " " + kvtest::shell_quote((src / "notes.txt").string()) + " ::NOTES.TXT");
  }
  // Dropping the TempDir also removes every archive made during the suite.
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    // dir_ is null only when SetUpTestSuite found a tool missing.
    if (!dir_) GTEST_SKIP() << "7zz or mtools is not installed";
  }

  // Archives the whole tree with `switches`, from inside the tree so names are relative.
  static fs::path make(const std::string& name, const std::string& switches) {
    // Archives are cached by name. A second call with the same name reuses the file even if its
    // switches differ, so each name must always be used with the same switches.
    const fs::path out = *dir_ / name;
    if (!fs::exists(out))
      kvtest::run_ok("cd " + kvtest::shell_quote((*dir_ / "src").string()) + " && 7zz a -t7z " + switches + " " +
                     kvtest::shell_quote(out.string()) + " . >/dev/null");
    return out;
  }
  // Maps a path as 7zz lists it to the file it was archived from.
  static fs::path source(const std::string& listed_path) { return *dir_ / "src" / listed_path; }

  // Shared by every test of the suite; null when the tools are missing.
  static std::unique_ptr<kvtest::TempDir> dir_;
};
std::unique_ptr<kvtest::TempDir> SevenZipFixture::dir_;

// One way of building the archive; `stored` marks the copy method, whose members lie in place.
struct Kind {
  std::string name;
  std::string switches;
  bool stored;
};

// Runs the listing test once for each Kind given to INSTANTIATE_TEST_SUITE_P below.
class SevenZipKinds : public SevenZipFixture, public ::testing::WithParamInterface<Kind> {};

}  // namespace

TEST_P(SevenZipKinds, ListsAsSevenZipDoesAndReadsEveryMemberBack) {
  const Kind& kind = GetParam();
  const fs::path path = make(kind.name + ".7z", kind.switches);
  const std::vector<Listed> listed = list_with_7zz(path);
  const SharedArchiveReader reader = open_path(path).value();
  EXPECT_EQ(reader->info().name, "7z");
  // The reader reports the size of the whole archive file.
  EXPECT_EQ(reader->size(), fs::file_size(path));

  const auto entries = reader->entries();
  // Entries and listed files must have the same count, because the loop below pairs them by index.
  ASSERT_EQ(entries.size(), listed.size());
  // Counts the members in each solid block, which decides whether an entry may report a packed
  // size.
  std::map<std::uint64_t, int> per_block;
  for (const Listed& l : listed)
    if (l.block) ++per_block[*l.block];
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Listed& l = listed[i];
    const ArchiveEntry& e = entries[i];
    SCOPED_TRACE(l.path);
    EXPECT_EQ(e.name, slashes(l.path));
    EXPECT_EQ(e.size, l.size);
    EXPECT_EQ(e.is_directory, l.directory);
    // Packed bytes belong to an entry only when its block holds nothing else.
    if (l.block && per_block[*l.block] == 1) {
      EXPECT_EQ(e.compressed_size, l.packed);
    } else {
      EXPECT_EQ(e.compressed_size, std::nullopt);
    }
    // Directories have no bytes to open; every other entry counts as a file.
    if (l.directory) continue;
    files.push_back(i);

    const MemberSpan span = reader->open_member(i).value();
    EXPECT_EQ(span.size, l.size);
    // Stored and empty members are answered in place with no spool; every other member is decoded
    // into a spool.
    const bool in_place = kind.stored || l.size == 0;
    EXPECT_EQ(span.spool == nullptr, in_place);
    EXPECT_EQ(read_span(path, span), kvtest::read_file(source(l.path)));
  }
  // The tree holds five files: notes.txt, empty.bin, floppy.img, the random .dat and readme.
  EXPECT_GE(files.size(), 5u);

  // Gathered all at once, in reverse, the members read the same; the members of one block
  // share one spool.
  std::vector<std::size_t> reversed(files.rbegin(), files.rend());
  // Asks for every file at once in reverse, so the reader must match spans to the request order,
  // not to the folder order.
  const std::vector<MemberSpan> spans = reader->gather_members(reversed).value();
  ASSERT_EQ(spans.size(), reversed.size());
  // Keyed by block: the distinct spool handles seen among that block's gathered members.
  std::map<std::uint64_t, std::set<const FileHandle*>> spools;
  for (std::size_t k = 0; k < reversed.size(); ++k) {
    const Listed& l = listed[reversed[k]];
    SCOPED_TRACE(l.path);
    EXPECT_EQ(read_span(path, spans[k]), kvtest::read_file(source(l.path)));
    if (spans[k].spool) spools[*l.block].insert(spans[k].spool.get());
  }
  // Every block's gathered members point into a single spool.
  for (const auto& [block, distinct] : spools) EXPECT_EQ(distinct.size(), 1u) << "block " << block;
}

// Six kinds cover solid and per-file LZMA, LZMA2 and the copy method. -mhc=off keeps the header
// uncompressed, and the default build compresses it.
INSTANTIATE_TEST_SUITE_P(
    SevenZip, SevenZipKinds,
    ::testing::Values(Kind{"lzma2_solid", "-m0=lzma2 -ms=on", false}, Kind{"lzma_per_file", "-m0=lzma -ms=off", false},
                      Kind{"lzma_solid_plain_header", "-m0=lzma -ms=on -mhc=off", false},
                      Kind{"copy", "-m0=copy", true}, Kind{"lzma2_plain_header", "-m0=lzma2 -mhc=off", false},
                      Kind{"copy_plain_header", "-m0=copy -mhc=off", true}),
    [](const auto& info) { return info.param.name; });

// Opens through the catalog rather than open_7z directly, and checks that the 7z adapter is the
// second of the two.
TEST_F(SevenZipFixture, TheAdapterCatalogFindsTheSevenZipReader) {
  const ArchiveAdapter* adapter = find_archive_adapter("7z");
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->info().title, "7z archive");
  ASSERT_EQ(archive_adapters().size(), 2u);
  EXPECT_EQ(archive_adapters()[1], adapter);
  const fs::path path = make("lzma2_solid.7z", "-m0=lzma2 -ms=on");
  SharedFile file = open_read(path);
  // The adapter opens the cached solid archive the same way open_7z does, giving one entry per
  // listed file.
  const auto reader = adapter->open(file, fs::file_size(path)).value();
  EXPECT_EQ(reader->entries().size(), list_with_7zz(path).size());
}

namespace {

// One archive to open and what opening it must give.
struct OpenCase {
  std::string name;
  Bytes bytes;
  ErrorCategory category = ErrorCategory::InvalidImage;
  // When reason is empty, only entries is checked and category is ignored.
  std::string reason;  // empty: the archive opens
  std::size_t entries = 0;
};

// A copy-coder folder (id 00) with 5 packed bytes, 5 unpacked bytes and no CRC.
const Folder kStored5{{0x00}, {}, 5, 5, std::nullopt};

// A plain header: main streams info over `folders` and files info of `names`.
Bytes plain_header(const std::vector<Folder>& folders, const Bytes& files) {
  // 0x01 opens the header and 0x04 its main streams info. The streams body and the files info are
  // each closed by 0x00.
  return cat({Bytes{0x01, 0x04}, streams_body(folders), Bytes{0x00}, files, Bytes{0x00}});
}

// A coded header stored in `coded` (the folder's packed stream) and described by `folders`.
Bytes coded_archive(const Bytes& coded, const std::vector<Folder>& folders) {
  // 0x17 marks an encoded header, whose streams info says where the real header lies and how it is
  // coded.
  return archive(coded, cat({Bytes{0x17}, streams_body(folders), Bytes{0x00}}));
}

// Flips bit 2 of the byte at `at`.
Bytes with_flipped_bit(Bytes b, std::size_t at) {
  b[at] ^= 0x04;
  return b;
}

}  // namespace

TEST_F(SevenZipFixture, OpeningRefusesWhatItDoesNotClaim) {
  // The cached solid archive; its bytes are cut or damaged in the cases below.
  const Bytes real = kvtest::read_file(make("lzma2_solid.7z", "-m0=lzma2 -ms=on"));
  const Bytes one_file = plain_header({kStored5}, files_info({u"x"}));
  const Bytes inner = plain_header({kStored5}, files_info({u"inner"}));
  const Bytes inner_with_data = cat({Bytes(5, 'i'), inner});
  // Stored as a coded header with the copy coder: 5 bytes of member data, then the inner
  // header as the second packed stream.
  const Bytes big_header = cat({Bytes{0x01, 0x02, 0x01}, number(16'777'216 - 9), Bytes(16'777'216 - 9, 0),
                                Bytes{0x00, 0x00}});
  // -mhe=on encrypts the header too, so this archive's header is coded with AES.
  std::string password_out = (*dir_ / "encrypted.7z").string();
  kvtest::run_ok("cd " + kvtest::shell_quote((*dir_ / "src").string()) + " && 7zz a -t7z -pSECRET -mhe=on " +
                 kvtest::shell_quote(password_out) + " notes.txt >/dev/null");
  // 31 bytes is one short of the 32-byte start header. A next-header offset near 2^64 wraps when
  // 32 is added to it. A next-header size of 0 opens as an empty archive whatever the offset and
  // CRC say.
  const std::vector<OpenCase> cases = {
      {"31 bytes", Bytes(real.begin(), real.begin() + 31), ErrorCategory::InvalidImage, "file is too small"},
      {"cut one byte short", Bytes(real.begin(), real.end() - 1), ErrorCategory::InvalidImage, "header lies outside the file"},
      {"no signature", with_flipped_bit(real, 0), ErrorCategory::InvalidImage, "signature not found"},
      {"start header damaged", with_flipped_bit(real, 20), ErrorCategory::InvalidImage, "start header fails its own CRC"},
      {"header damaged", with_flipped_bit(real, real.size() - 3), ErrorCategory::InvalidImage, "header fails its own CRC"},
      {"header past 16 MiB", signature_header(0, 16'777'217, 0), ErrorCategory::Unsupported,
       "header is 16777217 bytes; 7z headers are bounded at 16777216 bytes"},
      {"header offset wraps", cat({signature_header(0xFFFFFFFFFFFFFFF0ull, 4, 0), Bytes(68, 0)}), ErrorCategory::InvalidImage,
       "header lies outside the file"},
      {"unknown first section", archive({}, Bytes{0x05, 0x00}), ErrorCategory::InvalidImage, "header names unknown section 0x05"},
      // An encrypted header is a coded header whose one coder is AES.
      {"header encryption", kvtest::read_file(password_out), ErrorCategory::Unsupported,
       "a header coded with method 06f10701"},
      {"header coded with Deflate", coded_archive(Bytes(5, 0), {Folder{{0x04, 0x01, 0x08}, {}, 5, 9, std::nullopt}}),
       ErrorCategory::Unsupported, "a header coded with method 040108"},
      {"coded header over two folders", coded_archive(Bytes(10, 0), {kStored5, kStored5}), ErrorCategory::Unsupported,
       "a coded header spread over 2 folders"},
      {"coded header past 16 MiB", coded_archive(Bytes(5, 0), {Folder{{0x21}, {0x10}, 5, 16'777'217, std::nullopt}}),
       ErrorCategory::Unsupported, "coded header decodes to 16777217 bytes; 7z headers are bounded at 16777216 bytes"},
      {"coded header fails its CRC",
       coded_archive(inner, {Folder{{0x00}, {}, inner.size(), inner.size(), crc_of(inner) ^ 1}}),
       ErrorCategory::InvalidImage, "the coded header fails its CRC"},
      {"coded header decodes to a coded header",
       coded_archive(Bytes{0x17, 0x00}, {Folder{{0x00}, {}, 2, 2, std::nullopt}}), ErrorCategory::InvalidImage,
       "the coded header decodes to no header"},
      {"additional streams", archive({}, Bytes{0x01, 0x03, 0x00}), ErrorCategory::Unsupported,
       "an archive carrying additional streams"},
      {"anti item", archive({}, cat({Bytes{0x01}, Bytes{0x05, 0x01}, property(0x0E, {0x80}), property(0x10, {0x80}),
                                     property(0x11, names_block({u"gone"})), Bytes{0x00, 0x00}})),
       ErrorCategory::Unsupported, "'gone' is an anti-file"},
      {"more files than streams", archive(Bytes(5, 'x'), plain_header({kStored5}, files_info({u"a", u"b"}))),
       ErrorCategory::InvalidImage, "'b' claims a member the archive does not hold"},
      // What opens: an empty archive whatever its next-header offset and CRC say, any version
      // bytes, a header of exactly 16 MiB, a coded header stored with the copy coder, streams
      // without files, and more streams than files.
      {"empty archive", signature_header(0x123456, 0, 0xDEADBEEF), ErrorCategory::InvalidImage, "", 0},
      {"odd version bytes", [&] { Bytes b = archive(Bytes(5, 'x'), one_file); b[6] = 9; b[7] = 200; return b; }(),
       ErrorCategory::InvalidImage, "", 1},
      {"16 MiB header", archive({}, big_header), ErrorCategory::InvalidImage, "", 0},
      {"coded header stored", archive(inner_with_data, cat({Bytes{0x17, 0x06, 0x05, 0x01, 0x09}, number(inner.size()),
                                                            Bytes{0x00, 0x07, 0x0B, 0x01, 0x00}, coder_record(kStored5),
                                                            Bytes{0x0C}, number(inner.size()), Bytes{0x00, 0x00}})),
       ErrorCategory::InvalidImage, "", 1},
      {"streams without files", archive(Bytes(5, 'x'), cat({Bytes{0x01, 0x04}, streams_body({kStored5}), Bytes{0x00, 0x00}})),
       ErrorCategory::InvalidImage, "", 0},
      {"more streams than files", archive(Bytes(10, 'x'), plain_header({kStored5, kStored5}, files_info({u"a"}))),
       ErrorCategory::InvalidImage, "", 1},
  };
  // Every case is written over the same file before it is opened.
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = *dir_ / "case.7z";
    kvtest::write_file(path, c.bytes);
    const Result<SharedArchiveReader> got = open_path(path);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << display_error(got.error());
      EXPECT_EQ((*got)->entries().size(), c.entries);
      continue;
    }
    ASSERT_FALSE(got);
    // Every refusal carries the "invalid 7z archive: " prefix and the Archive variant, alongside
    // its own category.
    EXPECT_EQ(display_error(got.error()), "invalid 7z archive: " + c.reason);
    EXPECT_EQ(got.error().category, c.category);
    EXPECT_EQ(got.error().variant, ErrorVariant::Archive);
  }
}

TEST_F(SevenZipFixture, ABranchChainIsRefusedAtOpen) {
  kvtest::write_file(*dir_ / "src" / "prog.exe", kvtest::random_bytes(5000, 8));
  // Both switch sets put a BCJ filter in front of LZMA, so the folder chains two coders.
  for (const std::string& switches : {"-m0=BCJ -m1=LZMA", "-mf=BCJ"}) {
    const fs::path out = *dir_ / "bcj.7z";
    // Removed first so that 7zz builds each archive fresh instead of adding to the previous one.
    fs::remove(out);
    kvtest::run_ok("cd " + kvtest::shell_quote((*dir_ / "src").string()) + " && 7zz a -t7z " + switches + " " +
                   kvtest::shell_quote(out.string()) + " prog.exe notes.txt >/dev/null");
    const Result<SharedArchiveReader> got = open_path(out);
    ASSERT_FALSE(got) << switches;
    EXPECT_EQ(display_error(got.error()), "invalid 7z archive: a folder chaining 2 coders (filters are outside the claim)");
    EXPECT_EQ(got.error().category, ErrorCategory::Unsupported);
  }
  // make() archives the whole src tree, so prog.exe must not stay there for archives built later
  // in the suite.
  fs::remove(*dir_ / "src" / "prog.exe");
}
