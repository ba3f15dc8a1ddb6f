// The qcow2 header parse, its extension walk, the L1 load bounds, the cluster lookup and the
// compressed-cluster read, over images built byte by byte where no tool makes the fault.
#include <limits>

#include <gtest/gtest.h>

#include "codec/deflate.hpp"
#include "image/qcow2.hpp"
#include "image/qcow2_chain.hpp"
#include "image/qcow2_header.hpp"
#include "image/qcow2_image.hpp"
#include "qcow2_test_support.hpp"

namespace {

using namespace kolvatine;
using namespace qcow2test;

// A header with the fields this reader uses; everything else zero.
struct HeaderFields {
  // Defaults describe a valid version 3 image with 64 KiB clusters (2^16) and no backing file, so
  // each test case changes one field and expects the first check that field fails.
  std::uint32_t version = 3;
  std::uint32_t cluster_bits = 16;
  std::uint64_t size = 1 << 20;
  std::uint32_t l1_size = 0;
  std::uint64_t l1_offset = 0;
  std::uint32_t crypt = 0;
  std::uint64_t incompatible = 0;
  std::uint32_t refcount_order = 4;
  std::uint32_t header_length = 112;
  std::uint64_t backing_offset = 0;
  std::uint32_t backing_size = 0;
  // build() zero-fills exactly this many bytes, and any field whose bytes would cross the end is
  // silently dropped, which is how the truncated-file cases are made.
  std::size_t file_size = 512;
};

// Lays the header out big-endian at the fixed qcow2 offsets over a zeroed buffer; the guarded
// setters let a short file_size produce a header that simply stops early.
std::vector<std::uint8_t> build(const HeaderFields& s) {
  std::vector<std::uint8_t> b(std::max<std::size_t>(s.file_size, 0), 0);
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    if (at + 4 <= b.size()) put_be32(b, at, v);
  };
  auto set64 = [&](std::size_t at, std::uint64_t v) {
    if (at + 8 <= b.size()) put_be64(b, at, v);
  };
  set32(0, QCOW2_MAGIC);
  set32(4, s.version);
  set64(8, s.backing_offset);
  set32(16, s.backing_size);
  set32(20, s.cluster_bits);
  set64(24, s.size);
  set32(32, s.crypt);
  set32(36, s.l1_size);
  set64(40, s.l1_offset);
  // The version 3 fields at 72, 96 and 100 are written only for version 3 and above, so a version
  // 2 image keeps zeros there.
  if (s.version >= 3) {
    set64(72, s.incompatible);
    set32(96, s.refcount_order);
    set32(100, s.header_length);
  }
  return b;
}

// Runs the header parser alone over an in-memory host, without loading any L1 or L2 tables.
Result<Qcow2Header> parse(const std::vector<std::uint8_t>& bytes) {
  MemoryHost host(bytes);
  return parse_qcow2_header(host);
}

