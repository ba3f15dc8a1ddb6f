// Taking members out of 7z archives: spans in place, in a spool of their own or in a folder's
// shared spool; the decode stops after the last wanted byte; and every member that fails a
// check is refused with its exact text. Coded streams come from Python's lzma and from 7zz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/sevenzip_archive.hpp"
#include "os/file_handle.hpp"
#include "lzma_test_encoder.hpp"
#include "sevenzip_test_archive.hpp"

using namespace kolvatine;
using namespace kvtest::sevenz;
namespace fs = std::filesystem;

namespace {

// A coded stream and the coder property bytes a 7z folder carries for it.
struct Coded {
  Bytes stream;
  Bytes props;
};

// A raw LZMA (lzma2 false) or LZMA2 stream of `data` from Python's lzma, with the coder
// properties a 7z folder carries for it.
Coded python_lzma(const kvtest::TempDir& dir, const Bytes& data, bool lzma2) {
  kvtest::write_file(dir / "plain", data);
  const std::string script =
      "import lzma,sys\n"
      "f=[{'id': lzma.FILTER_LZMA2 if sys.argv[3]=='2' else lzma.FILTER_LZMA1, 'dict_size': 1<<20}]\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "open(sys.argv[2],'wb').write(lzma.compress(d, format=lzma.FORMAT_RAW, filters=f))\n"
      "print(lzma._encode_filter_properties(f[0]).hex())\n";
  kvtest::write_file(dir / "make.py", Bytes(script.begin(), script.end()));
  std::string props_hex = kvtest::run_ok("python3 " + kvtest::shell_quote((dir / "make.py").string()) + " " +
                                         kvtest::shell_quote((dir / "plain").string()) + " " +
                                         kvtest::shell_quote((dir / "coded").string()) + (lzma2 ? " 2" : " 1"));
  Coded out{kvtest::read_file(dir / "coded"), {}};
  // Reads hex pairs until the first character that is not a hex digit, such as the trailing
  // newline.
  for (std::size_t i = 0; i + 1 < props_hex.size() && std::isxdigit(props_hex[i]); i += 2)
    out.props.push_back(static_cast<std::uint8_t>(std::stoul(props_hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Numbered lines tagged with the seed, cut to exactly n bytes, so members with different seeds
// differ.
Bytes text_bytes(std::size_t n, int seed) {
  std::string t;
  while (t.size() < n) t += "member " + std::to_string(seed) + " line " + std::to_string(t.size() % 977) + "\n";
  return Bytes(t.begin(), t.begin() + n);
}

// The exact refusal text: the computed CRC first, the expected one second, each as eight lowercase
// hex digits.
std::string fmt_crc(std::uint32_t got, std::uint32_t expected) {
  char text[64];
  std::snprintf(text, sizeof text, "member fails its CRC (%08x, expected %08x)", got, expected);
  return std::string("invalid 7z archive: ") + text;
}

// Copies n bytes starting at `from`; the range is not checked.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

class SevenZipExtraction : public ::testing::Test {
 protected:
  // Writes the bytes to archive.7z and opens it. On failure it records a failed expectation and
  // returns null, so callers ASSERT on the reader.
  SharedArchiveReader open_bytes(const Bytes& archive_bytes) {
    path_ = dir_ / "archive.7z";
    kvtest::write_file(path_, archive_bytes);
    SharedFile file = open_read(path_);
    const std::uint64_t size = file->size().value();
    Result<SharedArchiveReader> reader = open_7z(std::move(file), size);
    EXPECT_TRUE(reader) << display_error(reader.error());
    return reader ? *reader : nullptr;
  }
  // Records the path so that read() of in-place spans reads the archive that was opened.
  SharedArchiveReader open_file(const fs::path& path) {
    path_ = path;
    SharedFile file = open_read(path);
    const std::uint64_t size = file->size().value();
    return open_7z(std::move(file), size).value();
  }
  // A span without a spool is read in place from the archive last opened.
  Bytes read(const MemberSpan& span) {
    Bytes out(span.size);
    const SharedFile source = span.spool ? span.spool : open_read(path_);
    EXPECT_TRUE(read_exact_at(*source, span.offset, out));
    return out;
  }
  // Checks the whole display text and the category of a refused member.
  void expect_refused(const Result<MemberSpan>& got, ErrorCategory category, const std::string& text) {
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(display_error(got.error()), text);
    EXPECT_EQ(got.error().category, category) << text;
  }

  // A fresh directory for each test.
  kvtest::TempDir dir_;
  fs::path path_;
};

}  // namespace

TEST_F(SevenZipExtraction, GatheredMembersShareTheirFolderSpoolInRequestOrder) {
  // Entry 0 empty; entry 1 alone in an LZMA folder; entries 2..5 one solid LZMA2 folder;
  // entry 6 in a folder whose stream is damaged.
  const Bytes one = text_bytes(5000, 1);
  const std::vector<Bytes> solid = {text_bytes(3000, 2), kvtest::random_bytes(70000, 3), text_bytes(1, 4),
                                    text_bytes(200000, 5)};
  Bytes solid_all;
  for (const Bytes& m : solid) solid_all.insert(solid_all.end(), m.begin(), m.end());
  const Coded lzma = python_lzma(dir_, one, false);
  const Coded lzma2 = python_lzma(dir_, solid_all, true);
  // LZMA2 control byte 0x03 names no chunk kind, so this folder cannot decode.
  const Bytes damaged{0x03, 0x00};

  // The LZMA folder carries its own CRC. The solid LZMA2 folder carries none, so its members' CRCs
  // come from the substreams below.
  const std::vector<Folder> folders = {
      {{0x03, 0x01, 0x01}, lzma.props, lzma.stream.size(), one.size(), crc_of(one)},
      {{0x21}, lzma2.props, lzma2.stream.size(), solid_all.size(), std::nullopt},
      {{0x21}, {0x10}, damaged.size(), 10, std::nullopt},
  };
  // Substreams info (0x08): the number of streams per folder (0x0D) is 1, 4 and 1, and the sizes
  // (0x09) are written for all but the last member of the solid folder, whose size follows from
  // the folder's unpacked size.
  Bytes substreams = {0x08, 0x0D, 0x01, 0x04, 0x01, 0x09};
  for (std::size_t i = 0; i + 1 < solid.size(); ++i) substreams = cat({substreams, number(solid[i].size())});
  // CRCs (0x0A) are written only for streams whose folder gives none: the four solid members and
  // the damaged folder's stream, which has no digest.
  substreams = cat({substreams, Bytes{0x0A}, digests({crc_of(solid[0]), crc_of(solid[1]), crc_of(solid[2]),
                                                      crc_of(solid[3]), std::nullopt}),
                    Bytes{0x00}});
  const Bytes header = cat({Bytes{0x01, 0x04}, streams_body(folders), substreams, Bytes{0x00},
                            files_info({u"e", u"one", u"m2", u"m3", u"m4", u"m5", u"bad"}, {1, 0, 0, 0, 0, 0, 0}, {1}),
                            Bytes{0x00}});
  // The packed streams lie in folder order, matching the pack sizes given above.
  const SharedArchiveReader reader = open_bytes(archive(cat({lzma.stream, lzma2.stream, damaged}), header));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entries().size(), 7u);
  // A folder holding one member reports its packed size; the solid folder's members report none.
  EXPECT_EQ(reader->entries()[1].compressed_size, lzma.stream.size());
  EXPECT_EQ(reader->entries()[3].compressed_size, std::nullopt);

  // Entries 5 and 2 come from the solid folder and entry 0 is empty.
  const std::vector<std::size_t> request = {5, 2, 0};
  const std::vector<MemberSpan> spans = reader->gather_members(request).value();
  ASSERT_EQ(spans.size(), 3u);
  ASSERT_NE(spans[0].spool, nullptr);
  EXPECT_EQ(spans[0].spool, spans[1].spool);
  // The shared spool holds only the wanted members, back to back in folder order. Entry 2's 3,000
  // bytes sit at offset 0 and entry 5 follows at 3,000, although in the folder entry 5 begins at
  // 73,001.
  EXPECT_EQ(spans[1].offset, 0u);
  EXPECT_EQ(spans[0].offset, solid[0].size());
  EXPECT_EQ(read(spans[0]), solid[3]);
  EXPECT_EQ(read(spans[1]), solid[0]);
  // An empty entry gets no spool and a size of 0.
  EXPECT_EQ(spans[2].spool, nullptr);
  EXPECT_EQ(spans[2].size, 0u);

  // Two folders, two spools; an entry asked for twice answers the same bytes twice.
  const std::vector<std::size_t> across = {3, 1, 4, 3};
  const std::vector<MemberSpan> two = reader->gather_members(across).value();
  EXPECT_NE(two[0].spool, two[1].spool);
  EXPECT_EQ(two[0].spool, two[2].spool);
  EXPECT_EQ(read(two[0]), solid[1]);
  EXPECT_EQ(read(two[1]), one);
  EXPECT_EQ(read(two[2]), solid[2]);
  EXPECT_EQ(read(two[3]), solid[1]);

  // One at a time, each member has a spool of its own holding just its bytes.
  for (std::size_t i = 2; i <= 5; ++i) {
    const MemberSpan span = reader->open_member(i).value();
    EXPECT_EQ(span.offset, 0u);
    EXPECT_EQ(span.spool->size().value(), solid[i - 2].size());
    EXPECT_EQ(read(span), solid[i - 2]);
  }

  // Decoder refusals carry the "invalid lzma archive: " prefix, not the 7z one.
  const std::string bad_stream = "invalid lzma archive: LZMA2 control byte 0x03 names no chunk kind";
  expect_refused(reader->open_member(6), ErrorCategory::InvalidImage, bad_stream);
  const std::vector<std::size_t> with_bad = {6};
  EXPECT_EQ(display_error(reader->gather_members(with_bad).error()), bad_stream);
  // Every index is checked before anything is decoded.
  const std::vector<std::size_t> out_of_range = {6, 0, 7};
  EXPECT_EQ(display_error(reader->gather_members(out_of_range).error()), "invalid 7z archive: entry 7 is out of range");
  expect_refused(reader->open_member(99), ErrorCategory::InvalidImage, "invalid 7z archive: entry 99 is out of range");
}

TEST_F(SevenZipExtraction, MemberRefusalsAndStoredMembersInPlace) {
  const Bytes data = text_bytes(20000, 9);
  const Coded lzma = python_lzma(dir_, data, false);
  const Coded lzma2 = python_lzma(dir_, data, true);
  const Bytes stored = text_bytes(64, 1);
  // Eight literals, then a match that repeats them twice over: 24 bytes.
  const Bytes eight = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  kvtest::LzmaTestEncoder encoder(3, 0, 2);
  encoder.literals(eight);
  encoder.match(8, 16);
  // The 5-byte property block of a 7z LZMA coder: the properties byte, then the 4096-byte
  // dictionary size in little-endian.
  const Coded longer{encoder.finish(), cat({Bytes{encoder.properties_byte()}, le(4096, 4)})};
  struct Case {
    std::string name;
    Folder folder;
    Bytes packed;
    std::string refusal;
    ErrorCategory category = ErrorCategory::InvalidImage;
  };
  const std::vector<Case> cases = {
      {"stored sizes disagree", {{0x00}, {}, 64, 63, std::nullopt}, stored,
       "invalid 7z archive: a stored folder declares disagreeing packed and unpacked sizes"},
      {"short LZMA properties", {{0x03, 0x01, 0x01}, slice(lzma.props, 0, 4), lzma.stream.size(), data.size(), std::nullopt},
       lzma.stream, "invalid 7z archive: an LZMA coder carries a short property block"},
      {"two LZMA2 properties", {{0x21}, {lzma2.props[0], 0}, lzma2.stream.size(), data.size(), std::nullopt}, lzma2.stream,
       "invalid 7z archive: an LZMA2 coder carries no dictionary property"},
      {"Deflate", {{0x04, 0x01, 0x08}, {}, 10, 10, std::nullopt}, Bytes(10, 0), "invalid 7z archive: compression method 040108",
       ErrorCategory::Unsupported},
      {"LZMA member fails its CRC", {{0x03, 0x01, 0x01}, lzma.props, lzma.stream.size(), data.size(), 0x0000BEEF}, lzma.stream,
       fmt_crc(crc_of(data), 0x0000BEEF)},
      {"LZMA2 stream past the declared size", {{0x21}, lzma2.props, lzma2.stream.size(), data.size() - 1, std::nullopt},
       lzma2.stream, "invalid lzma archive: LZMA2 chunk runs past the declared output size"},
      {"LZMA2 stream short of the declared size", {{0x21}, lzma2.props, lzma2.stream.size(), data.size() + 1, std::nullopt},
       lzma2.stream, "invalid lzma archive: LZMA2 stream decoded to 20000 bytes, expected 20001"},
      // A stored member is answered in place, but only once its bytes have summed to its CRC.
      {"stored member with a wrong CRC", {{0x00}, {}, 64, 64, 0x12345678}, stored,
       fmt_crc(crc_of(stored), 0x12345678)},
      {"stored member with its CRC", {{0x00}, {}, 64, 64, crc_of(stored)}, stored, ""},
      // An LZMA stream that goes on past the declared size: refused where a match crosses it,
      // cut there where a symbol ends on it; either way nothing past it reaches the spool.
      {"LZMA match past the declared size", {{0x03, 0x01, 0x01}, longer.props, longer.stream.size(), 20, std::nullopt},
       longer.stream, "invalid lzma archive: match runs past the declared output size"},
      {"LZMA stream cut at the declared size", {{0x03, 0x01, 0x01}, longer.props, longer.stream.size(), 8, crc_of(slice(eight, 0, 8))},
       longer.stream, ""},
  };
  // Each case puts its member in the second folder, behind a 7-byte stored folder, so an in-place
  // offset cannot be mistaken for the start of the data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes leading(7, 'L');  // the member's folder is the second packed stream
    const std::vector<Folder> folders = {{{0x00}, {}, 7, 7, std::nullopt}, c.folder};
    const SharedArchiveReader reader =
        open_bytes(archive(cat({leading, c.packed}), cat({Bytes{0x01, 0x04}, streams_body(folders), Bytes{0x00},
                                                          files_info({u"lead", u"m"}), Bytes{0x00}})));
    ASSERT_TRUE(reader);
    // A failing member also fails any gather that includes it, even with the good lead entry asked
    // for first.
    if (!c.refusal.empty()) {
      expect_refused(reader->open_member(1), c.category, c.refusal);
      const std::vector<std::size_t> both = {0, 1};
      const Result<std::vector<MemberSpan>> gathered = reader->gather_members(both);
      ASSERT_FALSE(gathered);
      EXPECT_EQ(display_error(gathered.error()), c.refusal);
      continue;
    }
    const Result<MemberSpan> opened = reader->open_member(1);
    ASSERT_TRUE(opened) << display_error(opened.error());
    const MemberSpan& span = *opened;
    // Expected bytes: the stored text or the eight literals, cut to the declared unpacked size.
    // The cut case declares 8, so only the literals before the match remain.
    EXPECT_EQ(read(span), slice(c.folder.id == Bytes{0x00} ? stored : eight, 0, c.folder.unpack_size));
    if (c.folder.id == Bytes{0x00}) {
      EXPECT_EQ(span.spool, nullptr);
      // 32 bytes of start header plus the 7 lead bytes put the member at offset 39.
      EXPECT_EQ(span.offset, 32u + 7u);
    } else {
      // The spool is exactly the declared size, so nothing decoded past it was kept.
      EXPECT_EQ(span.spool->size().value(), c.folder.unpack_size);
    }
  }
}

namespace {

// The chunks of an LZMA2 stream as (control byte, output position where the chunk starts,
// offset of its control byte in `stream`), read from the chunk headers alone.
struct Chunk {
  // The chunk's control byte.
  std::uint8_t control;
  // Uncompressed bytes produced before this chunk.
  std::uint64_t output;
  // Offset of the control byte in the stream.
  std::size_t at;
};
// Walks LZMA2 chunk headers from `start` until the end marker 0x00 or the end of the buffer,
// skipping each chunk's payload without decoding it. Header bytes are read without bounds checks.
std::vector<Chunk> lzma2_chunks(const Bytes& stream, std::size_t start) {
  std::vector<Chunk> chunks;
  std::size_t p = start;
  std::uint64_t output = 0;
  while (p < stream.size() && stream[p] != 0x00) {
    const std::uint8_t c = stream[p];
    chunks.push_back({c, output, p});
    // Controls 1 and 2 mark uncompressed chunks: a 16-bit big-endian size plus 1, and a 3-byte
    // header.
    if (c == 0x01 || c == 0x02) {
      const std::size_t n = (std::size_t{stream[p + 1]} << 8 | stream[p + 2]) + 1;
      output += n;
      p += 3 + n;
    } else {
      // A compressed chunk's unpacked size is 21 bits plus 1: the low 5 control bits and then two
      // bytes. For example, control 0x80 followed by 0xFF 0xFF gives 65,536.
      output += ((std::uint64_t{c} & 0x1F) << 16) + (std::uint64_t{stream[p + 1]} << 8 | stream[p + 2]) + 1;
      // The header is 5 bytes, plus a properties byte when control is 0xC0 or above, followed by
      // the 16-bit packed size plus 1.
      p += 5 + (c >= 0xC0 ? 1 : 0) + (std::size_t{stream[p + 3]} << 8 | stream[p + 4]) + 1;
    }
  }
  return chunks;
}

// The tests that build archives with 7zz also call python3.
bool have_tools() { return kvtest::have_tool("7zz") && kvtest::have_tool("python3"); }

}  // namespace

TEST_F(SevenZipExtraction, MethodsOutsideTheClaimAreRefusedWhenAMemberIsOpened) {
  if (!have_tools()) GTEST_SKIP() << "7zz is not installed";
  kvtest::write_file(dir_ / "t.txt", text_bytes(30000, 4));
  // Each method name is paired with the id its refusal names.
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"PPMd", "030401"}, {"BZip2", "040202"}, {"Deflate", "040108"}};
  for (const auto& [method, id] : methods) {
    SCOPED_TRACE(method);
    const fs::path out = dir_ / (method + ".7z");
    kvtest::run_ok("cd " + kvtest::shell_quote(dir_.path().string()) + " && 7zz a -t7z -m0=" + method + " " +
                   kvtest::shell_quote(out.string()) + " t.txt >/dev/null");
    const SharedArchiveReader reader = open_file(out);
    ASSERT_EQ(reader->entries().size(), 1u);
    EXPECT_EQ(reader->entries()[0].name, "t.txt");
    // The archive opens and lists its one entry; the unsupported method is refused only when the
    // member is opened.
    expect_refused(reader->open_member(0), ErrorCategory::Unsupported, "invalid 7z archive: compression method " + id);
  }
}

