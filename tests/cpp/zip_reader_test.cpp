// The zip reader against archives made by zip and by Python's zipfile: the index and every
// member's bytes as those tools read them, and the refusals of damaged or unsupported archives.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_adapters.hpp"
#include "archive/zip_archive.hpp"
#include "zip_test_support.hpp"

namespace fs = std::filesystem;
using namespace kolvatine;

namespace {

struct ToolEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  bool directory = false;
  bool stored = false;
};

// The index as Python's zipfile reads it, one tab-separated line an entry.
std::vector<ToolEntry> zipfile_index(const fs::path& archive) {
  const std::string out = kvtest::run_ok(
      "python3 -c 'import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    print(i.filename, i.file_size, i.compress_size, int(i.is_dir()), int(i.compress_type == 0), sep=\"\\t\")' " +
      kvtest::shell_quote(archive.string()));
  std::vector<ToolEntry> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ToolEntry e;
    std::string size, compressed, directory, stored;
    std::getline(fields, e.name, '\t');
    fields >> e.size >> e.compressed >> e.directory >> e.stored;
    entries.push_back(e);
  }
  return entries;
}

void make_tree(const fs::path& root) {
  fs::create_directories(root / "notes" / "deep");
  fs::create_directories(root / "emptydir");
  kvtest::write_file(root / "disk.img", kvtest::random_bytes(100000, 7));
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the notes\r\n";
  kvtest::write_file(root / "notes" / "readme.txt", kvtest::bytes_of(text));
  kvtest::write_file(root / "notes" / "deep" / "zeros.bin", std::vector<std::uint8_t>(200000, 0));
  kvtest::write_file(root / "empty.txt", {});
}

template <class T>
void expect_refused(const Result<T>& opened, ErrorCategory category, const std::string& reason) {
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().variant, ErrorVariant::Archive);
  EXPECT_EQ(opened.error().name, "zip");
  EXPECT_EQ(opened.error().category, category) << opened.error().reason;
  EXPECT_EQ(opened.error().reason, reason);
}

}  // namespace

