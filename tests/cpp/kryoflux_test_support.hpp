// Test-side makers of KryoFlux stream members: a writer of the stream codes, a Commodore 1541
// track encoder (from the published 1541 recording conventions) and a flux synthesiser that
// turns a track's bits into several timed revolutions with jitter, slow drift, an index at an
// arbitrary angle and a few extra and missing transitions, knowing every true tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "flux/containers/kryoflux_stream_set.hpp"
#include "io/collection_member.hpp"

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;

class StreamWriter {
 public:
  // One flux value: overflow codes for each whole 65536, then the shortest code for the rest.
  void flux(std::uint64_t ticks);
  void flux1(std::uint8_t value) { bytes_.push_back(value); in_band(1); }
  void flux2(std::uint16_t value);  // value < 0x800
  void flux3(std::uint16_t value);
  void overflow() { bytes_.push_back(0x0B); in_band(1); }
  void nop(int length);  // 1..3
  void oob(std::uint8_t type, const Bytes& payload);
  void index(std::uint32_t stream_position, std::uint32_t sample_counter, std::uint32_t index_counter);
  void stream_info(std::uint32_t stream_position, std::uint32_t transfer_ms);
  void stream_end(std::uint32_t stream_position, std::uint32_t result);
  void info(const std::string& text);  // NUL-terminated KFInfo
  void end_of_file() { bytes_.insert(bytes_.end(), {0x0D, 0x0D, 0x0D, 0x0D}); }
  void raw(const Bytes& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  std::uint32_t position() const { return position_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  void in_band(std::uint32_t n) { position_ += n; }
  Bytes bytes_;
  std::uint32_t position_ = 0;
};

// A collection member over bytes in memory; `fail_read` makes read_all refuse.
class MemoryMember final : public kolvatine::CollectionMember {
 public:
  MemoryMember(std::string name, Bytes bytes, bool fail_read = false)
      : name_(std::move(name)), bytes_(std::move(bytes)), fail_read_(fail_read) {}
  std::string name() const override { return name_; }
  std::uint64_t size() const override { return size_override_ ? *size_override_ : bytes_.size(); }
  kolvatine::Result<Bytes> read_all() const override;
  void claim_size(std::uint64_t size) { size_override_ = size; }

 private:
  std::string name_;
  Bytes bytes_;
  bool fail_read_;
  std::optional<std::uint64_t> size_override_;
};

// The refusal's display text, or "no refusal".
std::string refusal_of(const auto& result) {
  return result ? std::string("no refusal") : kolvatine::display_error(result.error());
}

// A stream whose revolutions (between consecutive index records) hold the given intervals: a
// 100-tick flux, then per revolution an index record half way into the cell under way and its
// intervals, a last index, a 100-tick flux and the stream's end.
Bytes stream_of_revolutions(const std::vector<std::vector<std::uint64_t>>& revolutions);

// The members read as one capture set under the label the load chain gives a collection.
kolvatine::Result<kolvatine::KryoFluxStreamSet> read_members(const std::vector<MemoryMember>& members,
                                                             std::uint64_t cache = 1 << 20);

// 1541 geometry.
int sectors_on_track(int track);           // 21/19/18/17; 0 outside 1..35
int cell_cycles_of_track(int track);       // 52/56/60/64 cycles of 16 MHz
std::size_t d64_offset(int track, int sector);

// One revolution of a track as the 1541 writes it: per sector a sync, the GCR header block, a
// gap, a sync, the GCR data block and a gap, the gaps sized so the ring fills one rotation.
// Bits are 0 or 1, the first bit of the ring first. `gaps`, when given, sets the gap after
// each sector in bytes instead (the ring is then as long as they make it).
std::vector<std::uint8_t> gcr_track_bits(const Bytes& d64, int track, const std::vector<int>& gaps = {});

struct SynthesisOptions {
  int revolutions = 5;        // whole revolutions between the first and last index
  double cell_ticks = 78.09;  // sample ticks of one cell at nominal speed
  double jitter = 0.02;       // standard deviation, in cells
  double drift = 0.004;       // amplitude of the slow speed variation
  double start_angle = 0.3;   // where the stream starts, as a fraction of the ring
  double index_angle = 0.7;   // where the index hole passes, as a fraction of the ring
  int extra = 2;              // spurious transitions, outside the first revolution
  int missing = 2;            // lost transitions, outside the first revolution
  std::uint64_t seed = 1;
  bool stream_info = true;
  bool kfinfo = true;
};

struct SynthesizedStream {
  Bytes bytes;
  std::vector<std::uint64_t> transitions;  // true ticks
  std::vector<std::uint64_t> index_ticks;  // true ticks of the index pulses
};

SynthesizedStream synthesize_stream(const std::vector<std::uint8_t>& ring, const SynthesisOptions& options);

// A ring of bits as a capture at five revolutions a second: `options` with its cell time set from
// the ring's length.
Bytes capture_ring(const std::vector<std::uint8_t>& ring, SynthesisOptions options);

// Track `track` of `d64` as a capture at five revolutions a second: `options` with its cell time
// set from the ring the track makes.
Bytes capture_track(const Bytes& d64, int track, SynthesisOptions options);

// A member captured where nothing was written: one index pulse and next to no flux.
Bytes unformatted_stream();

// A d64 made by cc1541 with a few files of pseudo-random content; empty when cc1541 is missing.
Bytes make_d64(const std::filesystem::path& directory, int files, std::uint64_t seed);

}  // namespace kvtest
