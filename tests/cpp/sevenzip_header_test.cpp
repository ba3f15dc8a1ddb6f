// The 7z header records: NUMBERs, bit vectors and digests, the streams info and the files
// info, each refusal with its exact text, over hand-built header bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/quote.hpp"
#include "archive/sevenzip_files_info.hpp"
#include "archive/sevenzip_header_cursor.hpp"
#include "archive/sevenzip_streams_info.hpp"
#include "sevenzip_test_archive.hpp"

using namespace kolvatine;
using namespace kvtest::sevenz;

namespace {

// The largest 64-bit value, used to probe counts, sizes and positions that would wrap or overflow
// if added to or rounded up.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Renders an error as its full user-facing text, so every check below compares the complete
// message rather than a code.
std::string refusal_text(const Error& e) { return display_error(e); }
// Builds the expected text of an InvalidImage or Unsupported refusal: the fixed "invalid 7z
// archive: " prefix followed by the specific reason.
std::string invalid(const std::string& reason) { return "invalid 7z archive: " + reason; }

}  // namespace

// The leading one bits of the first byte give the number of extra little-endian bytes, and the
// first byte's remaining low bits become the top bits. For example, 0xC1 0x02 0x03 has two leading
// ones, leaving low bits 00001, so the value is 0x01 << 16 | 0x0302 = 0x010302. 0xFF and 0xFE
// leave no value bits in the first byte.
TEST(SevenZipHeader, NumbersReadAsTheirLeadingOnesSay) {
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {{0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0807060504030201ull},
      {{0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 0x07060504030201ull},
      {{0x81, 0xFF}, 0x1FF},
      {{0xC1, 0x02, 0x03}, 0x010302},
      {{0x7F}, 127},
      {{0x00}, 0},
      {{0xBF, 0xFF}, 0x3FFF},
      {{0xE0, 0x00, 0x00, 0x01}, 0x010000},
  };
  // Each case must also consume exactly its own bytes, so a reader that stops short or reads ahead
  // fails the left() check.
  for (const Case& c : cases) {
    HeaderCursor cursor(c.bytes);
    const Result<std::uint64_t> got = cursor.read_number();
    ASSERT_TRUE(got) << refusal_text(got.error());
    EXPECT_EQ(*got, c.value);
    EXPECT_EQ(cursor.left(), 0u);
  }
  // Values at every width boundary read back as the test's own encoder wrote them.
  for (int bits = 0; bits <= 64; ++bits) {
    // Each width is tried at 2^bits and 2^bits - 1. For example, bits = 7 gives 128 and 127, which
    // sit on either side of the one-byte limit.
    for (std::uint64_t delta : {0ull, 1ull}) {
      // A shift by 64 is undefined in C++, so width 64 uses kMax and kMax - 1 instead.
      const std::uint64_t v = bits == 64 ? kMax - delta : (std::uint64_t{1} << bits) - delta;
      const Bytes encoded = number(v);
      HeaderCursor cursor(encoded);
      EXPECT_EQ(cursor.read_number().value(), v) << "value " << v;
      EXPECT_EQ(cursor.left(), 0u);
    }
  }
  // Three truncations: 0xFF announces 8 extra bytes but only 7 follow, 0x80 announces 1 that is
  // absent, and the empty input has no first byte. All three give the same InvalidImage text.
  for (const Bytes& cut : {Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7}, Bytes{0x80}, Bytes{}}) {
    HeaderCursor cursor(cut);
    const Result<std::uint64_t> got = cursor.read_number();
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_text(got.error()), invalid("header ends mid-record"));
    EXPECT_EQ(got.error().category, ErrorCategory::InvalidImage);
  }
}