TEST(ZipReader, ReadsWhatZipAndZipfileWrote) {
  kvtest::TempDir dir;
  make_tree(dir / "src");
  const std::string src = kvtest::shell_quote((dir / "src").string());
  kvtest::run_ok("cd " + src + " && zip -q -0 -r ../stored.zip . && zip -q -9 -r ../deflated.zip .");
  // Written to a pipe, zip cannot go back to fill in a local header: each member's CRC and
  // sizes follow its data in a descriptor, and the local header holds zeros.
  kvtest::run_ok("cd " + src + " && zip -q -0 -r - . | cat > ../piped-stored.zip && zip -q -9 -r - . | cat > ../piped-deflated.zip");
  kvtest::run_python(dir.path(), R"(
import zipfile
with zipfile.ZipFile('mixed.zip', 'w') as z:
    z.write('src/disk.img', 'disk.img', zipfile.ZIP_STORED)
    z.write('src/notes/readme.txt', 'notes/readme.txt', zipfile.ZIP_DEFLATED, 1)
    z.writestr('emptydir/', b'')
    z.write('src/notes/deep/zeros.bin', 'notes/deep/zeros.bin', zipfile.ZIP_DEFLATED, 9)
    z.write('src/empty.txt', 'empty.txt', zipfile.ZIP_DEFLATED)
)");
  for (const char* name : {"stored.zip", "deflated.zip", "mixed.zip", "piped-stored.zip", "piped-deflated.zip"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    const std::vector<ToolEntry> expected = zipfile_index(path);
    ASSERT_GE(expected.size(), 5u);
    kvtest::OpenedZip zip = kvtest::open_zip_file(path);
    ASSERT_TRUE(zip.reader.has_value()) << zip.reader.error().reason;
    const ArchiveReader& reader = **zip.reader;
    EXPECT_EQ(reader.info().name, "zip");
    EXPECT_EQ(reader.size(), fs::file_size(path));
    ASSERT_EQ(reader.entries().size(), expected.size());
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ArchiveEntry& entry = reader.entries()[i];
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(entry.name, expected[i].name);
      EXPECT_EQ(entry.size, expected[i].size);
      EXPECT_EQ(entry.compressed_size, std::optional<std::uint64_t>(expected[i].compressed));
      EXPECT_EQ(entry.is_directory, expected[i].directory);
      if (entry.is_directory) continue;
      files.push_back(i);
      auto span = reader.open_member(i);
      ASSERT_TRUE(span.has_value()) << span.error().reason;
      EXPECT_EQ(span->spool == nullptr, expected[i].stored);
      EXPECT_EQ(span->size, expected[i].size);
      const std::string unzipped =
          kvtest::run_ok("unzip -p " + kvtest::shell_quote(path.string()) + " " + kvtest::shell_quote(entry.name));
      EXPECT_EQ(kvtest::span_bytes(*zip.file, *span), kvtest::bytes_of(unzipped));
      // Straight into a buffer of its size, as a whole read takes it.
      std::vector<std::uint8_t> whole(entry.size);
      auto decoded = reader.decode_member_into(i, whole);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().reason;
      EXPECT_TRUE(*decoded);
      EXPECT_EQ(whole, kvtest::bytes_of(unzipped));
    }
    // A gather answers the spans in the order asked, whatever the archive order.
    const std::vector<std::size_t> backwards(files.rbegin(), files.rend());
    auto gathered = reader.gather_members(backwards);
    ASSERT_TRUE(gathered.has_value());
    ASSERT_EQ(gathered->size(), backwards.size());
    for (std::size_t k = 0; k < backwards.size(); ++k) {
      auto alone = reader.open_member(backwards[k]);
      ASSERT_TRUE(alone.has_value());
      EXPECT_EQ(kvtest::span_bytes(*zip.file, (*gathered)[k]), kvtest::span_bytes(*zip.file, *alone));
    }
  }
}

TEST(ZipReader, TheCatalogFindsTheZipAdapter) {
  const ArchiveAdapter* adapter = find_archive_adapter("zip");
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->info().title, "ZIP archive");
  EXPECT_EQ(std::vector<std::string_view>(adapter->info().extensions.begin(), adapter->info().extensions.end()),
            std::vector<std::string_view>{"zip"});
  EXPECT_EQ(archive_adapters().front(), adapter);
  EXPECT_EQ(find_archive_adapter("rar"), nullptr);
  EXPECT_EQ(sevenzip_format_info().title, "7z archive");
}

// Damaged and unsupported archives, each made from an archive zipfile wrote by changing the
// bytes the case is about.
TEST(ZipReader, RefusesDamagedAndUnsupportedArchives) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import struct, zipfile

def build(name, members, comment=b''):
    with zipfile.ZipFile(name, 'w') as z:
        for arcname, data, method in members:
            z.writestr(arcname, data, compress_type=method)
        z.comment = comment
    return bytearray(open(name, 'rb').read())

def end(b):
    return b.rfind(b'PK\x05\x06')

def central(b, k=0):
    at = b.find(b'PK\x01\x02')
    for _ in range(k):
        at = b.find(b'PK\x01\x02', at + 1)
    return at

def save(name, b):
    open(name, 'wb').write(bytes(b))

S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
data = bytes(range(256)) * 4
one = [('a.bin', data, S)]
deflated = [('a.bin', data, D)]