TEST_F(SevenZipExtraction, AMemberWhoseCrcDisagreesIsNeverAnswered) {
  if (!have_tools()) GTEST_SKIP() << "7zz is not installed";
  const Bytes a = text_bytes(40000, 1), b = text_bytes(50000, 2);
  kvtest::write_file(dir_ / "a.txt", a);
  kvtest::write_file(dir_ / "b.txt", b);
  kvtest::run_ok("cd " + kvtest::shell_quote(dir_.path().string()) +
                 " && 7zz a -t7z -m0=lzma2 -ms=on -mhc=off s.7z a.txt b.txt >/dev/null");
  // Change b's digest in the plain header (found by its bytes, which 7zz wrote from its own
  // CRC) and seal the header again.
  Bytes archive_bytes = kvtest::read_file(dir_ / "s.7z");
  const std::uint32_t real = crc_of(b);
  const Bytes digest = le(real, 4);
  // The next-header offset in the start header begins at byte 12. Only its low four bytes are
  // read, and 32 is added for the start header.
  const std::size_t header_at = 32 + static_cast<std::size_t>(archive_bytes[12] | archive_bytes[13] << 8 |
                                                               archive_bytes[14] << 16 | archive_bytes[15] << 24);
  // Looks for b's CRC bytes only from the header onward, and takes the first match.
  const auto found = std::search(archive_bytes.begin() + header_at, archive_bytes.end(), digest.begin(), digest.end());
  ASSERT_NE(found, archive_bytes.end());
  const std::uint32_t wrong = real ^ 0x00F0000F;
  std::copy_n(le(wrong, 4).begin(), 4, found);
  const Bytes header(archive_bytes.begin() + header_at, archive_bytes.end());
  // Rebuilds the start header with the new header's CRC, so the archive still opens and only
  // member b fails its check.
  const Bytes resealed = cat({signature_header(header_at - 32, header.size(), crc_of(header)),
                              Bytes(archive_bytes.begin() + 32, archive_bytes.begin() + header_at), header});

  const SharedArchiveReader reader = open_bytes(resealed);
  ASSERT_TRUE(reader);
  // Member a sits in the same solid folder but keeps its correct CRC, so it still reads back
  // whole.
  EXPECT_EQ(read(reader->open_member(0).value()), a);
  expect_refused(reader->open_member(1), ErrorCategory::InvalidImage, fmt_crc(real, wrong));
  const std::vector<std::size_t> both = {0, 1};
  EXPECT_EQ(display_error(reader->gather_members(both).error()), fmt_crc(real, wrong));
}

