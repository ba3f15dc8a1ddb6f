/*
 * Tests the checksum, LEB128 and overflow-checked arithmetic helpers. CRC-32 and Adler-32 are
 * compared with Python's zlib, run once as a subprocess over shared data files. CRC-16, FNV-1a and
 * Adler-32 are compared with fixed expected values. LEB128 encodings are checked in both
 * directions, along with the faults the decoder reports. The checked arithmetic must answer
 * nullopt instead of wrapping. For the zlib comparison, the script prints three numbers per
 * length, in the order the lengths were passed, and the C++ side reads them back in that same
 * order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/checked.hpp"
#include "common/checksums.hpp"
#include "common/crc32.hpp"
#include "common/leb128.hpp"
#include "support.hpp"

using namespace kolvatine;

// Python's zlib is the oracle: every length from 0 to 300 (covering the folding paths'
// boundaries at 256, 64 and 16) and a few large ones, with continued updates split at odd points
// and the CRCs of the two parts joined without their bytes.
TEST(Checksums, Crc32AndAdler32AgreeWithZlib) {
  kvtest::TempDir dir;
  const std::vector<std::size_t> big = {511, 1000, 4096, 5552, 5553, 65536 + 13, 1 << 20, (1 << 22) + 7};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), big.begin(), big.end());
  // The slice used below starts at offset 3, so the buffer needs at least n + 3 bytes for the
  // largest n; 64 extra bytes leave room for that. Seed 7 makes the data the same on every run.
  const auto data = kvtest::random_bytes(lengths.back() + 64, 7);
  // Also all-0xFF data, where Adler-32's deferred reduction is most stressed.
  const std::vector<std::uint8_t> ones(6000 * 4, 0xFF);
  kvtest::write_file(dir / "data.bin", data);
  kvtest::write_file(dir / "ones.bin", ones);
  std::ostringstream script;
  script << "import zlib,sys\nd=open(sys.argv[1],'rb').read()\no=open(sys.argv[2],'rb').read()\n"
         << "for n in map(int, sys.argv[3:]):\n  print(zlib.crc32(d[3:3+n]), zlib.adler32(d[3:3+n]), zlib.adler32(o[:n]))\n";
  const std::string oracle = script.str();
  kvtest::write_file(dir / "oracle.py", std::vector<std::uint8_t>(oracle.begin(), oracle.end()));
  std::string args;
  for (std::size_t n : lengths) args += " " + std::to_string(n);
  // A single Python run covers every length: each length becomes a command-line argument, and the
  // output is read as whitespace-separated integers.
  std::istringstream out(kvtest::run_ok("python3 " + (dir / "oracle.py").string() + " " + (dir / "data.bin").string() +
                                        " " + (dir / "ones.bin").string() + args));
  for (std::size_t n : lengths) {
    std::uint64_t crc = 0, adler = 0, adler_ones = 0;
    // If the oracle printed fewer lines than there are lengths, this assertion stops the loop
    // before any comparison uses stale zeros.
    ASSERT_TRUE(out >> crc >> adler >> adler_ones);
    const std::span<const std::uint8_t> slice(data.data() + 3, n);  // unaligned on purpose
    EXPECT_EQ(crc32(slice), crc) << n;
    // Resuming from the running CRC must match a single pass. For n = 10 the first call takes 3
    // bytes and the second takes the remaining 7.
    EXPECT_EQ(crc32_update(crc32_update(0, slice.data(), n / 3), slice.data() + n / 3, n - n / 3), crc) << n;
    // The combine step is given only the two partial CRCs and the length of the second part, n -
    // n/3, never the bytes themselves.
    EXPECT_EQ(crc32_combine(crc32(slice.first(n / 3)), crc32(slice.subspan(n / 3)), n - n / 3), crc) << n;
    EXPECT_EQ(adler32(slice), adler) << n;
    EXPECT_EQ(adler32_update(adler32(slice.first(n / 2)), slice.subspan(n / 2)), adler) << n;
    // Python's o[:n] silently truncates past the 24000 bytes of all-0xFF data, so the larger
    // lengths skip this comparison.
    if (n <= ones.size()) EXPECT_EQ(adler32(std::span(ones.data(), n)), adler_ones) << n;
  }
}

TEST(Checksums, KnownVectors) {
  const std::string s = "123456789";
  const std::span<const std::uint8_t> check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(crc32(check), 0xCBF43926u);
  EXPECT_EQ(crc16_ccitt(check), 0x29B1u);  // CRC-16/CCITT-FALSE check value
  // An IBM MFM ID record: A1 A1 A1 FE 00 00 01 02 -> CRC 0xCA6F (as drives record it).
  const std::uint8_t id[] = {0xA1, 0xA1, 0xA1, 0xFE, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(crc16_ccitt(id), 0xCA6Fu);
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325ULL);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(fnv1a64(a), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64(check), 0x06d5573923c6cdfcULL);
  EXPECT_EQ(adler32({}), 1u);
}

TEST(Leb128, RoundTripsAndRefusals) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    // The 0xEE byte placed in front shows that write_leb128 appends rather than overwriting. It is
    // also why decoding starts at offset 1.
    std::vector<std::uint8_t> out = {0xEE};
    write_leb128(out, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.bytes) << c.value;
    const auto r = read_leb128(out, 1);
    ASSERT_TRUE(r.read) << c.value;
    EXPECT_EQ(r.read->value, c.value);
    EXPECT_EQ(r.read->length, c.bytes.size());
  }
  // A padded, non-minimal encoding is still accepted and decodes to 1.
  const std::vector<std::uint8_t> non_minimal = {0x81, 0x80, 0x00};
  EXPECT_EQ(read_leb128(non_minimal, 0).read->value, 1u);
  // Every byte here has its continuation bit set and no terminating byte follows, so the decoder
  // must report Truncated.
  const std::vector<std::uint8_t> truncated = {0x80, 0x80};
  EXPECT_FALSE(read_leb128(truncated, 0).read);
  EXPECT_EQ(read_leb128(truncated, 0).fault, Leb128Fault::Truncated);
  // A start offset past the end of the buffer also yields no value.
  EXPECT_FALSE(read_leb128(truncated, 5).read);
  // Nine 0xFF bytes already carry 63 value bits. A tenth byte of 0x02 would set bit 64, which a
  // uint64 cannot hold.
  std::vector<std::uint8_t> tenth_two(9, 0xFF);
  tenth_two.push_back(0x02);
  EXPECT_EQ(read_leb128(tenth_two, 0).fault, Leb128Fault::Overflow);
  // Ten continuation bytes followed by an eleventh byte is longer than any 64-bit encoding can be,
  // so Overflow is reported even though the extra bits are zero.
  std::vector<std::uint8_t> eleven(10, 0x80);
  eleven[9] = 0x81;
  eleven.push_back(0x00);
  EXPECT_EQ(read_leb128(eleven, 0).fault, Leb128Fault::Overflow);
}

TEST(Checked, RefusesOverflowInsteadOfWrapping) {
  EXPECT_EQ(checked_add<std::uint64_t>(~0ull, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::uint64_t>(1, 2), 3u);
  EXPECT_EQ(checked_sub<std::uint64_t>(1, 2), std::nullopt);
  // 2^16 times 2^16 is 2^32, one past what a uint32 can hold.
  EXPECT_EQ(checked_mul<std::uint32_t>(1u << 16, 1u << 16), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint8_t>(256)), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint8_t>(-1)), std::nullopt);
  EXPECT_TRUE(span_within(10, 0, 10));
  EXPECT_FALSE(span_within(11, 0, 10));
  // These argument pairs add up past 2^64. If the sum wrapped to a small number it would look in
  // range, so it must be refused instead.
  EXPECT_FALSE(span_within(1, ~0ull, ~0ull));
  EXPECT_FALSE(span_within(~0ull, 2, ~0ull));
  EXPECT_EQ(ceil_div(134217728, 65536), 2048u);
  // A partial block rounds up to a whole one: 1 byte over 65536-byte blocks needs 1 block.
  EXPECT_EQ(ceil_div(1, 65536), 1u);
}

TEST(Checksums, Fnv1aOverARunOfZerosMatchesTheByteLoop) {
  for (std::uint64_t start : {kFnv1a64Offset, std::uint64_t{0x0123456789abcdefULL}, std::uint64_t{1}}) {
    for (std::uint64_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 65535u, 65536u, 65537u, 200003u}) {
      const std::vector<std::uint8_t> zeros(n, 0);
      // The zero-run shortcut must equal feeding n actual zero bytes. The lengths on each side of
      // 65536 and the large odd count probe its stepping.
      EXPECT_EQ(fnv1a64_update_zeros(start, n), fnv1a64_update(start, zeros)) << start << " " << n;
    }
  }
}