save('tiny.zip', b'\0' * 21)
save('noend.zip', b'\0' * 100)
b = build('far.zip', one, b'c' * 65535); b += b'x'; save('far.zip', b)
b = build('cd_ff.zip', one); struct.pack_into('<I', b, end(b) + 16, 0xFFFFFFFF); save('cd_ff.zip', b)
b = build('cd_after.zip', one); struct.pack_into('<I', b, end(b) + 16, end(b) + 1); save('cd_after.zip', b)
two = [('n' * 100 + '1', data, S), ('n' * 100 + '2', data, S)]
b = build('count_short.zip', one); struct.pack_into('<H', b, end(b) + 10, 2); save('count_short.zip', b)
b = build('count_more.zip', two); struct.pack_into('<H', b, end(b) + 10, 3); save('count_more.zip', b)
b = build('cd_sig.zip', one); b[central(b)] = ord('X'); save('cd_sig.zip', b)
# The directory ends inside its only record's name.
b = build('cut_name.zip', [('x' * 40, data, S)]); e = end(b); b[e - 20:e] = b''; save('cut_name.zip', b)
# More than 65,535 entries make zipfile write zip64 end records and a plain count of 65,535.
with zipfile.ZipFile('many.zip', 'w') as z:
    for i in range(65536):
        z.writestr('%05d' % i, b'')

b = build('sizes.zip', one); struct.pack_into('<I', b, central(b) + 24, len(data) + 1); save('sizes.zip', b)
b = build('more.zip', deflated); struct.pack_into('<I', b, central(b) + 24, len(data) - 1); save('more.zip', b)
b = build('fewer.zip', deflated); struct.pack_into('<I', b, central(b) + 24, len(data) + 1); save('fewer.zip', b)
build('bzip2.zip', [('a.bin', data, zipfile.ZIP_BZIP2)])
build('lzma.zip', [('a.bin', data, zipfile.ZIP_LZMA)])
b = build('local_sig.zip', one); b[0] = ord('X'); save('local_sig.zip', b)
b = build('local_off.zip', one); struct.pack_into('<I', b, central(b) + 42, len(b) - 29); save('local_off.zip', b)
b = build('range.zip', one); struct.pack_into('<II', b, central(b) + 20, len(b), len(b)); save('range.zip', b)
# A final block of the reserved type 3.
b = build('bad_deflate.zip', deflated); b[30 + 5] = 0x07; save('bad_deflate.zip', b)
)");
  const std::string reason_zip64 = "the archive carries zip64 records, which this reader does not read";
  kvtest::run_ok("cd " + kvtest::shell_quote(dir.path().string()) + " && printf 'some text' > t.txt && " +
                 "zip -q -fz forced64.zip t.txt && zip -q -P secret enc.zip t.txt && zip -q -0 -P secret enc0.zip t.txt");

  struct OpenCase {
    const char* file;
    ErrorCategory category;
    std::string reason;
  };
  const ErrorCategory bad = ErrorCategory::InvalidImage;
  const std::vector<OpenCase> opens{
      {"tiny.zip", bad, "file is too small"},
      {"noend.zip", bad, "end of central directory not found"},
      {"far.zip", bad, "end of central directory not found"},
      {"cd_ff.zip", bad, "malformed central directory"},
      {"cd_after.zip", bad, "malformed central directory"},
      {"count_short.zip", bad, "malformed central directory"},
      {"count_more.zip", bad, "malformed central directory"},
      {"cd_sig.zip", bad, "malformed central directory"},
      {"cut_name.zip", bad, "malformed entry name"},
      {"many.zip", ErrorCategory::Unsupported, reason_zip64},
      // zip's own zip64 archive puts 0xFFFFFFFF in the plain record's directory offset.
      {"forced64.zip", bad, "malformed central directory"},
  };
  for (const OpenCase& c : opens) {
    SCOPED_TRACE(c.file);
    expect_refused(kvtest::open_zip_file(dir / c.file).reader, c.category, c.reason);
  }

  struct MemberCase {
    const char* file;
    ErrorCategory category;
    std::string reason;
  };
  const std::vector<MemberCase> members{
      {"sizes.zip", bad, "stored entry 'a.bin' declares disagreeing sizes"},
      {"more.zip", bad, "failed to inflate 'a.bin'"},
      {"fewer.zip", bad, "'a.bin' decoded to 1024 bytes, expected 1025"},
      {"bzip2.zip", ErrorCategory::Unsupported, "unsupported compression method 12"},
      {"lzma.zip", ErrorCategory::Unsupported, "unsupported compression method 14"},
      {"local_sig.zip", bad, "malformed local file header"},
      {"local_off.zip", bad, "malformed local file header"},
      {"range.zip", bad, "entry data out of range"},
      {"bad_deflate.zip", bad, "failed to inflate 'a.bin'"},
      {"enc.zip", ErrorCategory::Unsupported, "'t.txt' is encrypted, and this reader does not decrypt"},
      {"enc0.zip", ErrorCategory::Unsupported, "'t.txt' is encrypted, and this reader does not decrypt"},
  };
  for (const MemberCase& c : members) {
    SCOPED_TRACE(c.file);
    kvtest::OpenedZip zip = kvtest::open_zip_file(dir / c.file);
    ASSERT_TRUE(zip.reader.has_value()) << zip.reader.error().reason;
    ASSERT_EQ((*zip.reader)->entries().size(), 1u);
    expect_refused((*zip.reader)->open_member(0),
                   c.category, c.reason);
    // A gather fails as its first refused member does.
    const std::vector<std::size_t> both{0, 0};
    EXPECT_EQ((*zip.reader)->gather_members(both).error().reason, c.reason);
  }

  kvtest::OpenedZip some = kvtest::open_zip_file(dir / "sizes.zip");
  ASSERT_TRUE(some.reader.has_value());
  expect_refused((*some.reader)->open_member(1), bad,
                 "entry 1 is out of range");
}