TEST_F(SevenZipExtraction, AnUncompressedChunkThenAChunkThatKeepsItsState) {
  if (!have_tools()) GTEST_SKIP() << "7zz is not installed";
  // 2 MiB of text, 512 KiB of random bytes (which 7zz stores as uncompressed chunks), 2 MiB
  // of text.
  const Bytes data = cat({text_bytes(2 << 20, 1), kvtest::random_bytes(512 << 10, 2), text_bytes(2 << 20, 3)});
  kvtest::write_file(dir_ / "mix.bin", data);
  kvtest::run_ok("cd " + kvtest::shell_quote(dir_.path().string()) +
                 " && 7zz a -t7z -m0=lzma2 -mhc=off mix.7z mix.bin >/dev/null");
  const Bytes archive_bytes = kvtest::read_file(dir_ / "mix.7z");
  // The first folder's packed stream begins right after the 32-byte start header.
  const std::vector<Chunk> chunks = lzma2_chunks(archive_bytes, 32);
  bool continued_after_plain = false;
  // Looks for an uncompressed chunk followed directly by a chunk with control 0x80 to 0x9F, a
  // compressed chunk that resets nothing and keeps its state.
  for (std::size_t i = 1; i < chunks.size(); ++i)
    continued_after_plain = continued_after_plain || ((chunks[i - 1].control == 0x01 || chunks[i - 1].control == 0x02) &&
                                                      chunks[i].control >= 0x80 && chunks[i].control < 0xA0);
  ASSERT_TRUE(continued_after_plain) << "7zz no longer writes the sequence this test is about";

  const SharedArchiveReader reader = open_file(dir_ / "mix.7z");
  EXPECT_EQ(read(reader->open_member(0).value()) == data, true);
}

