#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "archive/inflate_to_spool.hpp"
#include "archive/positioned_file.hpp"
#include "common/crc32.hpp"
#include "deflate_corpus.hpp"
#include "deflate_streams.hpp"
#include "support.hpp"

using namespace kolvatine;
using namespace kvtest;

namespace {

// A file in memory that logs its writes and fails on request.
class MemoryFile final : public PositionedFile {
 public:
  explicit MemoryFile(std::vector<std::uint8_t> bytes = {}) : bytes(std::move(bytes)) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    ++reads;
    if (fail_reads_from && offset + buffer.size() > *fail_reads_from) return fail_io(ErrorCategory::Io, "disk gone");
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>({buffer.size(), bytes.size() - offset, most_per_call});
    std::copy_n(bytes.begin() + offset, n, buffer.begin());
    return n;
  }
  Result<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (fail_writes) return fail_io(ErrorCategory::Io, "disk full");
    if (writes_nothing) return 0;
    const std::size_t n = std::min(data.size(), most_per_call);
    writes.emplace_back(offset, n);
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::copy_n(data.begin(), n, bytes.begin() + offset);
    return n;
  }

  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  std::optional<std::uint64_t> fail_reads_from;
  std::size_t most_per_call = std::numeric_limits<std::size_t>::max();
  bool fail_writes = false;
  bool writes_nothing = false;
  int reads = 0;
};

const CorpusStream& corpus_stream(const std::string& name) {
  for (const CorpusStream& s : deflate_corpus().streams)
    if (s.name == name) return s;
  ADD_FAILURE() << "no corpus stream " << name;
  static const CorpusStream none;
  return none;
}

// The stream placed at `at` in a file with other bytes around it.
std::vector<std::uint8_t> embed(const std::vector<std::uint8_t>& stream, std::size_t at) {
  std::vector<std::uint8_t> file = random_bytes(at, 9);
  file.insert(file.end(), stream.begin(), stream.end());
  const std::vector<std::uint8_t> after = random_bytes(5000, 10);
  file.insert(file.end(), after.begin(), after.end());
  return file;
}

// 'q', then `matches` copies of 258 bytes at distance 1.
std::vector<std::uint8_t> run_of_q(int matches) {
  StreamBits b;
  b.put(1, 1).put(1, 2);
  const BlockCodes c = BlockCodes::fixed();
  c.literals(b, "q");
  for (int i = 0; i < matches; ++i) c.match(b, 258, 1);
  c.end(b);
  return b.done();
}

using SpoolAnswer = Result<std::optional<SpooledStream>>;
using MemoryAnswer = Result<std::optional<std::uint64_t>>;

// What a whole stream of `data` spools to: its length and its CRC.
std::optional<SpooledStream> spooled(const std::vector<std::uint8_t>& data) {
  return SpooledStream{data.size(), crc32(data)};
}

template <class Answer>
void expect_io_error(const Answer& answer, const std::string& reason) {
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().variant, ErrorVariant::Io);
  EXPECT_EQ(answer.error().category, ErrorCategory::Io);
  EXPECT_EQ(answer.error().rule, nullptr);
  EXPECT_EQ(answer.error().reason, reason);
}

}  // namespace

// 100,000 bytes reach the spool as two 32 KiB halves of the window and then the rest.
TEST(InflateToSpool, WritesTheSpoolInWindowHalvesThenTheRest) {
  const CorpusStream& s = corpus_stream("random.L6.raw");
  const std::vector<std::uint8_t>& data = deflate_corpus().data.at("random");
  ASSERT_EQ(data.size(), 100000u);
  MemoryFile file(embed(s.bytes, 777));
  MemoryFile spool;
  const SpoolAnswer answer = inflate_to_spool(file, 777, s.bytes.size(), data.size(), spool);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer.value(), spooled(data));
  const std::vector<std::pair<std::uint64_t, std::size_t>> pieces = {{0, 32768}, {32768, 32768}, {65536, 34464}};
  EXPECT_EQ(spool.writes, pieces);
  EXPECT_EQ(spool.bytes, data);
}

// Partial reads and writes are continued; every piece still lands at its offset.
TEST(InflateToSpool, ContinuesPartialReadsAndWrites) {
  const CorpusStream& s = corpus_stream("text.L9.raw");
  const std::vector<std::uint8_t>& data = deflate_corpus().data.at("text");
  MemoryFile file(embed(s.bytes, 3));
  file.most_per_call = 999;
  MemoryFile spool;
  spool.most_per_call = 1000;
  const SpoolAnswer answer = inflate_to_spool(file, 3, s.bytes.size(), ~std::uint64_t(0), spool);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer.value(), spooled(data));
  EXPECT_EQ(spool.bytes, data);
}

// Past the limit, or a stream that is invalid or ends within its range, answers none, not an error.
TEST(InflateToSpool, RefusedStreamsAnswerNone) {
  const CorpusStream& s = corpus_stream("random.L6.raw");
  MemoryFile file(embed(s.bytes, 0));
  MemoryFile spool;
  SpoolAnswer answer = inflate_to_spool(file, 0, s.bytes.size(), 99999, spool);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer.value());

  answer = inflate_to_spool(file, 0, s.bytes.size() - 1, 100000, spool);  // cut short
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer.value());

  MemoryFile junk(random_bytes(4096, 3));
  junk.bytes[0] = 0x07;  // final block of type 3
  answer = inflate_to_spool(junk, 0, 4096, 1 << 20, spool);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer.value());
}