TEST(ZipReader, FindsTheEndRecordAndDecodesNamesAsStored) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import struct, zipfile
zipfile.ZipFile('empty.zip', 'w').close()
# A comment holding an end record of its own: the one nearest the end of the file is read.
with zipfile.ZipFile('decoy.zip', 'w') as z:
    z.writestr('a.bin', b'abc')
    z.comment = b'PK\x05\x06' + bytes(18)
# The longest comment still leaves the record within reach.
with zipfile.ZipFile('longest.zip', 'w') as z:
    z.writestr('a.bin', b'abc')
    z.comment = b'PK' * 32767 + b'!'
# Names as stored: invalid UTF-8 (replaced as Python's errors='replace' does), a backslash.
raw = [b'bad\xff\xfe name', b'cut \xe2\x82', b'\xf0\x9f\x92\xbe disk', b'dir\\file.txt', b'over\xc0\xaflong']
with zipfile.ZipFile('names.zip', 'w') as z:
    for i, name in enumerate(raw):
        z.writestr('%02d' % i + 'X' * (len(name) - 2), b'n%d' % i)
b = open('names.zip', 'rb').read()
for i, name in enumerate(raw):
    b = b.replace(('%02d' % i + 'X' * (len(name) - 2)).encode(), name)
open('names.zip', 'wb').write(b)
open('names.txt', 'w', encoding='utf-8').write('\n'.join(n.decode('utf-8', 'replace') for n in raw))
# A local header whose name is longer than the central directory's: its own lengths say where
# the data starts.
with zipfile.ZipFile('local.zip', 'w') as z:
    z.writestr('a.bin', b'the data itself', compress_type=zipfile.ZIP_DEFLATED)
