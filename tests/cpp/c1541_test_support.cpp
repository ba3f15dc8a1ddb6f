/*
 * Builds inputs for the 1541 tests: d64 images made by running cc1541, GCR bit streams of whole
 * tracks, and P64 files whose pulse streams are range coded. gcr_track_bits lays every sector at a
 * fixed stride, so gcr_header_block_bit and gcr_data_block_bit can find each block by arithmetic.
 * pulses_of_bits turns bits into pulse times and p64_deltas turns those into coded pulses.
 * p64_encode_pulses range codes them, and p64_track_chunk and p64_file wrap the result in chunks
 * and a file header. p64_of_d64 runs that whole path for tracks 1 to 35.
 */
#include "c1541_test_support.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "common/checked.hpp"
#include "common/crc32.hpp"
#include "support.hpp"

namespace kvtest {

namespace {

// Five-bit group-code symbol for each nibble value, indexed by the nibble.
constexpr std::array<std::uint8_t, 16> kGcr = {0x0A, 0x0B, 0x12, 0x13, 0x0E, 0x0F, 0x16, 0x17,
                                               0x09, 0x19, 0x1A, 0x1B, 0x0D, 0x1D, 0x1E, 0x15};

// Appends the symbol's five bits most significant first, one vector element (0 or 1) per bit.
void append_symbol(std::vector<std::uint8_t>& bits, std::uint8_t symbol) {
  for (int b = 4; b >= 0; --b) bits.push_back((symbol >> b) & 1);
}

// Little-endian, low byte first; every u32 the P64 writer stores goes through here.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Bits of one sector before its trailing gap: two syncs, the 8-byte header at 10 coded bits a byte
// (80), the header gap, and the 260-byte data block (0x07, 256 bytes, checksum, two zeros) at 10
// bits a byte (2600); with the default layout 80 + 80 + 72 + 2600 = 2832.
std::size_t sector_base_bits(const TrackLayout& layout) {
  return 2 * layout.sync_bits + 80 + layout.header_gap_bytes * 8 + 2600;
}

// Shares what is left of the rotation among the sectors' trailing gaps, rounding down to whole
// bytes: on track 1, 61538 cells less 21 × 2832 leaves 2066, which is 98 bits a sector and so 12
// bytes; gcr_track_bits pads the cells left over at the track's end.
std::size_t sector_gap_bytes(std::uint32_t track, const TrackLayout& layout) {
  const std::size_t sectors = d64_sectors(track);
  return (d64_track_cells(track) - sectors * sector_base_bits(layout)) / sectors / 8;
}

// Bits from one sector's first sync to the next sector's; 2832 + 96 = 2928 on track 1 with the
// default layout.
std::size_t sector_stride(std::uint32_t track, const TrackLayout& layout) {
  return sector_base_bits(layout) + 8 * sector_gap_bytes(track, layout);
}

// The encoder side of the pulse stream's range coder, with the same model as the reader.
class RangeEncoder {
 public:
  // One 12-bit probability per context, all starting at 2048 (even odds): eight byte trees of
  // 65536 entries (256 previous-byte contexts × 256 nodes) from 0, then two pairs of flag entries
  // at 524288 and 524290, 524292 in all.
  RangeEncoder() : probabilities_(524292, 2048) {}

  // Splits [low_, high_] at p/4096 of its width; a one takes the lower part and raises p by a
  // sixteenth of its distance to 4095, a zero takes the upper part and lowers p by a sixteenth, so
  // the reader must split and adapt identically to stay in step.
  void bit(std::size_t entry, std::uint32_t b) {
    std::uint16_t& p = probabilities_[entry];
    const std::uint32_t bound = low_ + ((high_ - low_) >> 12) * p;
    if (b) {
      high_ = bound;
      p = static_cast<std::uint16_t>(p + ((4095 - p) >> 4));
    } else {
      low_ = bound + 1;
      p = static_cast<std::uint16_t>(p - (p >> 4));
    }
    // Once low_ and high_ share their top byte that byte can no longer change, so it is emitted
    // and both shift left, with high_ filling with ones.
    while ((low_ ^ high_) < (1u << 24)) {
      out_.push_back(static_cast<std::uint8_t>(high_ >> 24));
      low_ <<= 8;
      high_ = high_ << 8 | 0xFF;
    }
  }

