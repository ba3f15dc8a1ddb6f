/*
 * Climbs one flux medium's presentation ladder on demand. bitstream_rung clocks the medium through
 * its profile's read channel once and keeps the answer in the ladder. bytestream_rung reuses a
 * kept bitstream, or when none is kept it materializes both rungs in one pass so the codec frames
 * the freshly clocked bits. Framing and sector recognition are dispatched through the profile's
 * codec table, and an absent codec or operation is refused as Unsupported.
 */
#include "flux/ladder/flux_ladder.hpp"

#include "common/format_text.hpp"
#include "flux/ladder/materialize_bitstream.hpp"

namespace kolvatine {

namespace {

// A family folder not in this build leaves its codec's operations empty.
Error codec_not_built(const DriveProfile& profile) {
  return invalid_image_error_owned(
      ErrorCategory::Unsupported, profile.id,
      format_text("the '{}' profile reads through the '{}' family's codec, which this build does not carry",
                  profile.id, profile.codec ? profile.codec->family : std::string_view("none")));
}

}  // namespace

Result<std::shared_ptr<const Bitstream>> bitstream_rung(FluxLadder& ladder) {
  // KV_TRY returns before assigning, so a refused materialization leaves the member empty and the
  // next call tries again.
  if (ladder.bitstream) return ladder.bitstream;
  ladder.bitstream =
      KV_TRY(materialize_bitstream(*ladder.medium, *ladder.profile, ladder.profile->read_channel, ladder.cache_bytes));
  return ladder.bitstream;
}

Result<std::shared_ptr<const Bytestream>> bytestream_rung(FluxLadder& ladder) {
  if (ladder.bytestream) return ladder.bytestream;
  // A bitstream kept from an earlier call no longer has its fresh bits, so the codec reads them
  // back from the bitstream.
  if (ladder.bitstream) {
    ladder.bytestream = KV_TRY(materialize_bytestream_by_profile(*ladder.bitstream, ladder.cache_bytes));
    return ladder.bytestream;
  }
  // Both rungs in one call: the codec frames the bits clocking just produced rather than read
  // them back, and the bitstream is kept (whole in its backing) all the same.
  ClockedCellBits fresh;
  const std::shared_ptr<const Bitstream> bitstream = KV_TRY(
      materialize_bitstream(*ladder.medium, *ladder.profile, ladder.profile->read_channel, ladder.cache_bytes, &fresh));
  // The bitstream is stored before framing, so a refused bytestream still leaves the bitstream
  // rung kept.
  ladder.bitstream = bitstream;
  ladder.bytestream = KV_TRY(materialize_bytestream_by_profile(*bitstream, ladder.cache_bytes, &fresh));
  return ladder.bytestream;
}

Result<std::shared_ptr<const Bytestream>> materialize_bytestream_by_profile(const Bitstream& bitstream,
                                                                            std::uint64_t cache_bytes,
                                                                            const ClockedCellBits* fresh) {
  const DriveProfile& profile = *bitstream.profile;
  if (!profile.codec || !profile.codec->materialize_bytestream) return fail(codec_not_built(profile));
  // The fresh path needs both the caller's bits and a codec that offers it; otherwise framing
  // reads the bits from the bitstream.
  if (fresh && profile.codec->materialize_fresh_bytestream) {
    return profile.codec->materialize_fresh_bytestream(bitstream, cache_bytes, *fresh);
  }
  return profile.codec->materialize_bytestream(bitstream, cache_bytes);
}

Result<SectorRecognition> recognize_sectors_by_profile(const Bytestream& bytestream, std::uint64_t cache_bytes) {
  const DriveProfile& profile = *bytestream.profile;
  if (!profile.codec || !profile.codec->recognize_sectors) return fail(codec_not_built(profile));
  return profile.codec->recognize_sectors(bytestream, cache_bytes);
}

std::shared_ptr<const C1541Sectors> expect_c1541_sectors(SectorRecognition&& recognition) {
  auto* sectors = std::get_if<std::shared_ptr<const C1541Sectors>>(&recognition);
  return sectors ? std::move(*sectors) : nullptr;
}

std::shared_ptr<const IbmSectors> expect_ibm_sectors(SectorRecognition&& recognition) {
  auto* sectors = std::get_if<std::shared_ptr<const IbmSectors>>(&recognition);
  return sectors ? std::move(*sectors) : nullptr;
}

}  // namespace kolvatine