b = bytearray(open('local.zip', 'rb').read())
struct.pack_into('<H', b, 26, 8)
b[30 + 5:30 + 5] = b'???'
e = b.rfind(b'PK\x05\x06')
struct.pack_into('<I', b, e + 16, struct.unpack_from('<I', b, e + 16)[0] + 3)
open('local.zip', 'wb').write(bytes(b))
)");
  kvtest::OpenedZip empty = kvtest::open_zip_file(dir / "empty.zip");
  ASSERT_EQ(fs::file_size(dir / "empty.zip"), 22u);
  ASSERT_TRUE(empty.reader.has_value());
  EXPECT_TRUE((*empty.reader)->entries().empty());

  kvtest::OpenedZip decoy = kvtest::open_zip_file(dir / "decoy.zip");
  ASSERT_TRUE(decoy.reader.has_value());
  EXPECT_TRUE((*decoy.reader)->entries().empty());

  kvtest::OpenedZip longest = kvtest::open_zip_file(dir / "longest.zip");
  ASSERT_TRUE(longest.reader.has_value()) << longest.reader.error().reason;
  ASSERT_EQ((*longest.reader)->entries().size(), 1u);

  kvtest::OpenedZip names = kvtest::open_zip_file(dir / "names.zip");
  ASSERT_TRUE(names.reader.has_value());
  std::istringstream expected(kvtest::run_ok("cat " + kvtest::shell_quote((dir / "names.txt").string())));
  std::size_t i = 0;
  for (std::string name; std::getline(expected, name); ++i) {
    ASSERT_LT(i, (*names.reader)->entries().size());
    EXPECT_EQ((*names.reader)->entries()[i].name, name);
    auto span = (*names.reader)->open_member(i);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(kvtest::span_bytes(*names.file, *span), kvtest::bytes_of("n" + std::to_string(i)));
  }
  EXPECT_EQ(i, (*names.reader)->entries().size());

  kvtest::OpenedZip local = kvtest::open_zip_file(dir / "local.zip");
  ASSERT_TRUE(local.reader.has_value());
  auto span = (*local.reader)->open_member(0);
  ASSERT_TRUE(span.has_value()) << span.error().reason;
  EXPECT_EQ(kvtest::span_bytes(*local.file, *span), kvtest::bytes_of("the data itself"));
}