  // Codes v as four bytes, low byte first, each in its own tree: node starts at 1 and gains one
  // bit per level, so nodes 1 to 255 are used, and the context is the byte last coded in the same
  // tree, kept in contexts_ across calls.
  void value(std::uint32_t model, std::uint32_t v) {
    for (std::uint32_t byte = 0; byte < 4; ++byte) {
      const std::uint32_t tree = model + byte;
      const std::uint32_t b = (v >> (8 * byte)) & 0xFF;
      std::uint32_t node = 1;
      for (int i = 7; i >= 0; --i) {
        const std::uint32_t bit_value = (b >> i) & 1;
        bit(std::size_t{tree} * 65536 + std::size_t{contexts_[tree]} * 256 + node, bit_value);
        node = node << 1 | bit_value;
      }
      contexts_[tree] = b;
    }
  }

  // A flag's context is the flag last coded in the same slot, so entry base + 0 or base + 1 is
  // used.
  void flag(std::size_t base, std::size_t slot, std::uint32_t f) {
    bit(base + contexts_[slot], f);
    contexts_[slot] = f;
  }

  // Flushes all four bytes of high_, most significant first, so the reader has a full 32-bit
  // window at the end; out_ is moved out, so the encoder is not used again.
  std::vector<std::uint8_t> finish() {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(high_ >> (8 * i)));
    return std::move(out_);
  }

