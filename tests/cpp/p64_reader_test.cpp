// P64 files made by the test-side writer (range-coded pulse streams, chunk and stream CRCs) read
// back pulse for pulse, and every refusal of the reader with its exact text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "c1541_test_support.hpp"
#include "common/checked.hpp"
#include "common/crc32.hpp"
#include "common/format_text.hpp"
#include "flux/containers/p64_reader.hpp"
#include "support.hpp"

using namespace kolvatine;
using kvtest::BytesProbe;
using kvtest::P64CodedPulse;
using kvtest::P64FileOptions;
using kvtest::P64TestChunk;

namespace {

// Fake probe that reports 100 bytes but fails every read. The reader therefore fails on its very
// first read, which is the header, and the test at the end of this file expects that failure to
// carry the Io category and the prefix "failed to read the P64 header: ".
class FailingProbe final : public ProbeSource {
 public:
  // A length above the 24-byte header keeps the size check from refusing first, so the refusal has
  // to come from the failed read.
  std::uint64_t len() const override { return 100; }
  Status read_at(std::uint64_t, std::span<std::uint8_t>) override { return fail_io(ErrorCategory::Io, "the disk fell off"); }
};

// Display name passed to the reader, quotes included. It appears verbatim at the start of evidence
// and refusal texts, as in "'disk.p64' holds 23 bytes".
constexpr const char* kName = "'disk.p64'";

// Wraps the bytes in a BytesProbe and reads them under kName. Every test in this file except the
// I/O one goes through here.
Result<P64Contents> read(const std::vector<std::uint8_t>& file) {
  BytesProbe probe(file);
  return p64_read_contents(probe, kName);
}

using Cycles = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Returns the count of the first declared loss with that code, or 0 when none matches. A missing
// loss and a zero count therefore compare the same.
std::uint64_t loss_count(const LossAccount& account, std::string_view code) {
  for (const DeclaredLoss& loss : account)
    if (loss.code == code) return loss.count;
  return 0;
}

// Builds count pulses from 3*count seeded bytes. Byte 0 sets the start cycle (0 to 255). For pulse
// i, byte 3i+1 picks one of the eight strengths and byte 3i+2 adds a gap of 40 to 239 cycles. The
// average gap is about 139.5 cycles, so 15000 pulses span roughly 2.1 million cycles, well inside
// one rotation for the seeds used here.
Cycles random_track(std::uint64_t seed, std::size_t count) {
  const std::vector<std::uint8_t> noise = kvtest::random_bytes(count * 3, seed);
  // Three of the eight entries are the strong value, so strong dominates. Zero reads back as
  // absent and 1 as the container's own weak value. The values 2, 0x80000000 and 0xFFFFFFFE also
  // read back as weak, but the test expects each of them to count as a strength-resolution loss.
  const std::uint32_t strengths[] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1, 2, 0x80000000u, 0xFFFFFFFEu};
  Cycles out;
  std::uint32_t cycle = noise[0];
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back(cycle, strengths[noise[3 * i + 1] % 8]);
    // The gap is added after the pulse is stored, so the final cycle lies one gap past the last
    // pulse. The bound checked below leaves room for that trailing gap.
    cycle += 40 + noise[3 * i + 2] % 200;
  }
  EXPECT_LT(cycle, 3200000u + 240u) << "a test track must fit one rotation";
  return out;
}