// Every declared length is checked against the bytes that remain, before anything is read or
// reserved.
TEST(SevenZipHeader, CountsBitVectorsAndDigestsStayWithinTheHeader) {
  {
    // The count 3 needs 3 bytes, but only 2 follow, so read_count refuses it at once.
    const Bytes b{0x03, 0xAA, 0xBB};
    HeaderCursor cursor(b);
    EXPECT_EQ(refusal_text(cursor.read_count().error()), invalid("a count reaches past the end of the header"));
  }
  {
    // Bits are taken from the most significant end of each byte. Nine bits span two bytes:
    // 1,0,1,0,0,0,0,0 from the first and 1 from the top of the second.
    const Bytes b{0b1010'0000, 0b1000'0000};
    HeaderCursor cursor(b);
    EXPECT_EQ(cursor.read_bit_vector(9).value(), (std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
    // Seventeen bits would need 3 bytes, but only 2 exist.
    HeaderCursor short_cursor(b);
    EXPECT_EQ(refusal_text(short_cursor.read_bit_vector(17).error()),
              invalid("a bit vector reaches past the end of the header"));
    // A kMax bit count must still be refused with the same message. This means rounding it up to a
    // byte count must not wrap into a small value that appears to fit.
    HeaderCursor huge(b);
    EXPECT_EQ(refusal_text(huge.read_bit_vector(kMax).error()),
              invalid("a bit vector reaches past the end of the header"));
  }
  {
    // Items 0 and 2 present out of 3.
    const Bytes b = cat({Bytes{0x00, 0b1010'0000}, le(0x11111111, 4), le(0x22222222, 4)});
    HeaderCursor cursor(b);
    // The leading 0x00 says not every digest is defined, so a bit vector follows. expand() then
    // places the two stored digests at items 0 and 2 and leaves item 1 empty.
    const DigestList list = cursor.read_digests(3).value();
    EXPECT_EQ(list.expand(), (std::vector<std::optional<std::uint32_t>>{0x11111111, std::nullopt, 0x22222222}));
  }
  {
    // An all-defined list declared far longer than the header: refused when the bytes run
    // out, without room reserved for the declared count.
    const Bytes b = cat({Bytes{0x01}, le(0x12345678, 4), Bytes{0x00, 0x00}});
    // 0x01 marks every digest defined. The first digest is read, then the second has only 2 of its
    // 4 bytes, so the read stops there rather than trusting the kMax count.
    HeaderCursor cursor(b);
    EXPECT_EQ(refusal_text(cursor.read_digests(kMax).error()), invalid("header ends mid-record"));
  }
  // hex_text writes two digits per byte with no separator, and an empty input gives an empty
  // string.
  EXPECT_EQ(hex_text(Bytes{0x03, 0x01, 0x01}), "030101");
  EXPECT_EQ(hex_text(Bytes{}), "");
  // hex_id pads to at least two lowercase digits after "0x" but does not cut longer values.
  EXPECT_EQ(hex_id(0x05), "0x05");
  EXPECT_EQ(hex_id(0x1a3), "0x1a3");
}

// parse_coder reads the folder's coder count, then one coder. In the attribute byte, the low
// nibble is the id length, 0x10 adds input and output counts, 0x20 adds properties, and 0x40 is
// refused.
TEST(SevenZipHeader, CoderRecords) {
  {
    // 0x23 means a 3-byte id with properties. The id 03 01 01 is followed by a properties length
    // of 5 and the five bytes.
    const Bytes b{0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00};
    HeaderCursor cursor(b);
    const CoderRecord r = parse_coder(cursor).value();
    EXPECT_EQ(r.coder_id, (Bytes{0x03, 0x01, 0x01}));
    EXPECT_EQ(r.properties, (Bytes{0x5D, 0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(cursor.left(), 0u);
  }
  {
    // 0x31 adds in/out counts to a 1-byte id with properties. The order is id 0x21, then counts 1
    // and 1, then properties of length 1 holding 0x18.
    const Bytes b{0x01, 0x31, 0x21, 0x01, 0x01, 0x01, 0x18};  // states one input and one output
    HeaderCursor cursor(b);
    const CoderRecord r = parse_coder(cursor).value();
    EXPECT_EQ(r.coder_id, Bytes{0x21});
    EXPECT_EQ(r.properties, Bytes{0x18});
  }
  // One expected refusal: the input bytes, the category it must carry and the exact reason after
  // the prefix.
  struct Refusal {
    Bytes bytes;
    ErrorCategory category;
    std::string reason;
  };
  // A short id is "header ends mid-record", while a properties length of 5 with 1 byte left is the
  // count refusal. The two overruns report different texts.
  const std::vector<Refusal> refusals = {
      {{0x02, 0x01, 0x00, 0x01, 0x21}, ErrorCategory::Unsupported, "a folder chaining 2 coders (filters are outside the claim)"},
      {{0x01, 0x40}, ErrorCategory::Unsupported, "a coder declaring reserved attributes"},
      {{0x01, 0x13, 0x03, 0x01, 0x01, 0x02, 0x01}, ErrorCategory::Unsupported, "a coder with 2 inputs and 1 outputs"},
      {{0x01, 0x03, 0x03, 0x01}, ErrorCategory::InvalidImage, "header ends mid-record"},
      {{0x01}, ErrorCategory::InvalidImage, "header ends mid-record"},
      {{0x01, 0x21, 0x21, 0x05, 0x5D}, ErrorCategory::InvalidImage, "a count reaches past the end of the header"},
  };
  // Category is checked as well as text, because Unsupported and InvalidImage refusals are told
  // apart by it.
  for (const Refusal& r : refusals) {
    HeaderCursor cursor(r.bytes);
    const Result<CoderRecord> got = parse_coder(cursor);
    ASSERT_FALSE(got) << r.reason;
    EXPECT_EQ(refusal_text(got.error()), invalid(r.reason));
    EXPECT_EQ(got.error().category, r.category) << r.reason;
  }
}

namespace {

// The Folder fields in order are coder id, properties, packed size, unpacked size and optional
// folder CRC. kCopy10 uses id 0x00 and is 10 bytes both packed and unpacked.
const Folder kCopy10{{0x00}, {}, 10, 10, std::nullopt};
// The same folder with a folder CRC, so its single member can inherit that CRC.
const Folder kCopy10Crc{{0x00}, {}, 10, 10, 0xAAAAAAAA};

// One streams-info case: the input bytes, the file size the packed streams must fit in, and the
// expected outcome.
struct StreamsCase {
  std::string name;
  Bytes bytes;  // the streams info, closing 0x00 included
  std::uint64_t archive_size = 1000;
  std::string refusal;  // empty: parses
  ErrorCategory category = ErrorCategory::InvalidImage;
};

// Appends the 0x00 end marker that closes a streams info.
Bytes close(const Bytes& body) { return cat({body, Bytes{0x00}}); }

}  // namespace

// Pack info declares one 20-byte stream, while unpack info declares two copy folders of 10 bytes
// each. One stream per folder is required, so this is refused as Unsupported.
TEST(SevenZipHeader, StreamsInfoRefusals) {
  const Bytes two_folders_one_stream =
      cat({Bytes{0x06, 0x00, 0x01, 0x09, 0x14, 0x00}, Bytes{0x07, 0x0B, 0x02, 0x00}, coder_record(kCopy10),
           coder_record(kCopy10), Bytes{0x0C, 0x0A, 0x0A, 0x00}});
  // Packed offsets are the pack position plus 32. The position kMax - 31 therefore wraps past 2^64
  // and is refused, while kMax - 32 lands exactly on kMax and passes because no streams are
  // declared. A 10-byte stream ends at 42, so a 41-byte file is one byte short. For 3 members,
  // sizes 6 and 5 total 11 > 10, and kMax + 2 wraps to 1 but is still refused.
  const std::vector<StreamsCase> cases = {
      {"no sizes", {0x06, 0x00, 0x01, 0x00, 0x00}, 1000, "pack info declares no sizes"},
      {"zero packed streams", {0x06, 0x00, 0x00, 0x00, 0x00}, 1000, ""},
      {"two folders over one stream", close(two_folders_one_stream), 1000,
       "2 folders over 1 packed streams (one stream per folder is the claim)", ErrorCategory::Unsupported},
      {"no unpack sizes", close(cat({Bytes{0x06, 0x00, 0x01, 0x09, 0x0A, 0x00, 0x07, 0x0B, 0x01, 0x00}, coder_record(kCopy10), Bytes{0x00}})),
       1000, "a folder declares no unpacked size"},
      {"external folders", {0x07, 0x0B, 0x01, 0x01, 0x00}, 1000, "folders held in an external stream",
       ErrorCategory::Unsupported},
      {"unknown section", {0x05}, 1000, "streams info names unknown section 0x05"},
      {"unknown pack property", {0x06, 0x00, 0x00, 0x0B}, 1000, "pack info names unknown property 0x0b"},
      {"unknown unpack property", {0x07, 0x09}, 1000, "unpack info names unknown property 0x09"},
      {"unknown substreams property", {0x08, 0x0B}, 1000, "substreams info names unknown property 0x0b"},
      {"folder count past the header", {0x07, 0x0B, 0x7F, 0x00}, 1000, "a count reaches past the end of the header"},
      {"pack position wraps", close(cat({Bytes{0x06}, number(kMax - 31), Bytes{0x00, 0x00}})), 1000,
       "packed streams start outside the file"},
      {"last position that does not wrap", close(cat({Bytes{0x06}, number(kMax - 32), Bytes{0x00, 0x00}})), 1000, ""},
      {"stream one byte past the file", close(streams_body({kCopy10})), 41, "a packed stream reaches past the end of the file"},
      {"stream ends at the file's end", close(streams_body({kCopy10})), 42, ""},
      {"substreams before unpack info", close(cat({Bytes{0x08, 0x00}, streams_body({kCopy10})})), 1000,
       "member counts do not match the folders declared"},
      {"count of 2 without sizes", close(cat({streams_body({kCopy10}), Bytes{0x08, 0x0D, 0x02, 0x00}})), 1000,
       "a folder splits into members of no declared size"},
      {"member sizes wrap", close(cat({streams_body({kCopy10}), Bytes{0x08, 0x0D, 0x03, 0x09}, number(kMax), number(2), Bytes{0x00}})),
       1000, "member sizes exceed their folder's output"},
      {"member sizes exceed", close(cat({streams_body({kCopy10}), Bytes{0x08, 0x0D, 0x03, 0x09, 0x06, 0x05, 0x00}})), 1000,
       "member sizes exceed their folder's output"},
      // Sizes declared for a count of 1, then the count raised: the second member has none.
      {"member without a size", close(cat({streams_body({kCopy10}), Bytes{0x08, 0x09, 0x0D, 0x02, 0x00}})), 1000,
       "a member declares no size"},
      // Sizes [3, 7] for counts [2, 0], then counts [1, 1]: folder 1 (5 bytes) gets 7.
      {"member past its folder",
       close(cat({streams_body({kCopy10, Folder{{0x00}, {}, 5, 5, std::nullopt}}),
                  Bytes{0x08, 0x0D, 0x02, 0x00, 0x09, 0x03, 0x0D, 0x01, 0x01, 0x00}})),
       1000, "a member reaches past its folder's output"},
      {"substreams digests run out", close(cat({streams_body({kCopy10}), Bytes{0x08, 0x0A, 0x01, 0x00}})), 1000,
       "header ends mid-record"},
      {"header ends", streams_body({kCopy10}), 1000, "header ends mid-record"},
  };
  // A case with no refusal must parse and also consume every byte, including the closing 0x00.
  for (const StreamsCase& c : cases) {
    HeaderCursor cursor(c.bytes);
    const Result<StreamsInfo> got = parse_streams_info(cursor, c.archive_size);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << refusal_text(got.error());
      if (got) EXPECT_EQ(cursor.left(), 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(refusal_text(got.error()), invalid(c.refusal)) << c.name;
    EXPECT_EQ(got.error().category, c.category) << c.name;
    // Every streams-info refusal must be reported as an archive error, whatever its category.
    EXPECT_EQ(got.error().variant, ErrorVariant::Archive) << c.name;
  }
}

// With counts 1, 1 and 2, folder a keeps its own CRC. The sizes property lists only folder c's
// first member (12), because each folder's last member takes the remainder.
TEST(SevenZipHeader, StreamsInfoDividesFoldersIntoMembers) {
  // Folders with counts 1 (with folder CRC), 1 (without) and 2: the substreams CRC property
  // holds 3 digests, for the second folder's member and the third's two.
  const Folder a{{0x00}, {}, 10, 10, 0xAAAAAAAA};
  const Folder b{{0x21}, {0x10}, 4, 20, std::nullopt};
  const Folder c{{0x03, 0x01, 0x01}, {0x5D, 0, 0, 1, 0}, 6, 30, std::nullopt};
  const Bytes info = close(cat({streams_body({a, b, c}), Bytes{0x08, 0x0D, 0x01, 0x01, 0x02, 0x09, 0x0C, 0x0A, 0x01},
                               le(0xBBBBBBBB, 4), le(0xCCCCCCCC, 4), le(0xDDDDDDDD, 4), Bytes{0x00}}));
  HeaderCursor cursor(info);
  // Offsets run 32, 32+10 = 42 and 42+4 = 46, so folder c's 6 packed bytes end at 52, exactly the
  // file size given.
  const StreamsInfo s = parse_streams_info(cursor, 52).value();
  ASSERT_EQ(s.folders.size(), 3u);
  EXPECT_EQ(s.folders[0].packed_offset, 32u);
  EXPECT_EQ(s.folders[1].packed_offset, 42u);
  EXPECT_EQ(s.folders[2].packed_offset, 46u);
  EXPECT_EQ(s.folders[2].coder_id, (Bytes{0x03, 0x01, 0x01}));
  EXPECT_EQ(s.folders[0].unpack_crc, 0xAAAAAAAAu);
  EXPECT_EQ(s.folders[1].unpack_crc, std::nullopt);
  ASSERT_EQ(s.streams.size(), 4u);
  struct Expect {
    std::size_t folder;
    std::uint64_t offset, size;
    std::optional<std::uint32_t> crc;
  };
  // Folder c's 30 bytes split into 12 at offset 0 and 30 - 12 = 18 at offset 12.
  const std::vector<Expect> expect = {
      {0, 0, 10, 0xAAAAAAAA}, {1, 0, 20, 0xBBBBBBBB}, {2, 0, 12, 0xCCCCCCCC}, {2, 12, 18, 0xDDDDDDDD}};
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(s.streams[i].folder, expect[i].folder) << i;
    EXPECT_EQ(s.streams[i].offset, expect[i].offset) << i;
    EXPECT_EQ(s.streams[i].size, expect[i].size) << i;
    EXPECT_EQ(s.streams[i].expected_crc(), expect[i].crc) << i;
  }

  // A count of 0 gives a folder no members; digests past the list read as absent.
  const Bytes zero = close(cat({streams_body({kCopy10Crc, kCopy10}), Bytes{0x08, 0x0D, 0x00, 0x01, 0x00}}));
  // The counts are 0 for the CRC folder and 1 for the plain one, with no digests property.
  HeaderCursor zc(zero);
  const StreamsInfo z = parse_streams_info(zc, 1000).value();
  // Only folder 1 yields a member, so the folder with a CRC contributes nothing.
  ASSERT_EQ(z.streams.size(), 1u);
  EXPECT_EQ(z.streams[0].folder, 1u);
  EXPECT_EQ(z.streams[0].kind, SevenZipMemberKind::Stream);

  // Without a substreams info every folder is one member carrying the folder CRC.
  const Bytes plain = close(streams_body({kCopy10Crc, kCopy10}));
  // The same two folders with no substreams info at all.
  HeaderCursor pc(plain);
  const StreamsInfo p = parse_streams_info(pc, 1000).value();
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].expected_crc(), 0xAAAAAAAAu);
  EXPECT_EQ(p.streams[1].expected_crc(), std::nullopt);
  // The sole member of a folder starts at 0 and covers its whole unpacked size.
  EXPECT_EQ(p.streams[1].offset, 0u);
  EXPECT_EQ(p.streams[1].size, 10u);
}

// parse_files_info starts after the 0x05 id, which files_info writes, so the first byte is
// dropped.
TEST(SevenZipHeader, FilesInfoAndNames) {
  {
    const Bytes info = files_info({u"dir\\sub\\file.img", u"a", u"\U0001F4BE", std::u16string{u'x', char16_t(0xD800)}, u""},
                                  {0, 1, 0, 0, 0}, {1});
    const Bytes after_id(info.begin() + 1, info.end());
    HeaderCursor cursor(after_id);
    const FilesInfo f = parse_files_info(cursor).value();
    // Backslashes become '/'. The surrogate pair becomes 4-byte UTF-8, a lone high surrogate
    // becomes U+FFFD (EF BF BD), and an empty name stays empty.
    EXPECT_EQ(f.names, (std::vector<std::string>{"dir/sub/file.img", "a", "\xF0\x9F\x92\xBE", "x\xEF\xBF\xBD", ""}));
    EXPECT_EQ(f.empty_stream, (std::vector<bool>{0, 1, 0, 0, 0}));
    // The empty-file vector has one entry, matching the one file marked empty-stream.
    EXPECT_EQ(f.empty_file, (std::vector<bool>{1}));
    EXPECT_EQ(cursor.left(), 0u);
  }
  {
    // A times property (0x14) of any size is skipped, and so is an empty-stream property's
    // surplus beyond its bit vector.
    const Bytes info = cat({number(2), property(0x14, Bytes(300, 0xEE)), property(0x0E, Bytes{0x40, 0x99, 0x98}),
                            property(0x11, names_block({u"a", u"b"})), Bytes{0x00}});
    // Property 0x0E's first byte 0x40 gives bits {0,1} for the two files. Its trailing 0x99 0x98
    // are skipped, as are the 300 time bytes.
    HeaderCursor cursor(info);
    const FilesInfo f = parse_files_info(cursor).value();
    EXPECT_EQ(f.empty_stream, (std::vector<bool>{0, 1}));
    EXPECT_EQ(f.names.size(), 2u);
  }
  // One files-info refusal: a name for messages, bytes starting at the file count, expected reason
  // and category.
  struct Case {
    std::string name;
    Bytes bytes;  // after the 0x05
    std::string refusal;
    ErrorCategory category = ErrorCategory::InvalidImage;
  };
  // The names block size counts the external-flag byte. Size 2 leaves one name byte, which is odd,
  // and size 3 holds 'A' without its 0x0000 terminator. Nine files need 2 bit-vector bytes but the
  // property declares 1. 0x40 reads as 64 files with 1 byte left.
  const std::vector<Case> cases = {
      {"no names", {0x00, 0x00}, "the archive names none of its files"},
      {"no names for one file", cat({number(1), property(0x0E, {0x80}), Bytes{0x00}}), "the archive names none of its files"},
      {"empty names block", {0x01, 0x11, 0x00, 0x00}, "the names block declares no content"},
      {"external names", {0x01, 0x11, 0x01, 0x01, 0x00}, "names held in an external stream", ErrorCategory::Unsupported},
      {"odd names block", {0x01, 0x11, 0x02, 0x00, 0x41, 0x00}, "the names block is not whole UTF-16 units"},
      {"unterminated", {0x01, 0x11, 0x03, 0x00, 0x41, 0x00, 0x00}, "the last name is unterminated"},
      {"no names for one file in a block", {0x01, 0x11, 0x01, 0x00, 0x00}, "the names block holds 0 names for 1 files"},
      {"three names for one file", cat({number(1), property(0x11, names_block({u"a", u"b", u"c"})), Bytes{0x00}}),
       "the names block holds 3 names for 1 files"},
      {"bit vector overruns its property", cat({number(9), Bytes{0x0E, 0x01, 0xFF, 0xFF}, property(0x11, names_block(std::vector<std::u16string>(9, u"n"))), Bytes{0x00}}),
       "a files property overran its declared size"},
      {"file count past the header", {0x40, 0x00}, "a count reaches past the end of the header"},
      {"property size past the header", {0x00, 0x14, 0x05, 0x00}, "a count reaches past the end of the header"},
  };
  // Each case must be refused with the exact text and category. None of these inputs may parse.
  for (const Case& c : cases) {
    HeaderCursor cursor(c.bytes);
    const Result<FilesInfo> got = parse_files_info(cursor);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(refusal_text(got.error()), invalid(c.refusal)) << c.name;
    EXPECT_EQ(got.error().category, c.category) << c.name;
  }
  // A block of just the external byte suits no files.
  const Bytes just_external{0x00, 0x11, 0x01, 0x00, 0x00};
  // Even zero files need a names property, since {0x00, 0x00} is refused. A block holding only the
  // external byte satisfies zero files.
  HeaderCursor empty_block(just_external);
  EXPECT_TRUE(parse_files_info(empty_block).value().names.empty());
}
