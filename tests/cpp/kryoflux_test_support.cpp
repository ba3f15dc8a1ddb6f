/*
 * Builds KryoFlux stream members and synthetic disk captures for the tests. StreamWriter appends
 * in-band flux and padding codes, which go through in_band, and out-of-band records, which do not.
 * The higher helpers compose these into revolution streams, an unformatted stream and whole
 * captures. A capture runs from a d64 image through gcr_track_bits, which makes a ring of cell
 * bits, and capture_ring, which sizes a cell so one ring lasts 0.2 s of the sample clock, into
 * synthesize_stream, which times the cells, damages some transitions and encodes the result.
 */
#include "kryoflux_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "common/format_text.hpp"
#include "support.hpp"

namespace kvtest {

namespace {

// Writes least significant byte first, so 10 becomes 0A 00 00 00, the layout the index payload
// test expects.
void put_le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The published Commodore GCR table: the five-bit symbol of each four-bit value.
constexpr std::uint8_t kGcr[16] = {0x0A, 0x0B, 0x12, 0x13, 0x0E, 0x0F, 0x16, 0x17,
                                   0x09, 0x19, 0x1A, 0x1B, 0x0D, 0x1D, 0x1E, 0x15};

// Puts one element per bit, most significant first; value 0x0A with count 5 gives 0,1,0,1,0.
void put_bits(std::vector<std::uint8_t>& bits, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<std::uint8_t>((value >> i) & 1));
}

// Repeats the byte count times at eight bits each, so 0xFF five times is a run of 40 ones.
void put_raw(std::vector<std::uint8_t>& bits, std::uint8_t byte, int count) {
  for (int i = 0; i < count; ++i) put_bits(bits, byte, 8);
}

// Each byte becomes two five-bit symbols, high nibble first, so every byte of a block takes ten
// bits.
void put_gcr(std::vector<std::uint8_t>& bits, const Bytes& block) {
  for (const std::uint8_t byte : block) {
    put_bits(bits, kGcr[byte >> 4], 5);
    put_bits(bits, kGcr[byte & 15], 5);
  }
}

// The same 1345536000/56 Hz clock that the sample clock test checks declarations against, about
// 24027428.57 Hz.
constexpr double kSampleHz = 1345536000.0 / 56.0;

}  // namespace

// Spends one overflow code per whole 65536 ticks, then the shortest code for the rest. For
// 3*65536+0x20 that is three overflows and a one-byte 0x20. For 65536 it is one overflow and a
// two-byte zero, since one-byte codes start at 0x0E.
void StreamWriter::flux(std::uint64_t ticks) {
  while (ticks >= 65536) {
    overflow();
    ticks -= 65536;
  }
  if (ticks >= 0x0E && ticks <= 0xFF) {
    flux1(static_cast<std::uint8_t>(ticks));
  } else if (ticks < 0x800) {
    flux2(static_cast<std::uint16_t>(ticks));
  } else {
    flux3(static_cast<std::uint16_t>(ticks));
  }
}

// The high byte doubles as the code, so only values below 0x800 give a code from 0x00 to 0x07; a
// higher value would be read as padding or another code.
void StreamWriter::flux2(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
  in_band(2);
}

// Code 0x0C followed by the 16-bit value, high byte first.
void StreamWriter::flux3(std::uint16_t value) {
  bytes_.push_back(0x0C);
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
  in_band(3);
}

// Code 0x08, 0x09 or 0x0A for lengths 1 to 3, then length-1 filler bytes, all counted in-band so
// later positions move past them.
void StreamWriter::nop(int length) {
  bytes_.push_back(static_cast<std::uint8_t>(0x07 + length));
  for (int i = 1; i < length; ++i) bytes_.push_back(0xAA);
  in_band(static_cast<std::uint32_t>(length));
}