 private:
  std::vector<std::uint16_t> probabilities_;
  // Entries 0 to 7 hold each byte tree's previous byte, 8 and 9 the previous delta and strength
  // flags; all start at 0.
  std::array<std::uint32_t, 10> contexts_{};
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0xFFFFFFFF;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Zone boundaries fall after tracks 17, 24 and 30; tracks past 35 are not refused here and fall in
// the last zone.
std::uint32_t d64_sectors(std::uint32_t track) {
  if (track <= 17) return 21;
  if (track <= 24) return 19;
  if (track <= 30) return 18;
  return 17;
}

// Counts the blocks of all earlier tracks, so track 18 sector 0 is 17 × 21 = 357 blocks in, at
// byte 91392; track and sector are not checked.
std::size_t d64_offset(std::uint32_t track, std::uint32_t sector) {
  std::size_t blocks = 0;
  for (std::uint32_t t = 1; t < track; ++t) blocks += d64_sectors(t);
  return (blocks + sector) * 256;
}

// Outer zones use shorter cells: 52 cycles on tracks 1 to 17, rising to 64 from track 31.
std::uint32_t d64_cell_cycles(std::uint32_t track) {
  if (track <= 17) return 52;
  if (track <= 24) return 56;
  if (track <= 30) return 60;
  return 64;
}

// Rounds down: track 1 holds 3200000 / 52 = 61538 whole cells, track 35 holds 50000.
std::uint32_t d64_track_cells(std::uint32_t track) { return 3200000 / d64_cell_cycles(track); }

std::vector<std::uint8_t> make_d64(const std::filesystem::path& dir, const std::string& disk_name,
                                   const std::string& id, const std::vector<D64File>& files) {
  // Disk name and id come first; each file then adds its own options ahead of its -f name, and the
  // image path goes last.
  std::string command = "cc1541 -q -n " + shell_quote(disk_name) + " -i " + shell_quote(id);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path local = dir / ("file" + std::to_string(i) + ".bin");
    // A link-only entry writes no local file and passes -L in place of a type and data.
    if (files[i].link_only) {
      command += " -f " + shell_quote(files[i].name) + " -L";
      continue;
    }
    // Local files are named by index, so disk names with any characters or repeats never clash on
    // the host.
    write_file(local, files[i].contents);
    command += " -T " + files[i].type;
    if (files[i].locked) command += " -P";
    command += " -f " + shell_quote(files[i].name) + " -w " + shell_quote(local.string());
  }
  const std::filesystem::path image = dir / "disk.d64";
  run_ok(command + " " + shell_quote(image.string()) + " >/dev/null");
  std::vector<std::uint8_t> bytes = read_file(image);
  // Non-fatal check against 683 × 256 bytes, so a wrong size is reported and the bytes are still
  // returned.
  EXPECT_EQ(bytes.size(), kD64Bytes);
  return bytes;
}

// Sizes cover an empty link-only entry, a one-line SEQ, a 60000-byte file spanning many tracks,
// and 254 and 255 bytes either side of the 254 data bytes a d64 block holds; distinct seeds keep
// contents apart.
std::vector<D64File> sample_files() {
  return {
      D64File{"HELLO", "PRG", false, random_bytes(1000, 1)},
      D64File{"BIG", "PRG", false, random_bytes(60000, 2)},
      D64File{"Notes", "SEQ", false, {'h', 'e', 'l', 'l', 'o', '\r'}},
      D64File{"one block", "USR", true, random_bytes(254, 3)},
      D64File{"NOFILE", "PRG", false, {}, true},
      D64File{"two blocks", "PRG", false, random_bytes(255, 4)},
  };
}

// Refuses tracks outside 1 to 35 and sectors past the track's count before slicing 256 bytes at
// d64_offset.
kolvatine::Result<std::vector<std::uint8_t>> D64SectorSource::read_sector(std::uint8_t track, std::uint8_t sector) const {
  if (track < 1 || track > 35 || sector >= d64_sectors(track))
    return kolvatine::fail_io(kolvatine::ErrorCategory::NotFound, "no such block");
  const std::size_t at = d64_offset(track, sector);
  return std::vector<std::uint8_t>(image_.begin() + static_cast<std::ptrdiff_t>(at),
                                   image_.begin() + static_cast<std::ptrdiff_t>(at + 256));
}

// A missing key fails as NotFound naming both numbers; a stored vector is returned whatever its
// length.
kolvatine::Result<std::vector<std::uint8_t>> MapSectorSource::read_sector(std::uint8_t track, std::uint8_t sector) const {
  auto found = blocks.find({track, sector});
  if (found == blocks.end())
    return kolvatine::fail_io(kolvatine::ErrorCategory::NotFound,
                              "no block at track " + std::to_string(track) + " sector " + std::to_string(sector));
  return found->second;
}

void gcr_append_bytes(std::vector<std::uint8_t>& bits, const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) {
    append_symbol(bits, kGcr[b >> 4]);
    append_symbol(bits, kGcr[b & 0x0F]);
  }
}

void append_ones(std::vector<std::uint8_t>& bits, std::size_t count) { bits.insert(bits.end(), count, 1); }

void append_gap(std::vector<std::uint8_t>& bits, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes * 8; ++i) bits.push_back(i % 2);
}

std::vector<std::uint8_t> gcr_track_bits(const std::vector<std::uint8_t>& d64, std::uint32_t track,
                                         std::array<std::uint8_t, 2> id, const TrackLayout& layout) {
  std::vector<std::uint8_t> bits;
  const std::size_t cells = d64_track_cells(track);
  // Reserved to the exact rotation, so no append reallocates.
  bits.reserve(cells);
  const std::uint8_t t = static_cast<std::uint8_t>(track);
  for (std::uint32_t sector = 0; sector < d64_sectors(track); ++sector) {
    const std::uint8_t s = static_cast<std::uint8_t>(sector);
    append_ones(bits, layout.sync_bits);
    // Header checksum is the XOR of sector, track and both id bytes, and id[1] is written before
    // id[0].
    gcr_append_bytes(bits, {0x08, static_cast<std::uint8_t>(s ^ t ^ id[1] ^ id[0]), s, t, id[1], id[0], 0x0F, 0x0F});
    append_gap(bits, layout.header_gap_bytes);
    append_ones(bits, layout.sync_bits);
    std::vector<std::uint8_t> block = {0x07};
    const std::size_t at = d64_offset(track, sector);
    std::uint8_t checksum = 0;
    // Data checksum is the XOR of the 256 data bytes; the d64 must hold every block of this track.
    for (std::size_t i = 0; i < 256; ++i) {
      block.push_back(d64[at + i]);
      checksum ^= d64[at + i];
    }
    block.insert(block.end(), {checksum, 0x00, 0x00});
    gcr_append_bytes(bits, block);
    append_gap(bits, sector_gap_bytes(track, layout));
  }
  // Pads the rounded-off remainder with alternating bits so the track is exactly `cells` long, 50
  // bits on track 1.
  for (std::size_t i = 0; bits.size() < cells; ++i) bits.push_back(i % 2);
  EXPECT_EQ(bits.size(), cells);
  return bits;
}