// A bound met in the middle of a match stops there: nothing past it is written, before or after
// a window flush.
TEST(InflateToSpool, BoundReachedMidMatchStopsCleanly) {
  const std::vector<std::uint8_t> stream = run_of_q(400);  // 1 + 103,200 bytes
  for (std::uint64_t limit : {std::uint64_t(100), std::uint64_t(70000)}) {
    MemoryFile file(stream);
    MemoryFile spool;
    const SpoolAnswer answer = inflate_to_spool(file, 0, stream.size(), limit, spool);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer.value());
    EXPECT_LE(spool.bytes.size(), limit);
    EXPECT_EQ(spool.bytes, std::vector<std::uint8_t>(limit < 65536 ? 0 : 32768, 'q'));
  }
  MemoryFile file(stream);
  MemoryFile spool;
  const SpoolAnswer exact = inflate_to_spool(file, 0, stream.size(), 1 + 400 * 258, spool);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact.value(), spooled(std::vector<std::uint8_t>(1 + 400 * 258, 'q')));
  EXPECT_EQ(spool.bytes, std::vector<std::uint8_t>(1 + 400 * 258, 'q'));
}

// A failed read surfaces even though the decoder only saw its input end, and a file shorter than
// the range is a failed read too.
TEST(InflateToSpool, FileFailuresAreIoErrors) {
  const CorpusStream& s = corpus_stream("text.L6.raw");
  {
    MemoryFile file(s.bytes);
    file.fail_reads_from = s.bytes.size() / 2;
    MemoryFile spool;
    expect_io_error(inflate_to_spool(file, 0, s.bytes.size(), 1 << 20, spool), "reading the compressed stream failed");
  }
  {
    MemoryFile file(s.bytes);
    MemoryFile spool;
    expect_io_error(inflate_to_spool(file, 0, s.bytes.size() + 1, 1 << 20, spool), "reading the compressed stream failed");
  }
  for (int how = 0; how < 2; ++how) {
    // A failure while the window slides, and one in the last write of a short output.
    const std::vector<std::uint8_t> stream = how == 0 ? s.bytes : run_of_q(3);
    MemoryFile file(stream);
    MemoryFile spool;
    (how == 0 ? spool.fail_writes : spool.writes_nothing) = true;
    expect_io_error(inflate_to_spool(file, 0, stream.size(), 1 << 20, spool), "spooling the decompressed stream failed");
  }
}

// Real files: a member inside a larger file spooled into a temporary file, with distances that
// reach back across the window's slides.
TEST(InflateToSpool, HandleFilesEndToEnd) {
  TempDir dir;
  for (const char* name : {"mixed.L6.raw", "big.L1.raw", "runs.sync.raw"}) {
    SCOPED_TRACE(name);
    const CorpusStream& s = corpus_stream(name);
    const std::vector<std::uint8_t>& data = deflate_corpus().data.at(s.kind);
    write_file(dir / "archive", embed(s.bytes, 12345));
    const int in = ::open((dir / "archive").c_str(), O_RDONLY);
    const int out = ::open((dir / "spool").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    HandleFile archive(share_fd(in)), spool(share_fd(out));
    const SpoolAnswer answer = inflate_to_spool(archive, 12345, s.bytes.size(), data.size(), spool);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value(), spooled(data));
    EXPECT_TRUE(read_file(dir / "spool") == data);
  }
}

// Decoded into the caller's memory, every raw stream of the corpus answers what zlib compressed,
// in a buffer of exactly its size and in one larger; one byte less stops the decode. The
// fast loop's copies never write past the buffer (the sanitizer run checks each byte).
TEST(InflateToMemory, AnswersWhatZlibCompressedWithinTheBuffer) {
  int checked = 0;
  for (const CorpusStream& s : deflate_corpus().streams) {
    if (s.zlib) continue;
    const std::vector<std::uint8_t>& data = deflate_corpus().data.at(s.kind);
    MemoryFile file(embed(s.bytes, 300));
    for (const std::size_t room : {data.size(), data.size() + 1}) {
      std::vector<std::uint8_t> out(room, 0xA5);
      const MemoryAnswer got = inflate_to_memory(file, 300, s.bytes.size(), out);
      ASSERT_TRUE(got && *got) << s.name;
      EXPECT_EQ(**got, data.size()) << s.name;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << s.name;
    }
    if (!data.empty()) {
      std::vector<std::uint8_t> out(data.size() - 1);
      const MemoryAnswer got = inflate_to_memory(file, 300, s.bytes.size(), out);
      ASSERT_TRUE(got) << s.name;
      EXPECT_FALSE(*got) << s.name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(InflateToMemory, MatchesEndingAtAndPastTheBufferEnd) {
  // 'q' then 4 matches of 258: 1,033 bytes.
  MemoryFile file(run_of_q(4));
  for (const std::size_t room : {std::size_t{1033}, std::size_t{1034}, std::size_t{1032}, std::size_t{5}}) {
    std::vector<std::uint8_t> out(room);
    const MemoryAnswer got = inflate_to_memory(file, 0, file.bytes.size(), out);
    ASSERT_TRUE(got);
    if (room < 1033) {
      EXPECT_FALSE(*got) << room;
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, 1033u);
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 1033, [](std::uint8_t b) { return b == 'q'; }));
    }
  }
  MemoryFile failing(run_of_q(4));
  failing.fail_reads_from = 1;
  std::vector<std::uint8_t> out(1033);
  expect_io_error(inflate_to_memory(failing, 0, failing.bytes.size(), out), "reading the compressed stream failed");
}