// Writes six chunks in a scrambled order, including an empty track and side 1 of half-track 2. It
// checks that they come back sorted by location with every cycle and strength intact, and that the
// per-track counts and declared losses match.
TEST(P64Read, GivesBackEveryPulseInLocationOrder) {
  // A half-track chunk as written: the index byte (bit 7 is the side) and its (cycle, stored
  // strength) pairs.
  struct Track {
    std::uint8_t index;
    Cycles cycles;
  };
  // Written out of order: half-track 4, side 1 before side 0, then the lower ones.
  const std::vector<Track> tracks = {{4, random_track(4, 3000)},     {128 + 2, random_track(5, 500)},
                                     {2, random_track(6, 15000)},   {3, {}},
                                     {0, {{0, 0xFFFFFFFFu}, {1, 1}, {3199999, 0}}},
                                     {1, random_track(7, 10)}};
  std::vector<P64TestChunk> chunks;
  for (const Track& t : tracks) chunks.push_back(kvtest::p64_track_chunk(t.index, kvtest::p64_deltas(t.cycles)));
  // Options {0, 2} mean format version 0 with flag value 2. Further down the reader reports this
  // as double-sided and not write-protected.
  Result<P64Contents> contents = read(kvtest::p64_file(chunks, P64FileOptions{0, 2}));
  ASSERT_TRUE(contents) << display_error(contents.error());
  const P64Report& report = contents->report;

  // Index 130 is side 1 of position 1/1, the same position as index 2. It therefore sorts straight
  // after 2 and before 3, showing that order follows location rather than the raw index byte.
  const std::vector<std::uint8_t> order = {0, 1, 2, 130, 3, 4};
  ASSERT_EQ(report.half_tracks.size(), order.size());
  std::uint64_t resolved = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const P64HalfTrack& half = report.half_tracks[i];
    SCOPED_TRACE(int{order[i]});
    EXPECT_EQ(half.index, order[i]);
    // Every index in order was written, so find_if always finds a track and the dereference is
    // valid.
    const Track& written = *std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.index == order[i]; });
    const std::vector<P64Pulse>& pulses = contents->pulses[i];
    ASSERT_EQ(pulses.size(), written.cycles.size());
    std::uint64_t strong = 0, weak = 0, absent = 0;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
      EXPECT_EQ(pulses[k].cycle, written.cycles[k].first);
      const std::uint32_t stored = written.cycles[k].second;
      // The reader folds the 32-bit stored value into three states: 0 is absent (0), 0xFFFFFFFF is
      // strong (2), and anything else is weak (1).
      const std::uint8_t expected = stored == 0 ? 0 : stored == 0xFFFFFFFFu ? 2 : 1;
      EXPECT_EQ(pulses[k].strength, expected);
      strong += expected == 2;
      weak += expected == 1;
      absent += expected == 0;
      // Counts only the weak pulses whose stored value was not the container's own weak value 1.
      // These are the pulses the reader had to resolve, and the loss check below expects this
      // exact total.
      resolved += expected == 1 && stored != 1;
    }
    EXPECT_EQ(half.pulses, pulses.size());
    EXPECT_EQ(half.strong, strong);
    EXPECT_EQ(half.weak, weak);
    EXPECT_EQ(half.absent, absent);
  }
  // Positions are half the half-track number, reduced; bit 7 is the side.
  EXPECT_EQ((P64TrackPlace{report.half_tracks[0].numerator, report.half_tracks[0].denominator, report.half_tracks[0].side}),
            (P64TrackPlace{0, 1, 0}));
  // Position is (index & 0x7F)/2 reduced and bit 7 is the side. For example 1 gives 1/2, 2 gives
  // 2/2 = 1/1, 130 gives 2/2 = 1/1 on side 1, and 255 gives 127/2 on side 1.
  EXPECT_EQ(p64_track_location(1), (P64TrackPlace{1, 2, 0}));
  EXPECT_EQ(p64_track_location(3), (P64TrackPlace{3, 2, 0}));
  EXPECT_EQ(p64_track_location(2), (P64TrackPlace{1, 1, 0}));
  EXPECT_EQ(p64_track_location(130), (P64TrackPlace{1, 1, 1}));
  EXPECT_EQ(p64_track_location(255), (P64TrackPlace{127, 2, 1}));

  // Guards against a seed that produced no resolved weak pulse, which would make the next check
  // pass trivially.
  EXPECT_GT(resolved, 0u);
  EXPECT_EQ(loss_count(report.declared_loss, "strength-resolution"), resolved);
  // Six half-track chunks were written here, and six container-provenance losses are expected.
  EXPECT_EQ(loss_count(report.declared_loss, "container-provenance"), 6u);
  EXPECT_EQ(loss_count(report.declared_loss, "located-origin"), 1u);
  EXPECT_TRUE(report.double_sided);
  EXPECT_FALSE(report.write_protected);
  // With flag value 2 there are four evidence lines. Setting the write-protect flag adds a fifth,
  // as the next test shows. The runs of spaces inside the expected texts are part of the compared
  // strings.
  ASSERT_EQ(report.evidence.size(), 4u);
  EXPECT_EQ(report.evidence[0],
            "'disk.p64' opens with the P64 signature and declares format version              0x00000000, the version "
            "this release claims");
  EXPECT_EQ(report.evidence[3],
            "strength read in the family's own vocabulary: 0xffffffff is strong,          0x00000000 is absent, and "
            "every value between is a pulse that sometimes          triggers, which the family states as weak");
}