std::size_t gcr_header_block_bit(std::uint32_t track, std::uint32_t sector, const TrackLayout& layout) {
  // Stride times sector, past the sync: track 1 sector 1's header starts at 2928 + 40 = 2968.
  return sector * sector_stride(track, layout) + layout.sync_bits;
}

std::size_t gcr_data_block_bit(std::uint32_t track, std::uint32_t sector, const TrackLayout& layout) {
  // Skips the header's 80 coded bits, the header gap and the second sync: 2968 + 80 + 72 + 40 =
  // 3160 for track 1 sector 1.
  return gcr_header_block_bit(track, sector, layout) + 80 + layout.header_gap_bytes * 8 + layout.sync_bits;
}

// Bit `seam` becomes the first, and seam must be at most bits.size(); seam 0 gives a plain copy.
std::vector<std::uint8_t> rotate_bits(const std::vector<std::uint8_t>& bits, std::size_t seam) {
  std::vector<std::uint8_t> out(bits.begin() + static_cast<std::ptrdiff_t>(seam), bits.end());
  out.insert(out.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(seam));
  return out;
}

// Each delta is taken from the previous cycle, the first from 0, so pulses at 26 and 78 give
// deltas 26 and 52; unsigned subtraction needs the cycles increasing.
std::vector<P64CodedPulse> p64_deltas(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cycles_strengths) {
  std::vector<P64CodedPulse> out;
  std::uint32_t previous = 0;
  for (const auto& [cycle, strength] : cycles_strengths) {
    out.push_back(P64CodedPulse{cycle - previous, strength});
    previous = cycle;
  }
  return out;
}

std::vector<std::uint8_t> p64_encode_pulses(const std::vector<P64CodedPulse>& pulses) {
  RangeEncoder encoder;
  std::uint32_t previous_delta = 0;
  std::uint32_t previous_strength = 0;
  for (const P64CodedPulse& pulse : pulses) {
    // A changed delta costs flag 1 plus its value in trees 0 to 3, a repeated one only flag 0.
    if (pulse.delta != previous_delta) {
      encoder.flag(524288, 8, 1);
      encoder.value(0, pulse.delta);
    } else {
      encoder.flag(524288, 8, 0);
    }
    previous_delta = pulse.delta;
    // Strength is coded as its difference from the previous one in trees 4 to 7, wrapping modulo
    // 2^32.
    if (pulse.strength != previous_strength) {
      encoder.flag(524290, 9, 1);
      encoder.value(4, pulse.strength - previous_strength);
    } else {
      encoder.flag(524290, 9, 0);
    }
    previous_strength = pulse.strength;
  }
  // End marker: flag 1 followed by a delta of 0.
  encoder.flag(524288, 8, 1);
  encoder.value(0, 0);
  return encoder.finish();
}

std::vector<std::uint8_t> p64_track_data(std::uint32_t pulse_count, const std::vector<std::uint8_t>& coded) {
  std::vector<std::uint8_t> data;
  // Pulse count and coded length, both little-endian, precede the coded stream.
  put_u32(data, pulse_count);
  put_u32(data, static_cast<std::uint32_t>(coded.size()));
  data.insert(data.end(), coded.begin(), coded.end());
  return data;
}

