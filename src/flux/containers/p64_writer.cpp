/*
 * Writes a 1541 flux medium as a P64 file by range-coding each location into a half-track chunk,
 * appending a DONE chunk, and writing the file header last, once the stream's size and CRC-32 are
 * known. write_p64 builds the account first, then writes the body into a new temporary file,
 * flushes it and moves it onto the destination. Every chunk is coded with the same model, reset
 * per chunk, and the same reused buffer.
 */
#include "flux/containers/p64_writer.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "common/crc32.hpp"
#include "common/format_text.hpp"
#include "flux/containers/p64_account.hpp"
#include "flux/containers/p64_range_encoder.hpp"
#include "io/claim.hpp"
#include "io/placement.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

// The largest value any of the container's 32-bit fields can hold.
constexpr std::uint64_t kMost32 = std::numeric_limits<std::uint32_t>::max();

Error refusal(std::string reason) {
  return invalid_image_error_owned(ErrorCategory::InvalidImage, P64_FORMAT_ID, std::move(reason));
}

// Stores the low 32 bits little-endian, low byte first; callers check the range beforehand,
// because higher bits are dropped.
void put_u32(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Status write_p64_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto written = write_all_at(file, offset, bytes); !written) {
    return fail_io(ErrorCategory::Io, format_text("failed to write the P64 artifact: {}", written.error().text()));
  }
  return {};
}

// One location's chunk: header, then pulse count, coded size and the coded pulse stream.
Status encode_chunk(std::span<const Pulse> pulses, std::uint8_t index, P64Model& model,
                    std::vector<std::uint8_t>& chunk) {
  // Zeroed room for the chunk header and the eight-byte prologue, so the encoder appends coded
  // bytes after them; both are filled in only once coding is done.
  chunk.assign(P64_CHUNK_HEADER_BYTES + P64_TRACK_PROLOGUE_BYTES, 0);
  // Each chunk starts from a fresh model, as the reader resets its model before decoding each
  // half-track.
  model.reset();
  P64RangeEncoder encoder(model, chunk);
  std::uint64_t previous_cycle = 0;
  std::uint32_t previous_delta = 0;
  std::uint32_t previous_strength = 0;
  for (const Pulse& pulse : pulses) {
    if (pulse.cycle > kMost32) return fail(refusal("a pulse sits past what the container's position field holds"));
    const std::uint32_t strength = KV_TRY(p64_strength_code(pulse.strength));
    // Cycles strictly increase within a location, so the delta fits where the cycle does.
    const auto delta = static_cast<std::uint32_t>(pulse.cycle - previous_cycle);
    // A repeated gap costs only a 0 flag: with pulses at cycles 100, 200 and 300, the first delta
    // 100 is coded as flag 1 and value 100, and the next two are just flag 0.
    if (delta == previous_delta) {
      encoder.encode_flag(P64_POSITION_FLAG_ENTRY, P64_POSITION_FLAG_SLOT, 0);
    } else {
      encoder.encode_flag(P64_POSITION_FLAG_ENTRY, P64_POSITION_FLAG_SLOT, 1);
      encoder.encode_value(P64_POSITION_MODEL, delta);
    }
    if (strength == previous_strength) {
      encoder.encode_flag(P64_STRENGTH_FLAG_ENTRY, P64_STRENGTH_FLAG_SLOT, 0);
    } else {
      encoder.encode_flag(P64_STRENGTH_FLAG_ENTRY, P64_STRENGTH_FLAG_SLOT, 1);
      // The difference is taken modulo 2^32, so a drop in strength is stored as a wrapped unsigned
      // value.
      encoder.encode_value(P64_STRENGTH_MODEL, strength - previous_strength);
    }
    previous_cycle = pulse.cycle;
    previous_delta = delta;
    previous_strength = strength;
  }
  // End marker: a changed-gap flag with value 0. A real zero delta can only be the first pulse at
  // cycle 0, and it is coded by the repeat flag, so an explicit 0 appears only here.
  encoder.encode_flag(P64_POSITION_FLAG_ENTRY, P64_POSITION_FLAG_SLOT, 1);
  encoder.encode_value(P64_POSITION_MODEL, 0);
  encoder.finish();

  // data_size counts the prologue plus the coded bytes; coded_size counts the coded bytes alone.
  const std::uint64_t data_size = chunk.size() - P64_CHUNK_HEADER_BYTES;
  const std::uint64_t coded_size = data_size - P64_TRACK_PROLOGUE_BYTES;
  if (pulses.size() > kMost32 || data_size > kMost32) {
    return fail(refusal("the artifact runs past what the container's size field holds"));
  }
  std::uint8_t* header = chunk.data();
  std::memcpy(header, "HTP", 3);
  header[3] = index;
  put_u32(header + 4, data_size);
  put_u32(header + P64_CHUNK_HEADER_BYTES, pulses.size());
  put_u32(header + P64_CHUNK_HEADER_BYTES + 4, coded_size);
  // The CRC covers the prologue and the coded bytes, so it is taken only after both prologue
  // fields are written.
  put_u32(header + 8, crc32(std::span(chunk).subspan(P64_CHUNK_HEADER_BYTES)));
  return {};
}