// Flag value 3 sets both known flags. Options {0, 0x80000007} are refused as reserved bits
// 0x80000004, so 1 and 2 are the only flag bits the reader accepts.
TEST(P64Read, StatesTheFlagsItCarries) {
  const std::vector<P64TestChunk> chunks = {kvtest::p64_track_chunk(2, kvtest::p64_deltas({{100, 1}}))};
  Result<P64Contents> both = read(kvtest::p64_file(chunks, P64FileOptions{0, 3}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->report.write_protected);
  EXPECT_TRUE(both->report.double_sided);
  ASSERT_EQ(both->report.evidence.size(), 5u);
  // The write-protect line sits at index 2 and pushes the later evidence lines down by one.
  EXPECT_EQ(both->report.evidence[2], "the container declares the medium write-protected");
  // Each chunk costs 12 bytes before its data: a four-byte id, a four-byte size and a four-byte
  // CRC. The empty end chunk costs 12 bytes too, so one track chunk with N data bytes makes a
  // stream of 12 + N + 12 bytes.
  EXPECT_EQ(both->report.evidence[1],
            format_text("1 half-track chunks and the end chunk account for every byte of the              {}-byte "
                        "chunk stream, each checksummed against its own stored value              and all of them "
                        "against the header's",
                        12 + chunks[0].data.size() + 12));
  // A weak pulse stored as the container's own weak value declares no loss.
  EXPECT_EQ(loss_count(both->report.declared_loss, "strength-resolution"), 0u);
  // With default options no flag is set, and the count falls back to four evidence lines.
  Result<P64Contents> none = read(kvtest::p64_file(chunks));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->report.write_protected || none->report.double_sided);
  EXPECT_EQ(none->report.evidence.size(), 4u);
}

// Pulses every 64 cycles from 0 to below 3,199,936 make 49,999 pulses with one repeated delta. The
// coded form must stay under 2000 bytes and still decode back to the same positions.
TEST(P64Read, CodesARepeatedSpacingOnce) {
  Cycles even;
  for (std::uint32_t c = 0; c < 3200000 - 64; c += 64) even.emplace_back(c, 0xFFFFFFFFu);
  const std::vector<std::uint8_t> coded = kvtest::p64_encode_pulses(kvtest::p64_deltas(even));
  // Fifty thousand pulses, each one flag pair after the first: a few hundred bytes at most.
  EXPECT_LT(coded.size(), 2000u);
  // Index byte 36 is half-track 36, that is track 18 on side 0.
  Result<P64Contents> contents = read(kvtest::p64_file({kvtest::p64_track_chunk(36, kvtest::p64_deltas(even))}));
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->pulses[0].size(), even.size());
  EXPECT_EQ(contents->pulses[0].front().cycle, 0u);
  EXPECT_EQ(contents->pulses[0].back().cycle, even.back().first);
}