P64TestChunk p64_track_chunk(std::uint8_t index, const std::vector<P64CodedPulse>& pulses) {
  P64TestChunk chunk;
  // The id keeps its first three bytes from P64TestChunk's default and takes the half-track index
  // as its fourth.
  chunk.id[3] = index;
  chunk.data = p64_track_data(static_cast<std::uint32_t>(pulses.size()), p64_encode_pulses(pulses));
  return chunk;
}

std::vector<std::uint8_t> p64_file(const std::vector<P64TestChunk>& chunks, const P64FileOptions& options) {
  std::vector<std::uint8_t> stream;
  for (const P64TestChunk& chunk : chunks) {
    stream.insert(stream.end(), chunk.id.begin(), chunk.id.end());
    // stated_size can announce a size other than the data's; the CRC still covers the real data,
    // and corrupt_crc flips its lowest bit.
    put_u32(stream, chunk.stated_size.value_or(static_cast<std::uint32_t>(chunk.data.size())));
    put_u32(stream, kolvatine::crc32(chunk.data) ^ (chunk.corrupt_crc ? 1u : 0u));
    stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
  }
  if (options.end_chunk) {
    // End chunk: the name with zero size and zero CRC fields and no data.
    const std::uint8_t done[12] = {'D', 'O', 'N', 'E', 0, 0, 0, 0, 0, 0, 0, 0};
    stream.insert(stream.end(), done, done + 12);
  }
  // after_end bytes belong to the stream, so the stream size and CRC below cover them.
  stream.insert(stream.end(), options.after_end.begin(), options.after_end.end());
  std::vector<std::uint8_t> file = {'P', '6', '4', '-', '1', '5', '4', '1'};
  put_u32(file, options.version);
  put_u32(file, options.flags);
  // Added in 64 bits so a negative adjust works; the stored size is the stream length plus the
  // adjust, modulo 2^32.
  put_u32(file, static_cast<std::uint32_t>(static_cast<std::int64_t>(stream.size()) + options.stream_size_adjust));
  put_u32(file, kolvatine::crc32(stream) ^ (options.corrupt_stream_crc ? 1u : 0u));
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

// Fails unless the whole range lies inside bytes_; an empty buffer skips memcpy.
kolvatine::Status BytesProbe::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!kolvatine::span_within(offset, buffer.size(), bytes_.size()))
    return kolvatine::fail_io(kolvatine::ErrorCategory::Io, "read past end");
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return {};
}

std::vector<std::uint8_t> p64_of_d64(const std::vector<std::uint8_t>& d64,
                                     std::vector<std::uint8_t> (*transform)(std::uint32_t track,
                                                                            std::vector<std::uint8_t> bits)) {
  // The disk id is read from bytes 0xA2 and 0xA3 of track 18 sector 0 and used in every track's
  // headers.
  const std::size_t bam = d64_offset(18, 0);
  const std::array<std::uint8_t, 2> id = {d64[bam + 0xA2], d64[bam + 0xA3]};
  std::vector<P64TestChunk> chunks;
  for (std::uint32_t track = 1; track <= 35; ++track) {
    std::vector<std::uint8_t> bits = gcr_track_bits(d64, track, id);
    // transform may replace the bits, for example with rotate_bits; the length it returns sets the
    // pulse spacing in pulses_of_bits.
    if (transform) bits = transform(track, std::move(bits));
    // Whole tracks go to even half-track indices, 2 for track 1 up to 70.
    chunks.push_back(p64_track_chunk(static_cast<std::uint8_t>(2 * track),
                                     p64_deltas(pulses_of_bits(bits))));
  }
  return p64_file(chunks);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pulses_of_bits(const std::vector<std::uint8_t>& bits) {
  // The bits are laid round the circle as a track is, with no partial cell anywhere: bit i's cell
  // is the i-th of bits.size() equal cells of the rotation, and a one's pulse sits at its middle,
  // so a channel finds the same cells wherever the capture's seam falls.
  const std::uint64_t halves = 2 * std::uint64_t{bits.size()};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out.emplace_back(static_cast<std::uint32_t>((2 * i + 1) * std::uint64_t{3200000} / halves), 0xFFFFFFFFu);
  return out;
}

}  // namespace kvtest