void put_text(std::vector<std::uint8_t>& b, std::size_t at, std::string_view text) {
  // Grows the buffer when the text ends past it, so a backing name or extension can be placed
  // beyond build()'s file_size.
  if (b.size() < at + text.size()) b.resize(at + text.size());
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// An extension record at `at`: type, length, data padded to 8.
std::size_t put_extension(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t type, std::string_view data) {
  put_be32(b, at, type);
  put_be32(b, at + 4, static_cast<std::uint32_t>(data.size()));
  put_text(b, at + 8, data);
  // Returns the offset of the next record, with the data rounded up to 8 bytes: 14 bytes of data
  // at 112 gives 112 + 8 + 16 = 136.
  return at + 8 + (data.size() + 7) / 8 * 8;
}

TEST(Qcow2Header, RefusalsInTheOrderTheHeaderIsChecked) {
  auto with = [](auto change) {
    HeaderFields s;
    change(s);
    return build(s);
  };
  auto invalid = [](std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); };
  auto unsupported = [](std::string reason) { return qcow2_error(ErrorCategory::Unsupported, std::move(reason)); };
  std::vector<std::uint8_t> no_magic = with([](HeaderFields&) {});
  // Changes the last magic byte, so only the magic check can fail.
  no_magic[3] = 0xFA;
  std::vector<std::uint8_t> bad_name = with([](HeaderFields& s) { s.backing_offset = 200, s.backing_size = 2; });
  // These two bytes fail the UTF-8 check that the expected error names.
  bad_name[200] = 0xC3, bad_name[201] = 0x28;
  std::vector<std::uint8_t> nul_name = with([](HeaderFields& s) { s.backing_offset = 200, s.backing_size = 5; });
  // A 5-byte name whose second byte is NUL; the explicit length keeps the NUL inside the
  // string_view.
  put_text(nul_name, 200, std::string_view("a\0b.q", 5));
  std::vector<std::uint8_t> short_header =
      with([](HeaderFields& s) { s.backing_offset = 200, s.backing_size = 1, s.header_length = 103; });
  put_text(short_header, 200, "b");
  std::vector<std::uint8_t> long_extension = with([](HeaderFields& s) { s.backing_offset = 400, s.backing_size = 1; });
  put_text(long_extension, 400, "b");
  put_be32(long_extension, 112, 0x6803f857);
  // The data would start at 120 and run 281 bytes to 401, one byte past the backing name at 400,
  // which bounds the extension area.
  put_be32(long_extension, 116, 400 - 112 - 8 + 1);
  std::vector<std::uint8_t> bad_format = with([](HeaderFields& s) { s.backing_offset = 400, s.backing_size = 1; });
  put_text(bad_format, 400, "b");
  // A well-formed backing-format record whose data fails UTF-8 decoding, so only the format-name
  // check can fail.
  put_extension(bad_format, 112, QCOW2_BACKING_FORMAT_EXTENSION, "\xff\xfe");

  // Each image breaks exactly one rule, so the message shows which check the parser reaches first.
  // File sizes 103 and 111 sit one byte below the 104-byte and 112-byte minimums. Cluster bits 8
  // and 22 sit just outside the accepted range of 9 to 21. A name length of 1024 is one more than
  // the longest accepted name. Offset 510 plus 3 ends at 513 in a 512-byte file. An offset of 2^64
  // - 2 plus 3 wraps past zero but is still reported as lying past the end.
  const std::vector<std::pair<std::vector<std::uint8_t>, Error>> cases = {
      {with([](HeaderFields& s) { s.file_size = 103; }), invalid("file too small for a qcow2 header")},
      {no_magic, invalid("missing qcow2 magic")},
      {with([](HeaderFields& s) { s.version = 1; }), unsupported("unsupported qcow2 version 1")},
      {with([](HeaderFields& s) { s.version = 4; }),
       unsupported("qcow2 version 4 is newer than this release supports (ceiling: version 3); refusing to touch it")},
      {with([](HeaderFields& s) { s.cluster_bits = 8; }), invalid("implausible cluster_bits 8")},
      {with([](HeaderFields& s) { s.cluster_bits = 22; }), invalid("implausible cluster_bits 22")},
      {with([](HeaderFields& s) { s.crypt = 2; }), unsupported("encrypted images are not supported")},
      {with([](HeaderFields& s) { s.file_size = 111; }), invalid("file too small for a qcow2 v3 header")},
      {with([](HeaderFields& s) { s.incompatible = 1ULL << 63; }),
       unsupported("incompatible feature bits 0x8000000000000000 are beyond this release's support; refusing to touch "
                   "the image")},
      {with([](HeaderFields& s) { s.backing_offset = 200, s.backing_size = 0; }),
       invalid("implausible backing file name length 0")},
      {with([](HeaderFields& s) { s.backing_offset = 200, s.backing_size = 1024, s.file_size = 4096; }),
       invalid("implausible backing file name length 1024")},
      {with([](HeaderFields& s) { s.backing_offset = 510, s.backing_size = 3; }),
       invalid("backing file name lies past the end of the file")},
      {with([](HeaderFields& s) { s.backing_offset = ~0ULL - 1, s.backing_size = 3; }),
       invalid("backing file name lies past the end of the file")},
      {bad_name, invalid("backing file name is not valid UTF-8")},
      {nul_name, invalid("backing file name contains a NUL byte")},
      {short_header, invalid("implausible v3 header length 103")},
      {long_extension, invalid("header extension runs past its area")},
      {bad_format, invalid("backing file format name is not valid UTF-8")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto parsed = parse(cases[i].first);
    ASSERT_FALSE(parsed.has_value());
    // The whole Error is compared, category and reason together, and on a mismatch its displayed
    // form is printed.
    EXPECT_EQ(parsed.error(), cases[i].second) << display_error(parsed.error());
  }
}

TEST(Qcow2Header, AcceptedEdges) {
  // A 104-byte version 2 file: the eight bytes past its end read as zeros.
  HeaderFields v2;
  // Version 2 with exactly 104 bytes: the version 3 fields are never written, and refcount_order
  // still comes back as 4.
  v2.version = 2, v2.file_size = 104, v2.size = 12345;
  auto parsed = parse(build(v2));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->refcount_order, 4u);
  EXPECT_EQ(parsed->virtual_size, 12345u);
  EXPECT_EQ(debug_qcow2_header(*parsed),
            "Qcow2Header { version: 2, cluster_bits: 16, virtual_size: 12345, l1_size: 0, l1_table_offset: 0, "
            "refcount_table_offset: 0, refcount_table_clusters: 0, nb_snapshots: 0, refcount_order: 4, "
            "backing_file: None, backing_format: None }");

  // 9 and 21 are the accepted bounds; 8 and 22 are refused above.
  for (std::uint32_t bits : {9u, 21u}) {
    HeaderFields s;
    s.cluster_bits = bits;
    EXPECT_TRUE(parse(build(s)).has_value()) << bits;
  }
  // A short header length matters only where there is a backing file.
  HeaderFields short_header;
  // A header length of 72 is accepted here because there is no backing name, and refcount_order is
  // still read from offset 96.
  short_header.header_length = 72, short_header.refcount_order = 5;
  parsed = parse(build(short_header));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->refcount_order, 5u);

  // The longest name, and a format extension after an unknown one.
  HeaderFields named;
  // With 4 KiB clusters and the name at 1024, the extension area ends at min(4096, 1024) = 1024;
  // 1023 is the longest accepted name length.
  named.backing_offset = 1024, named.backing_size = 1023, named.file_size = 4096, named.cluster_bits = 12;
  std::vector<std::uint8_t> b = build(named);
  put_text(b, 1024, std::string(1023, 'n'));
  // An unknown extension type is skipped, and its 14 bytes padded to 16 put the format record at
  // 136.
  std::size_t at = put_extension(b, 112, 0x6803f857, "feature table!");
  put_extension(b, at, QCOW2_BACKING_FORMAT_EXTENSION, "qcow2");
  parsed = parse(b);
  ASSERT_TRUE(parsed.has_value()) << display_error(parsed.error());
  EXPECT_EQ(parsed->backing_file, std::string(1023, 'n'));
  EXPECT_EQ(parsed->backing_format, "qcow2");

  // A format extension that begins at or past min(cluster size, backing offset) is not seen.
  HeaderFields late;
  late.backing_offset = 200, late.backing_size = 1, late.file_size = 1024;
  b = build(late);
  put_text(b, 200, "p");
  // 112 + 8 + 80 = 200, so the next record header sits exactly at the bound and is never read,
  // leaving backing_format empty.
  put_extension(b, 112, 0x12345678, std::string(80, 'x'));  // ends at 200
  put_extension(b, 200 + 8, QCOW2_BACKING_FORMAT_EXTENSION, "raw");
  parsed = parse(b);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->backing_format, std::nullopt);
}