// A track of a cc1541 disk, recorded as pulses at the middle of each one cell.
TEST(P64Read, CarriesARecordedTrack) {
  // Skipped rather than failed when the external cc1541 tool is absent.
  if (!kvtest::have_tool("cc1541")) GTEST_SKIP() << "cc1541 is not installed";
  kvtest::TempDir dir;
  const std::vector<std::uint8_t> d64 = kvtest::make_d64(dir.path(), "P64", "12 2a", kvtest::sample_files());
  std::vector<P64TestChunk> chunks;
  std::vector<Cycles> written;
  // Index bytes count half-tracks, so whole tracks 1, 18 and 35 are written at 2, 36 and 70.
  for (std::uint32_t track : {1u, 18u, 35u}) {
    written.push_back(kvtest::pulses_of_bits(kvtest::gcr_track_bits(d64, track, {'1', '2'})));
    chunks.push_back(kvtest::p64_track_chunk(static_cast<std::uint8_t>(2 * track), kvtest::p64_deltas(written.back())));
  }
  Result<P64Contents> contents = read(kvtest::p64_file(chunks));
  ASSERT_TRUE(contents) << display_error(contents.error());
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(contents->pulses[i].size(), written[i].size());
    for (std::size_t k = 0; k < written[i].size(); ++k) ASSERT_EQ(contents->pulses[i][k].cycle, written[i][k].first);
    // Every pulse recorded from the GCR bits is expected to read back strong.
    EXPECT_EQ(contents->report.half_tracks[i].strong, written[i].size());
  }
}

// ---- refusals ----

struct RefusalCase {
  // Becomes the suffix of the generated test name, so it must be unique and use only characters
  // valid in a test name.
  const char* name;
  // Built lazily, so each case constructs its file only when its own test runs.
  std::function<std::vector<std::uint8_t>()> file;
  ErrorCategory category;
  // Takes the built file, so a reason can quote checksums or sizes computed from the actual bytes.
  std::function<std::string(const std::vector<std::uint8_t>&)> reason;
};

// Adapts a fixed reason to the reason signature, ignoring the file.
std::function<std::string(const std::vector<std::uint8_t>&)> text(std::string reason) {
  return [reason](const std::vector<std::uint8_t>&) { return reason; };
}

// A minimal valid half-track: two strong pulses at cycles 10 and 70.
P64TestChunk good_chunk(std::uint8_t index = 2) {
  return kvtest::p64_track_chunk(index, kvtest::p64_deltas({{10, 0xFFFFFFFFu}, {70, 0xFFFFFFFFu}}));
}

// Skips p64_deltas so the stated count and the coded pulses can disagree. Coded pulses are deltas
// from the previous position: {10},{3199990} lands on cycle 3,200,000, {0},{0} repeats cycle 0,
// and 10 + 0xFFFFFFFF overflows 32 bits. Those three cases are refused as off the circle, doubling
// back and past 32 bits.
P64TestChunk raw_chunk(std::uint8_t index, std::uint32_t count, const std::vector<P64CodedPulse>& pulses) {
  P64TestChunk chunk;
  chunk.id[3] = index;
  chunk.data = kvtest::p64_track_data(count, kvtest::p64_encode_pulses(pulses));
  return chunk;
}

// Copies exactly four bytes from id, so the argument must be at least four characters long.
P64TestChunk named(const char* id, std::vector<std::uint8_t> data = {}) {
  P64TestChunk chunk;
  std::memcpy(chunk.id.data(), id, 4);
  chunk.data = std::move(data);
  return chunk;
}

// Takes the file by value and returns the altered copy, leaving the caller's vector unchanged.
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> file, std::size_t at, std::uint8_t value) {
  file[at] = value;
  return file;
}

// Little-endian read. The top byte is cast before the shift by 24 because a promoted byte is an
// int, and shifting a value of 128 or more into bit 31 of an int would be signed overflow.
std::uint32_t u32_at(const std::vector<std::uint8_t>& file, std::size_t at) {
  // Offsets used with this below: the chunk stream starts at 24, so the first chunk's size is at
  // 28, its data at 36, and its coded-size field at 40, after the four-byte pulse count.
  return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
}