TEST_F(SevenZipExtraction, TheFrontOfASolidFolderDecodesWithoutTheRest) {
  if (!have_tools()) GTEST_SKIP() << "7zz is not installed";
  const Bytes front = text_bytes(10000, 1);
  // A back member several MiB long, so the folder spans many chunks.
  const Bytes back = cat({text_bytes(3 << 20, 2), kvtest::random_bytes(200000, 5), text_bytes(1 << 20, 3)});
  kvtest::write_file(dir_ / "a.txt", front);
  kvtest::write_file(dir_ / "z.txt", back);
  // -mmt=off writes the folder as a single stream from one thread.
  kvtest::run_ok("cd " + kvtest::shell_quote(dir_.path().string()) +
                 " && 7zz a -t7z -m0=lzma2 -ms=on -mhc=off -mmt=off s.7z a.txt z.txt >/dev/null");
  // Break the last chunk's control byte: the back member can no longer be decoded, and the
  // front one still is, because its decode stops long before that chunk.
  Bytes archive_bytes = kvtest::read_file(dir_ / "s.7z");
  const std::vector<Chunk> chunks = lzma2_chunks(archive_bytes, 32);
  ASSERT_GT(chunks.size(), 2u);
  // The last chunk starts more than 64 KiB past the front member's end, so decoding the front
  // member never reaches it.
  ASSERT_GT(chunks.back().output, front.size() + 65536);
  // 0x03 names no chunk kind, so any decode that reaches this chunk is refused.
  archive_bytes[chunks.back().at] = 0x03;

  const SharedArchiveReader reader = open_bytes(archive_bytes);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entries()[0].name, "a.txt");
  EXPECT_EQ(read(reader->open_member(0).value()), front);
  const std::vector<std::size_t> just_front = {0};
  // Gathering only the front member also stops short of the broken chunk.
  EXPECT_EQ(read(reader->gather_members(just_front).value()[0]), front);
  expect_refused(reader->open_member(1), ErrorCategory::InvalidImage,
                 "invalid lzma archive: LZMA2 control byte 0x03 names no chunk kind");
}