// Every member states a CRC-32 in the central directory, and no byte of a member is answered
// before its bytes have summed to it: a stored member when it is opened, a deflated one as it
// is inflated (into its spool, or into a whole read's buffer). Python's zipfile refuses each of
// these archives too.
TEST(ZipReader, MembersThatFailTheirCrcAreRefused) {
  kvtest::TempDir dir;
  kvtest::run_python(dir.path(), R"(
import struct, zipfile, zlib

a = bytes(range(256)) * 64
b = bytes(reversed(range(256))) * 64  # as long as a, other bytes

def build(name, method):
    # Deflate at level 0 keeps the bytes readable inside the stream, so one can be changed
    # and the stream still decodes.
    with zipfile.ZipFile(name, 'w', method, compresslevel=0 if method else None) as z:
        z.writestr('a.bin', a)
        z.writestr('b.bin', b)
    return bytearray(open(name, 'rb').read())

def nth(buf, signature, k):
    at = buf.find(signature)
    for _ in range(k):
        at = buf.find(signature, at + 1)
    return at

def data_start(buf, k):
    at = nth(buf, b'PK\x03\x04', k)
    return at + 30 + sum(struct.unpack_from('<HH', buf, at + 26))

cases = open('cases.txt', 'w')
for method, kind in [(zipfile.ZIP_STORED, 'stored'), (zipfile.ZIP_DEFLATED, 'deflated')]:
    skip = 0 if method == zipfile.ZIP_STORED else 5  # a level-0 stream's block header
    good = build(kind + '.zip', method)
    central_a = nth(good, b'PK\x01\x02', 0)
    damaged = {}
    buf = bytearray(good); buf[data_start(buf, 0) + skip + 100] ^= 0x01; damaged['byte'] = buf
    buf = bytearray(good); struct.pack_into('<I', buf, central_a + 16, zlib.crc32(a) ^ 0x00F0000F); damaged['crc'] = buf
    buf = bytearray(good); struct.pack_into('<I', buf, central_a + 42, nth(good, b'PK\x03\x04', 1)); damaged['pointer'] = buf
    for how, buf in damaged.items():
        name = kind + '-' + how + '.zip'
        open(name, 'wb').write(bytes(buf))
        try:
            zipfile.ZipFile(name).read('a.bin')
            raise SystemExit(name + ': zipfile read it')
        except zipfile.BadZipFile:
            pass
        read_back = bytearray(a)
        if how == 'byte':
            read_back[100] ^= 0x01
        computed = zlib.crc32(b if how == 'pointer' else bytes(read_back))
        expected = struct.unpack_from('<I', buf, central_a + 16)[0]
        cases.write('%s %08x %08x\n' % (name, computed, expected))
)");
  std::istringstream cases(kvtest::run_ok("cat " + kvtest::shell_quote((dir / "cases.txt").string())));
  int seen = 0;
  for (std::string name, computed, expected; cases >> name >> computed >> expected; ++seen) {
    SCOPED_TRACE(name);
    const std::string reason = "member fails its CRC (" + computed + ", expected " + expected + ")";
    kvtest::OpenedZip zip = kvtest::open_zip_file(dir / name);
    ASSERT_TRUE(zip.reader.has_value()) << zip.reader.error().reason;
    const ArchiveReader& reader = **zip.reader;
    ASSERT_EQ(reader.entries()[0].name, "a.bin");
    expect_refused(reader.open_member(0), ErrorCategory::InvalidImage, reason);
    // Refused again at the next open, whether or not the first one's sum was kept.
    expect_refused(reader.open_member(0), ErrorCategory::InvalidImage, reason);
    const std::vector<std::size_t> both{1, 0};
    expect_refused(reader.gather_members(both), ErrorCategory::InvalidImage, reason);
    std::vector<std::uint8_t> whole(reader.entries()[0].size);
    expect_refused(reader.decode_member_into(0, whole), ErrorCategory::InvalidImage, reason);
    // The other member is sound and reads as zipfile wrote it.
    auto other = reader.open_member(1);
    ASSERT_TRUE(other.has_value()) << other.error().reason;
    std::vector<std::uint8_t> b(256 * 64);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(255 - i % 256);
    EXPECT_EQ(kvtest::span_bytes(*zip.file, *other), b);
  }
  EXPECT_EQ(seen, 6);
  for (const char* name : {"stored.zip", "deflated.zip"}) {
    kvtest::OpenedZip zip = kvtest::open_zip_file(dir / name);
    ASSERT_TRUE(zip.reader.has_value());
    const std::vector<std::size_t> both{0, 1};
    EXPECT_TRUE((*zip.reader)->gather_members(both).has_value()) << name;
  }
}

// A stored member is answered in place, from the archive itself, so its bytes are summed once,
// when it is first opened, and the sum is kept with the opened archive: later opens read
// nothing of it.
TEST(ZipReader, AStoredMemberIsSummedOnceWhenFirstOpened) {
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> data = kvtest::random_bytes(300000, 5);
  kvtest::write_file(dir / "m.bin", data);
  kvtest::run_ok("cd " + kvtest::shell_quote(dir.path().string()) + " && zip -q -0 m.zip m.bin");
  kvtest::OpenedZip zip = kvtest::open_zip_file(dir / "m.zip");
  ASSERT_TRUE(zip.reader.has_value());
  auto first = (*zip.reader)->open_member(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kvtest::span_bytes(*zip.file, *first), data);

  // Change a byte of the member behind the reader's back (the claim keeps honest writers out).
  {
    const std::string path = (dir / "m.zip").string();
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(first->offset + 1000), SEEK_SET), 0);
    ASSERT_NE(std::fputc(data[1000] ^ 0x40, f), EOF);
    ASSERT_EQ(std::fclose(f), 0);
  }
  EXPECT_TRUE((*zip.reader)->open_member(0).has_value());
  kvtest::OpenedZip again = kvtest::open_zip_file(dir / "m.zip");
  ASSERT_TRUE(again.reader.has_value());
  const Result<MemberSpan> refused = (*again.reader)->open_member(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().reason.starts_with("member fails its CRC (")) << refused.error().reason;
}