// Everything between creating the temporary file and flushing it.
Status write_body(const FileHandle& file, const FluxMedium& medium, const P64Report& report) {
  // A zeroed placeholder for the header reserves its space; the real header overwrites it at the
  // end.
  KV_CHECK(write_p64_at(file, 0, std::array<std::uint8_t, P64_HEADER_BYTES>{}));
  P64Model model;
  std::vector<std::uint8_t> chunk;
  std::uint64_t offset = P64_HEADER_BYTES;
  // One running CRC covers every chunk whole, headers included, and then the DONE chunk, in file
  // order.
  std::uint32_t stream_crc = 0;
  for (const PulseLocationSummary& location : medium.locations()) {
    const std::uint8_t index = KV_TRY(p64_half_track_index(location.location));
    const std::vector<Pulse> pulses = KV_TRY(medium.read_pulses(location));
    KV_CHECK(encode_chunk(pulses, index, model, chunk));
    stream_crc = crc32_update(stream_crc, chunk.data(), chunk.size());
    KV_CHECK(write_p64_at(file, offset, chunk));
    offset += chunk.size();
  }
  std::array<std::uint8_t, P64_CHUNK_HEADER_BYTES> done{'D', 'O', 'N', 'E'};
  stream_crc = crc32_update(stream_crc, done.data(), done.size());
  KV_CHECK(write_p64_at(file, offset, done));
  // The stream is everything after the file header. With two chunks of 100 and 200 bytes, offset
  // is the header size plus 300, and the stream is 300 plus one chunk header.
  const std::uint64_t stream_size = offset + P64_CHUNK_HEADER_BYTES - P64_HEADER_BYTES;
  if (stream_size > kMost32) return fail(refusal("the artifact runs past what the container's size field holds"));

  std::array<std::uint8_t, P64_HEADER_BYTES> header{};
  std::memcpy(header.data(), P64_SIGNATURE, 8);
  put_u32(header.data() + 8, P64_VERSION);
  put_u32(header.data() + 12, (report.write_protected ? P64_FLAG_WRITE_PROTECTED : 0) |
                                  (report.double_sided ? P64_FLAG_DOUBLE_SIDED : 0));
  put_u32(header.data() + 16, stream_size);
  put_u32(header.data() + 20, stream_crc);
  return write_p64_at(file, 0, header);
}

}  // namespace

// Order matters: the account refuses before any file exists, and the destination is checked before
// the temporary file is created.
Result<P64Report> write_p64(const FluxMedium& medium, const std::string& destination) {
  P64Report report = KV_TRY(p64_account(medium, destination));
  KV_CHECK(check_destination_free(destination));
  const std::string temp = flux_temp_artifact_name(destination);
  SharedFile file = KV_TRY(create_new_claimed(temp));
  auto abandon = [&](Error error) -> Result<P64Report> {
    // The handle is closed before the temporary file is removed.
    file.reset();
    (void)os::remove_file(temp);
    return fail(std::move(error));
  };
  if (Status body = write_body(*file, medium, report); !body) return abandon(std::move(body.error()));
  if (auto synced = file->sync(); !synced) {
    return abandon(Error::io(ErrorCategory::Io,
                             format_text("cannot commit '{}' to storage: {}", temp, synced.error().text())));
  }
  // Closed before it is moved into place.
  file.reset();
  KV_CHECK(place_artifact(temp, destination));
  return report;
}

}  // namespace kolvatine