const std::vector<RefusalCase>& refusal_cases() {
  // A function-local static is built once and returned by reference, so ValuesIn sees the same
  // vector on every use.
  static const std::vector<RefusalCase> cases = {
      {"short_of_a_header", [] { return std::vector<std::uint8_t>(23, 0); }, ErrorCategory::InvalidImage,
       text("'disk.p64' holds 23 bytes, fewer than the 24 a P64 header occupies")},
      {"signature", [] { return with_byte(kvtest::p64_file({good_chunk()}), 4, '_'); }, ErrorCategory::InvalidImage,
       text("'disk.p64' does not open with the eight bytes 'P64-1541' every P64 opens with")},
      {"version", [] { return kvtest::p64_file({good_chunk()}, P64FileOptions{1}); }, ErrorCategory::Unsupported,
       text("the file declares P64 format version 0x00000001, and this release claims version 0x00000000 only; "
            "refusing to touch it")},
      {"reserved_flags", [] { return kvtest::p64_file({good_chunk()}, P64FileOptions{0, 0x80000007u}); },
       ErrorCategory::Unsupported,
       text("the file sets flag bits 0x80000004, which are reserved in the version this release claims; what they "
            "mean is not something this build can say")},
      {"stream_size",
       [] {
         P64FileOptions options;
         options.stream_size_adjust = 1;
         return kvtest::p64_file({good_chunk()}, options);
       },
       ErrorCategory::InvalidImage,
       [](const std::vector<std::uint8_t>& file) {
         // The stated stream is one byte longer than the real one. For a file of S bytes that is S
         // - 24 + 1 = S - 23, which with the header accounts for S + 1.
         return format_text("the header sizes its chunk stream at {} bytes, which with the 24-byte header accounts "
                            "for {} of the file's {}",
                            file.size() - 23, file.size() + 1, file.size());
       }},
      {"empty_stream",
       [] {
         P64FileOptions options;
         options.end_chunk = false;
         // With no chunk at all and no end chunk the stream is empty, and the reader gives the
         // same text as a stream missing its end chunk.
         return kvtest::p64_file({}, options);
       },
       ErrorCategory::InvalidImage,
       text("a chunk runs past the end of the chunk stream the header sizes, so the file is not whole")},
      {"no_end_chunk",
       [] {
         P64FileOptions options;
         options.end_chunk = false;
         return kvtest::p64_file({good_chunk()}, options);
       },
       ErrorCategory::InvalidImage,
       text("a chunk runs past the end of the chunk stream the header sizes, so the file is not whole")},
      {"end_chunk_with_data",
       [] {
         P64FileOptions options;
         options.end_chunk = false;
         // The only DONE chunk here is the one carrying four bytes, because the automatic end
         // chunk is switched off.
         return kvtest::p64_file({good_chunk(), named("DONE", {1, 2, 3, 4})}, options);
       },
       ErrorCategory::InvalidImage,
       text("the chunk that says the file ends carries 4 bytes, and it is the empty chunk that carries none")},
      {"end_chunk_with_a_checksum",
       [] {
         P64FileOptions options;
         options.end_chunk = false;
         P64TestChunk done = named("DONE");
         // An empty DONE must still store the CRC of zero bytes, so a corrupted value is refused
         // even though there is no data.
         done.corrupt_crc = true;
         return kvtest::p64_file({good_chunk(), done}, options);
       },
       ErrorCategory::InvalidImage, text("the chunk that says the file ends does not carry the checksum of no data")},
      {"unknown_chunk", [] { return kvtest::p64_file({good_chunk(), named("XY\xC3\xFF", {9})}); },
       ErrorCategory::Unsupported,
       text("the file holds a 'XY\xEF\xBF\xBD\xEF\xBF\xBD' chunk, and this release claims the half-track chunk 'HTPx' "
            "and the end chunk 'DONE' and no others")},
      {"oversized_chunk",
       [] {
         P64TestChunk chunk = good_chunk(130);
         // One byte more than the 33,554,432-byte limit. The message names the raw index byte 130.
         chunk.stated_size = 33554433;
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       text("half-track 130 carries 33554433 bytes, past the 33554432 this release reads into memory for one "
            "half-track")},
      {"two_chunks_for_one_index", [] { return kvtest::p64_file({good_chunk(2), good_chunk(130), good_chunk(2)}); },
       ErrorCategory::InvalidImage,
       text("the file holds two chunks for half-track 2, and which of them the medium is at that address is not "
            "something the container says")},
      {"chunk_data_past_the_stream",
       [] {
         P64TestChunk chunk = good_chunk();
         // The extra 13 bytes reach past the data and the whole 12-byte end chunk that follows, so
         // the data overruns the stream by one byte.
         chunk.stated_size = static_cast<std::uint32_t>(chunk.data.size() + 13);
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       text("a chunk's data runs past the end of the chunk stream the header sizes, so the file is not whole")},
      {"chunk_checksum",
       [] {
         P64TestChunk chunk = good_chunk(7);
         chunk.corrupt_crc = true;
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       [](const std::vector<std::uint8_t>& file) {
         const std::uint32_t size = u32_at(file, 28);
         // The expected text takes the stored CRC to be the computed one with its low bit flipped
         // (computed ^ 1). The computation covers the data only, from offset 36 for the stated
         // size.
         const std::uint32_t computed = crc32(std::span<const std::uint8_t>(file.data() + 36, size));
         return format_text("half-track 7 checksums to {:#010x} where the file stores {:#010x}, so the chunk did not "
                            "arrive as it was written",
                            computed, computed ^ 1);
       }},
      {"bytes_after_the_end",
       [] {
         P64FileOptions options;
         options.after_end = {0, 0, 0, 0, 0};
         return kvtest::p64_file({good_chunk()}, options);
       },
       ErrorCategory::InvalidImage, text("the file holds 5 bytes past the chunk that says it ends")},
      {"stream_checksum",
       [] {
         P64FileOptions options;
         options.corrupt_stream_crc = true;
         return kvtest::p64_file({good_chunk()}, options);
       },
       ErrorCategory::InvalidImage,
       [](const std::vector<std::uint8_t>& file) {
         // The stream CRC covers everything after the 24-byte header, including the end chunk.
         const std::uint32_t computed = crc32(std::span<const std::uint8_t>(file.data() + 24, file.size() - 24));
         return format_text("the chunk stream checksums to {:#010x} where the header stores {:#010x}, so the file did "
                            "not arrive as it was written",
                            computed, computed ^ 1);
       }},
      {"no_half_track", [] { return kvtest::p64_file({}); }, ErrorCategory::InvalidImage,
       text("the file holds no half-track at all, and a container with no half-track holds no medium")},
      {"half_track_of_five_bytes",
       [] {
         P64TestChunk chunk;
         chunk.id[3] = 4;
         chunk.data = {1, 2, 3, 4, 5};
         // A valid chunk at index 2 comes first, so the refusal has to name half-track 4
         // specifically. Its five bytes are short of the eight-byte prologue of pulse count and
         // coded size.
         return kvtest::p64_file({good_chunk(2), chunk});
       },
       ErrorCategory::InvalidImage,
       text("half-track 4 carries 5 bytes, fewer than the eight its pulse count and data size occupy")},
      {"pulse_count_past_the_circle", [] { return kvtest::p64_file({raw_chunk(2, 3200001, {{10, 1}})}); },
       ErrorCategory::InvalidImage,
       text("half-track 2 counts 3200001 pulses, more than the 3200000 cycles one rotation holds, and no two pulses "
            "share a cycle")},
      {"coded_size",
       [] {
         P64TestChunk chunk = good_chunk();
         // data[4] is the lowest byte of the coded-size field. The expectation reads the field
         // back from the altered file at offset 40 rather than assuming the new value.
         chunk.data[4] += 1;
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       [](const std::vector<std::uint8_t>& file) {
         const std::uint32_t size = u32_at(file, 28);
         const std::uint32_t coded = u32_at(file, 40);
         return format_text("half-track 2 sizes its range-encoded data at {} bytes, which with its eight-byte prologue "
                            "accounts for {} of the chunk's {}",
                            coded, coded + 8, size);
       }},
      {"coded_bytes_run_out_at_the_start",
       [] {
         P64TestChunk chunk;
         chunk.id[3] = 2;
         // Three coded bytes with a count of zero draw the same refusal as a truncated stream.
         chunk.data = kvtest::p64_track_data(0, {0xFF, 0xFF, 0xFF});
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       text("the range-encoded data ends before the pulses the chunk counts, so the chunk is shorter than what it "
            "says it holds")},
      {"coded_bytes_run_out",
       [] {
         std::vector<std::uint8_t> coded = kvtest::p64_encode_pulses(kvtest::p64_deltas(random_track(9, 400)));
         // Halving the coded bytes of 400 pulses leaves the decoder short partway through the
         // count.
         coded.resize(coded.size() / 2);
         P64TestChunk chunk;
         chunk.id[3] = 2;
         chunk.data = kvtest::p64_track_data(400, coded);
         return kvtest::p64_file({chunk});
       },
       ErrorCategory::InvalidImage,
       text("the range-encoded data ends before the pulses the chunk counts, so the chunk is shorter than what it "
            "says it holds")},
      {"more_pulses_than_counted",
       [] { return kvtest::p64_file({raw_chunk(2, 2, {{10, 1}, {10, 1}, {10, 1}})}); }, ErrorCategory::InvalidImage,
       text("the chunk counts 2 pulses and its data holds more, so the count and the stream are not describing the "
            "same half-track")},
      {"fewer_pulses_than_counted", [] { return kvtest::p64_file({raw_chunk(2, 3, {{10, 1}, {10, 1}})}); },
       ErrorCategory::InvalidImage, text("the chunk counts 3 pulses and its data ends after 2")},
      {"a_pulse_off_the_circle", [] { return kvtest::p64_file({raw_chunk(2, 2, {{10, 1}, {3199990, 1}})}); },
       ErrorCategory::InvalidImage,
       text("a pulse sits at cycle 3200000, which is not below the 3200000 cycles of one rotation, so it is not an "
            "angle on this circle")},
      {"a_stream_doubling_back", [] { return kvtest::p64_file({raw_chunk(2, 2, {{0, 1}, {0, 1}})}); },
       ErrorCategory::InvalidImage,
       text("a pulse at cycle 0 does not advance past the preceding cycle 0, and a circular pulse stream that "
            "doubles back is not one")},
      {"a_position_past_32_bits", [] { return kvtest::p64_file({raw_chunk(2, 2, {{10, 1}, {0xFFFFFFFFu, 1}})}); },
       ErrorCategory::InvalidImage, text("a pulse position accumulates past what one rotation can address")},
  };
  // The refusals in this list are checked by the parameterized test below.
  return cases;
}

class P64Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal carries the InvalidImage variant and the name "p64", even when its category is
// Unsupported. The reason is compared in full against the case's text.
TEST_P(P64Refusal, NamesWhatItRefuses) {
  const RefusalCase& c = GetParam();
  const std::vector<std::uint8_t> file = c.file();
  Result<P64Contents> contents = read(file);
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().variant, ErrorVariant::InvalidImage);
  EXPECT_EQ(contents.error().name, "p64");
  EXPECT_EQ(contents.error().rule, nullptr);
  EXPECT_EQ(contents.error().category, c.category);
  EXPECT_EQ(contents.error().reason, c.reason(file));
}

// Names each instantiation after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, P64Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses a probe that fails to read instead of a byte buffer, so here the variant becomes Io and the
// probe's message follows the header prefix.
TEST(P64Refusal, AReadFailureIsAnIoError) {
  FailingProbe probe;
  Result<P64Contents> contents = p64_read_contents(probe, kName);
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error().variant, ErrorVariant::Io);
  EXPECT_EQ(contents.error().category, ErrorCategory::Io);
  EXPECT_EQ(contents.error().reason, "failed to read the P64 header: the disk fell off");
}

}  // namespace