// A one-cluster-per-table image in memory: header, L1 at 0x200 (512-byte clusters), L2 at 0x400.
std::vector<std::uint8_t> tiny_image(std::uint64_t virtual_size, std::uint32_t l1_size) {
  HeaderFields s;
  // Cluster bits 9 give 512-byte clusters, so the 0x600-byte file holds three clusters: the header
  // at 0, the L1 table at 0x200 and one L2 table at 0x400.
  s.cluster_bits = 9, s.size = virtual_size, s.l1_size = l1_size, s.l1_offset = 0x200, s.file_size = 0x600;
  std::vector<std::uint8_t> b = build(s);
  // Only L1 entry 0 is set, pointing at the all-zero L2 table with the copied flag, so every guest
  // cluster it covers starts out unallocated.
  if (l1_size > 0) put_be64(b, 0x200, 0x400 | QCOW2_COPIED);
  return b;
}

Result<Qcow2> load(std::vector<std::uint8_t> bytes) {
  auto host = std::make_unique<MemoryHost>(std::move(bytes));
  // Goes through the full open path, including the table loading and bounds checks that parse()
  // skips.
  return open_qcow2_chain(std::move(host), std::nullopt);
}

TEST(Qcow2Load, TablesAndSizesAreBoundedBeforeAnythingIsAllocated) {
  auto invalid = [](std::string reason) { return qcow2_error(ErrorCategory::InvalidImage, std::move(reason)); };
  std::vector<std::uint8_t> huge_l1 = tiny_image(1 << 20, 0xFFFFFFFF);
  std::vector<std::uint8_t> l1_past_end = tiny_image(1 << 20, 1);
  // The entry would span 0x5FC to 0x604, four bytes past the 0x600-byte file.
  put_be64(l1_past_end, 40, 0x5FC);  // one 8-byte entry that would end 4 bytes past the file
  std::vector<std::uint8_t> l1_wrapping = tiny_image(1 << 20, 2);
  // An offset of 2^64 - 8 plus two 8-byte entries wraps, and it must still be reported as past the
  // end.
  put_be64(l1_wrapping, 40, ~0ULL - 7);
  const std::vector<std::pair<std::vector<std::uint8_t>, Error>> cases = {
      {l1_past_end, invalid("L1 table lies past the end of the file")},
      {l1_wrapping, invalid("L1 table lies past the end of the file")},
      {tiny_image(1ULL << 63, 1), invalid("implausible virtual size 9223372036854775808")},
  };
  for (const auto& [bytes, expected] : cases) {
    auto opened = load(bytes);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), expected) << display_error(opened.error());
  }
  // A table stating 2^32 - 1 entries costs only the entries the virtual size reaches: 1 MiB of
  // 512-byte clusters, 64 to an L2 table, takes 32.
  auto huge = load(huge_l1);
  ASSERT_TRUE(huge.has_value()) << display_error(huge.error());
  // 1 MiB is 2048 clusters of 512 bytes; at 64 entries per L2 table that needs 2048 / 64 = 32 L1
  // entries.
  EXPECT_EQ(huge->l1.size(), 32u);
  // The largest virtual size opens; reads beyond what the L1 table covers are refused.
  auto opened = load(tiny_image((1ULL << 63) - 1, 1));
  ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
  std::vector<std::uint8_t> sector(512);
  EXPECT_TRUE(qcow2_read_at(*opened, 0, sector).has_value());
  // One L2 table of 512-byte clusters covers 64 clusters.
  auto beyond = qcow2_read_at(*opened, 64 * 512, sector);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), invalid("guest offset beyond L1 coverage"));
  auto write_beyond = qcow2_write(*opened, 64 * 512, sector);
  ASSERT_FALSE(write_beyond.has_value());
  // (This hand-built image keeps no refcounts, so its map is refused before any write.)
  EXPECT_EQ(write_beyond.error(),
            invalid("host cluster at offset 1024 (the L2 table of L1 entry 0) has refcount 0, and a cluster written "
                    "in place must be referenced exactly once; refusing to write through a corrupt cluster map"))
      << display_error(write_beyond.error());
  // Offset 2^64 - 11 plus 512 bytes wraps, and it is refused as past the virtual disk end.
  auto wrapping = qcow2_read_at(*opened, ~0ULL - 10, sector);
  ASSERT_FALSE(wrapping.has_value());
  EXPECT_EQ(wrapping.error(), invalid("read past the end of the virtual disk"));
}