// Header is 0x0D, the type and a little-endian 16-bit size; the record is not counted through
// in_band, so it leaves the stream position where it was.
void StreamWriter::oob(std::uint8_t type, const Bytes& payload) {
  bytes_.push_back(0x0D);
  bytes_.push_back(type);
  bytes_.push_back(static_cast<std::uint8_t>(payload.size()));
  bytes_.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

// A 12-byte type-0x02 payload of three little-endian 32-bit values: stream position, sample
// counter, index counter.
void StreamWriter::index(std::uint32_t stream_position, std::uint32_t sample_counter, std::uint32_t index_counter) {
  Bytes payload;
  put_le32(payload, stream_position);
  put_le32(payload, sample_counter);
  put_le32(payload, index_counter);
  oob(0x02, payload);
}

// Type 0x01 with two 32-bit values, position and transfer time.
void StreamWriter::stream_info(std::uint32_t stream_position, std::uint32_t transfer_ms) {
  Bytes payload;
  put_le32(payload, stream_position);
  put_le32(payload, transfer_ms);
  oob(0x01, payload);
}

// Type 0x03 with position and transfer result; a nonzero result is what the decoder reports as a
// failed transfer.
void StreamWriter::stream_end(std::uint32_t stream_position, std::uint32_t result) {
  Bytes payload;
  put_le32(payload, stream_position);
  put_le32(payload, result);
  oob(0x03, payload);
}

// Type 0x04 text ended by a zero byte, which the decoder's pair reading stops at.
void StreamWriter::info(const std::string& text) {
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  oob(0x04, payload);
}

// When fail_read_ is set, returns an I/O error naming the member instead of its bytes.
kolvatine::Result<Bytes> MemoryMember::read_all() const {
  if (fail_read_) {
    return kolvatine::fail_io(kolvatine::ErrorCategory::Io, kolvatine::format_text("failed to read '{}': Input/output error", name_));
  }
  return bytes_;
}

// The views point into members, which must therefore stay alive for the whole call.
kolvatine::Result<kolvatine::KryoFluxStreamSet> read_members(const std::vector<MemoryMember>& members,
                                                             std::uint64_t cache) {
  std::vector<const kolvatine::CollectionMember*> views;
  for (const MemoryMember& member : members) views.push_back(&member);
  return kolvatine::read_kryoflux_stream_set("the declared collection", views, cache);
}

// A 100-tick lead cell, an index before each revolution, a final index after the last, then a
// closing cell. For n revolutions it writes n+1 index records with counters 0 to n, each 50 ticks
// into the cell under way.
Bytes stream_of_revolutions(const std::vector<std::vector<std::uint64_t>>& revolutions) {
  StreamWriter w;
  w.flux(100);
  std::uint32_t counter = 0;
  for (const auto& revolution : revolutions) {
    w.index(w.position(), 50, counter++);  // half way into the cell under way
    for (const std::uint64_t ticks : revolution) w.flux(ticks);
  }
  w.index(w.position(), 50, counter);
  w.flux(100);
  w.stream_end(w.position(), 0);
  w.end_of_file();
  return w.bytes();
}

// Track 18 gives 19; tracks outside 1 to 35 give 0.
int sectors_on_track(int track) {
  if (track < 1 || track > 35) return 0;
  return track <= 17 ? 21 : track <= 24 ? 19 : track <= 30 ? 18 : 17;
}

// The cycles per cell set the ring size in gcr_track_bits: track 1 gives 3200000/52/8 = 7692
// bytes.
int cell_cycles_of_track(int track) { return track <= 17 ? 52 : track <= 24 ? 56 : track <= 30 ? 60 : 64; }

// Counts the whole blocks of earlier tracks; track 18 sector 0 is 17*21 = 357 blocks, byte 91392.
std::size_t d64_offset(int track, int sector) {
  std::size_t blocks = 0;
  for (int t = 1; t < track; ++t) blocks += static_cast<std::size_t>(sectors_on_track(t));
  return (blocks + static_cast<std::size_t>(sector)) * 256;
}

// Each sector takes 354 bytes: 5 sync, 10 GCR header bytes, 9 gap, 5 sync and 325 GCR data bytes.
// On track 1 the 21 records use 7434 of 7692 bytes, leaving a spare of 258.
std::vector<std::uint8_t> gcr_track_bits(const Bytes& d64, int track, const std::vector<int>& gaps) {
  const int sectors = sectors_on_track(track);
  const std::size_t bam = d64_offset(18, 0);
  const std::uint8_t id1 = d64[bam + 0xA2];
  const std::uint8_t id2 = d64[bam + 0xA3];
  const std::size_t ring_bytes = static_cast<std::size_t>(3200000 / cell_cycles_of_track(track)) / 8;
  constexpr std::size_t kRecordBytes = 5 + 10 + 9 + 5 + 325;
  const std::size_t spare = ring_bytes - static_cast<std::size_t>(sectors) * kRecordBytes;
  std::vector<std::uint8_t> bits;
  bits.reserve(ring_bytes * 8);
  for (int sector = 0; sector < sectors; ++sector) {
    const std::uint8_t s = static_cast<std::uint8_t>(sector);
    const std::uint8_t t = static_cast<std::uint8_t>(track);
    put_raw(bits, 0xFF, 5);
    // The second byte is the XOR of sector, track and both ids, which are read from BAM bytes 0xA2
    // and 0xA3.
    put_gcr(bits, {0x08, static_cast<std::uint8_t>(s ^ t ^ id2 ^ id1), s, t, id2, id1, 0x0F, 0x0F});
    put_raw(bits, 0x55, 9);
    put_raw(bits, 0xFF, 5);
    // A 0x07 mark, 256 bytes, their XOR and two zeros make 260 bytes, that is 325 bytes once
    // encoded.
    Bytes data{0x07};
    std::uint8_t check = 0;
    const std::size_t at = d64_offset(track, sector);
    for (std::size_t i = 0; i < 256; ++i) {
      data.push_back(d64[at + i]);
      check ^= d64[at + i];
    }
    data.insert(data.end(), {check, 0x00, 0x00});
    put_gcr(bits, data);
    // Given gaps need one entry per sector, and at() throws when there are fewer. Otherwise the
    // spare is spread evenly and the remainder goes to the last sector: 258 gives 12 each and 18
    // on sector 20.
    const std::size_t gap = !gaps.empty() ? static_cast<std::size_t>(gaps.at(static_cast<std::size_t>(sector)))
                            : spare / static_cast<std::size_t>(sectors) +
                                  (sector + 1 == sectors ? spare % static_cast<std::size_t>(sectors) : 0);
    put_raw(bits, 0x55, static_cast<int>(gap));
  }
  return bits;
}

SynthesizedStream synthesize_stream(const std::vector<std::uint8_t>& ring, const SynthesisOptions& o) {
  SynthesizedStream out;
  const std::size_t length = ring.size();
  std::mt19937_64 random(o.seed);
  std::normal_distribution<double> noise(0.0, o.jitter * o.cell_ticks);
  // Angles are fractions of the ring: with 1000 bits, start 0.25 and index 0.5, the first index
  // falls 250 cells into the capture.
  const std::size_t start = static_cast<std::size_t>(o.start_angle * static_cast<double>(length)) % length;
  const std::size_t hole = static_cast<std::size_t>(o.index_angle * static_cast<double>(length)) % length;
  const std::size_t first_index = (hole + length - start) % length;
  // Runs one eighth of a revolution past the last index, so every index lies inside the capture.
  const std::size_t last = first_index + static_cast<std::size_t>(o.revolutions) * length + length / 8;
  const double phase = std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(random);

  // Time runs cell by cell at a slowly wandering speed (one swing in 41 revolutions, as a
  // motor drifts rather than wobbles); the stream starts 40 cells in.
  double time = 40 * o.cell_ticks;
  std::vector<std::size_t> index_bits;
  for (int k = 0; k <= o.revolutions; ++k) index_bits.push_back(first_index + static_cast<std::size_t>(k) * length);
  std::size_t next_index = 0;
  for (std::size_t g = 0; g < last; ++g) {
    if (next_index < index_bits.size() && g == index_bits[next_index]) {
      // The index time is taken before this cell's time is added, so it marks the cell's start.
      out.index_ticks.push_back(static_cast<std::uint64_t>(std::llround(time)));
      ++next_index;
    }
    if (ring[(start + g) % length]) {
      out.transitions.push_back(static_cast<std::uint64_t>(std::llround(time + noise(random))));
    }
    const double wander = o.drift * std::sin(2 * std::numbers::pi * static_cast<double>(g) /
                                                 (41.0 * static_cast<double>(length)) + phase);
    time += o.cell_ticks * (1.0 + wander);
  }

  // Damage outside the first revolution, which a reconstruction takes as its reference.
  const std::uint64_t from = out.index_ticks[1];
  const std::uint64_t to = out.index_ticks.back();
  const auto begin = std::upper_bound(out.transitions.begin(), out.transitions.end(), from) - out.transitions.begin();
  const auto end = std::lower_bound(out.transitions.begin(), out.transitions.end(), to) - out.transitions.begin();
  // Extra transitions are made first, then missing ones, and only while more than eight
  // transitions lie in range.
  for (int i = 0; i < o.extra + o.missing && end - begin > 8; ++i) {
    // The upper bound of end-3 keeps at+1 inside the range for an insertion.
    std::uniform_int_distribution<std::ptrdiff_t> pick(begin + 1, end - 3);
    // Damage inside a sync would change what the revolution holds, not how well it was read:
    // keep it out of runs of one-cell intervals.
    const auto in_sync = [&](std::size_t at) {
      // Counts consecutive intervals under 1.5 cells across 12 transitions on each side, starting
      // from 1 so that k-1 is valid; six in a row counts as a sync.
      int run = 0;
      const std::size_t from = at >= 12 ? at - 12 : 1;
      for (std::size_t k = from; k < std::min(at + 12, out.transitions.size()); ++k) {
        const double cells = static_cast<double>(out.transitions[k] - out.transitions[k - 1]) / o.cell_ticks;
        run = cells < 1.5 ? run + 1 : 0;
        if (run >= 6) return true;
      }
      return false;
    };
    auto at = static_cast<std::size_t>(pick(random));
    // After 1000 redraws the last pick is used even if it lies in a sync.
    for (int tries = 0; tries < 1000 && in_sync(at); ++tries) at = static_cast<std::size_t>(pick(random));
    if (i < o.extra) {
      // The midpoint keeps the transitions sorted.
      out.transitions.insert(out.transitions.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                             (out.transitions[at] + out.transitions[at + 1]) / 2);
    } else {
      out.transitions.erase(out.transitions.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  StreamWriter w;
  if (o.kfinfo) w.info("name=kolvatine test writer, sck=24027428.5714285, ick=3003428.5714285625");
  std::uint64_t previous = 0;
  std::size_t pending = 0;
  std::uint32_t counter = 0;
  for (const std::uint64_t tick : out.transitions) {
    // The position before the code, so an index points at the code of the cell this transition
    // closes.
    const std::uint32_t at = w.position();
    w.flux(tick - previous);
    // An index inside the cell this transition closes points at the cell's code.
    while (pending < out.index_ticks.size() && out.index_ticks[pending] <= tick) {
      // Ticks from the previous transition to the index: previous 1000 and index 1030 give a
      // sample counter of 30.
      w.index(at, static_cast<std::uint32_t>(out.index_ticks[pending] - previous), counter++);
      ++pending;
    }
    previous = tick;
    // Fires when the byte count is 0 or 1 modulo 8192, roughly once every 8 KiB, with the elapsed
    // time in milliseconds.
    if (o.stream_info && w.bytes().size() % 8192 < 2) {
      w.stream_info(w.position(), static_cast<std::uint32_t>(static_cast<double>(tick) / kSampleHz * 1000));
    }
  }
  w.stream_end(w.position(), 0);
  w.end_of_file();
  out.bytes = w.bytes();
  return out;
}

Bytes capture_ring(const std::vector<std::uint8_t>& ring, SynthesisOptions options) {
  // A ring of 61536 bits gets about 4805486/61536, or 78.1 ticks per cell.
  options.cell_ticks = kSampleHz * 0.2 / static_cast<double>(ring.size());
  return synthesize_stream(ring, options).bytes;
}

Bytes capture_track(const Bytes& d64, int track, SynthesisOptions options) {
  return capture_ring(gcr_track_bits(d64, track), options);
}

// A single index inside one cell between two 100-tick cells, with no data on the track.
Bytes unformatted_stream() {
  StreamWriter w;
  w.flux(100);
  w.index(w.position(), 50, 0);
  w.flux(100);
  w.stream_end(w.position(), 0);
  w.end_of_file();
  return w.bytes();
}

Bytes make_d64(const std::filesystem::path& directory, int files, std::uint64_t seed) {
  // Returns an empty image when cc1541 is missing, so callers must check for that.
  if (!have_tool("cc1541")) return {};
  const auto image = directory / kolvatine::format_text("disk{}.d64", seed);
  std::string command = "cc1541 -n " + shell_quote("KOLVATINE") + " -i " + shell_quote("ab 2a");
  for (int i = 0; i < files; ++i) {
    const auto file = directory / kolvatine::format_text("f{}-{}.prg", seed, i);
    // File i is 700+2900*i bytes, seeded from seed*31+i, so the same seed gives the same files.
    write_file(file, random_bytes(static_cast<std::size_t>(700 + 2900 * i), seed * 31 + static_cast<std::uint64_t>(i)));
    command += " -f " + shell_quote(kolvatine::format_text("FILE{}", i)) + " -w " + shell_quote(file.string());
  }
  command += " " + shell_quote(image.string()) + " >/dev/null";
  run_ok(command);
  return read_file(image);
}

}  // namespace kvtest