std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> z = zlib_compress(data);
  // Strips the two-byte zlib header and the four-byte Adler-32 trailer, leaving the raw deflate
  // stream that a compressed cluster stores.
  return std::vector<std::uint8_t>(z.begin() + 2, z.end() - 4);
}

TEST(Qcow2Load, CompressedClusters) {
  // Cluster 0: a stream of a whole cluster, at the end of the file, whose entry claims more
  // sectors than the file holds. Cluster 1: a stream that decodes to only 100 bytes.
  std::vector<std::uint8_t> image = tiny_image(2048, 1);
  std::vector<std::uint8_t> whole(512);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7 / 3);
  const std::vector<std::uint8_t> short_data(100, 0x61);
  const std::vector<std::uint8_t> short_stream = raw_deflate(short_data);
  const std::vector<std::uint8_t> whole_stream = raw_deflate(whole);
  const std::uint64_t short_at = 0x603;  // not sector-aligned
  const std::uint64_t whole_at = short_at + short_stream.size();
  // Truncates the file to 0x603 so the short stream starts off a sector boundary, with the
  // whole-cluster stream following it and ending the file.
  image.resize(0x603);
  image.insert(image.end(), short_stream.begin(), short_stream.end());
  image.insert(image.end(), whole_stream.begin(), whole_stream.end());
  // For 512-byte clusters, 70 - 9 = 61 is the bit where a compressed descriptor's sector-count
  // field begins; its offset field occupies the bits below it.
  const std::uint32_t x = 70 - 9;
  put_be64(image, 0x400, QCOW2_COMPRESSED | (std::uint64_t{1} << x) | whole_at);  // 2 sectors claimed
  // A count field of 0 claims only the one sector holding the offset.
  put_be64(image, 0x408, QCOW2_COMPRESSED | short_at);

  auto opened = load(image);
  ASSERT_TRUE(opened.has_value()) << display_error(opened.error());
  std::vector<std::uint8_t> back(512);
  // Succeeds even though the claimed sectors reach past the file end, because the stream inside
  // the file is complete.
  ASSERT_TRUE(qcow2_read_at(*opened, 0, back).has_value());
  EXPECT_EQ(back, whole);
  std::vector<std::uint8_t> piece(50);
  // Guest bytes 562 to 611 are bytes 50 to 99 of cluster 1, all within the 100 decoded bytes.
  ASSERT_TRUE(qcow2_read_at(*opened, 512 + 50, piece).has_value());
  EXPECT_EQ(piece, std::vector<std::uint8_t>(50, 0x61));
  // Bytes 60 to 109 of cluster 1 run past the 100 decoded bytes, so the read is refused.
  auto short_read = qcow2_read_at(*opened, 512 + 60, piece);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), qcow2_error(ErrorCategory::InvalidImage, "compressed cluster shorter than expected"))
      << display_error(short_read.error());

  // A compressed entry whose data begins past the end of the file inflates nothing.
  put_be64(image, 0x408, QCOW2_COMPRESSED | 0x10000);
  opened = load(image);
  ASSERT_TRUE(opened.has_value());
  auto nothing = qcow2_read_at(*opened, 512, piece);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), qcow2_error(ErrorCategory::InvalidImage, "corrupt compressed cluster"))
      << display_error(nothing.error());
}

TEST(Qcow2Load, WritesNeverFollowAHostOffsetPastTheEndOfTheFile) {
  std::vector<std::uint8_t> image = tiny_image(4096, 1);
  // 0x40000000 is 1 GiB, far past the 0x600-byte file.
  put_be64(image, 0x400, QCOW2_COPIED | 0x40000000);  // cluster 0 "allocated" at 1 GiB
  auto opened = load(image);
  ASSERT_TRUE(opened.has_value());
  const std::vector<std::uint8_t> data(10, 1);
  auto written = qcow2_write(*opened, 0, data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), qcow2_error(ErrorCategory::InvalidImage,
                                         "the data of guest offset 0 at host offset 1073741824 lies past the end of "
                                         "the file; refusing to write through a corrupt cluster map"))
      << display_error(written.error());
  // The refused write left the file length unchanged, so nothing was written or extended.
  EXPECT_EQ(opened->device->len(), 0x600u);
}

TEST(Qcow2Probe, Answers) {
  auto input = [](std::vector<std::uint8_t> head, std::uint64_t size) {
    ProbeInput in;
    in.head = std::move(head);
    in.size = size;
    return in;
  };
  const std::vector<std::uint8_t> magic = {0x51, 0x46, 0x49, 0xFB};
  auto versioned = [&](std::uint32_t v) {
    std::vector<std::uint8_t> h = magic;
    h.resize(8);
    put_be32(h, 4, v);
    return h;
  };
  // Three bytes cannot hold the magic, so the probe makes no claim rather than refusing.
  EXPECT_TRUE(std::holds_alternative<NoClaim>(qcow2_probe(input({0x51, 0x46, 0x49}, 3))));
  // A wrong final magic byte also yields no claim.
  EXPECT_TRUE(std::holds_alternative<NoClaim>(qcow2_probe(input({0x51, 0x46, 0x49, 0xFA, 0, 0, 0, 3}, 512))));

  const std::string line = "matched 4-byte qcow2 magic signature";
  struct Refusal {
    std::vector<std::uint8_t> head;
    std::uint64_t size;
    std::string reason;
    ErrorCategory category;
  };
  // Once the magic matches, each failure becomes a refusal rather than no claim. Size 4 holds no
  // version field. Size 71 is one byte below the 72 bytes the probe needs.
  const std::vector<Refusal> refusals = {
      {magic, 4, "file too small for a qcow2 version field", ErrorCategory::InvalidImage},
      {versioned(1), 512, "unsupported qcow2 version 1", ErrorCategory::Unsupported},
      {versioned(4), 512,
       "qcow2 version 4 is newer than this release supports                      (ceiling: version 3); refusing to "
       "touch it",
       ErrorCategory::Unsupported},
      {versioned(2), 71, "file too small for a qcow2 header", ErrorCategory::InvalidImage},
  };
  for (const Refusal& r : refusals) {
    const ImageClaim answer = qcow2_probe(input(r.head, r.size));
    ASSERT_TRUE(std::holds_alternative<ClaimRefusal>(answer)) << r.reason;
    const ClaimRefusal& refusal = std::get<ClaimRefusal>(answer);
    EXPECT_EQ(refusal.reason, r.reason);
    EXPECT_EQ(refusal.category, r.category);
    // A refusal keeps full confidence, citing the matched magic as its only evidence.
    EXPECT_EQ(refusal.confidence, 100);
    EXPECT_EQ(refusal.evidence, std::vector<std::string>{line});
  }
  // The probe accepts a 72-byte version 3 file, even though the header parser needs 112 bytes for
  // version 3.
  const ImageClaim claim = qcow2_probe(input(versioned(3), 72));
  ASSERT_TRUE(std::holds_alternative<Claim>(claim));
  EXPECT_EQ(std::get<Claim>(claim).confidence, 100);
  EXPECT_EQ(std::get<Claim>(claim).evidence, (std::vector<std::string>{line, "recognized qcow2 version 3"}));
}

}  // namespace
