/*
 * Loads MAME floppy (MFI) and HxC MFM containers into a sealed, opened flux medium, either from a
 * probe source or from bytes already in memory. Both paths meet in decode_whole. It gives the
 * format's reader a FluxMediumSink and seals that sink only after the reader has succeeded. The
 * source path first runs the format's size check and then reads the whole artifact into memory.
 * Any refusal from the size check, the read, the reader or the sink is returned unchanged.
 */
#include "flux/containers/container_load.hpp"

#include "common/format_text.hpp"
#include "flux/containers/flux_medium_sink.hpp"
#include "flux/containers/hxc_mfm_reader.hpp"
#include "flux/containers/mfi_reader.hpp"

namespace kolvatine {

namespace {

using SizeCheck = Status (*)(std::string_view name, std::uint64_t size);
using WholeReader = Result<FluxContainerRead> (*)(std::span<const std::uint8_t> artifact, std::string_view name,
                                                  const FluxContainerProfile& profile, FluxContainerSink& sink);

// The reader sees only the plain FluxContainerProfile values, while the sink keeps the full
// DriveProfile to build the medium. The statements and loss come from the reader, and the medium
// comes from the sink.
Result<FluxContainerLoad> decode_whole(WholeReader read, std::span<const std::uint8_t> artifact,
                                       std::string_view name, const DriveProfile& profile, std::uint64_t cache_bytes) {
  FluxMediumSink sink(profile, cache_bytes);
  FluxContainerRead stated = KV_TRY(read(artifact, name, flux_container_profile(profile), sink));
  // finish runs only when the reader returned without refusal, so a failed parse never seals a
  // partial medium.
  std::shared_ptr<const FluxMedium> medium = KV_TRY(std::move(sink).finish());
  return FluxContainerLoad{std::move(medium), std::move(stated.statements), std::move(stated.loss)};
}

Result<FluxContainerLoad> load_whole(SizeCheck check_size, WholeReader read, ProbeSource& source, std::string_view name,
                                     const DriveProfile& profile, std::uint64_t cache_bytes) {
  // The bound is checked first, so the buffer below is never larger than the reader admits.
  KV_CHECK(check_size(name, source.len()));
  std::vector<std::uint8_t> artifact(static_cast<std::size_t>(source.len()));
  // read_at fills the whole buffer from offset 0. A failed read becomes an Io failure that names
  // the artifact, with the source's own error text after the colon.
  if (Status got = source.read_at(0, artifact); !got)
    return fail_io(ErrorCategory::Io, format_text("failed to read {}: {}", name, display_error(got.error())));
  return decode_whole(read, artifact, name, profile, cache_bytes);
}

}  // namespace

Result<FluxContainerLoad> decode_mfi_container(std::span<const std::uint8_t> artifact, std::string_view name,
                                               const DriveProfile& profile, std::uint64_t cache_bytes) {
  // The in-memory path skips load_whole's size check; read_hxc_mfm applies its own bound again on
  // entry.
  return decode_whole(&read_mfi, artifact, name, profile, cache_bytes);
}

Result<FluxContainerLoad> decode_hxc_mfm_container(std::span<const std::uint8_t> artifact, std::string_view name,
                                                   const DriveProfile& profile, std::uint64_t cache_bytes) {
  return decode_whole(&read_hxc_mfm, artifact, name, profile, cache_bytes);
}

Result<FluxContainerLoad> load_mfi_container(ProbeSource& source, std::string_view name, const DriveProfile& profile,
                                             std::uint64_t cache_bytes) {
  return load_whole(&mfi_check_size, &read_mfi, source, name, profile, cache_bytes);
}

Result<FluxContainerLoad> load_hxc_mfm_container(ProbeSource& source, std::string_view name, const DriveProfile& profile,
                                                 std::uint64_t cache_bytes) {
  return load_whole(&hxc_mfm_check_size, &read_hxc_mfm, source, name, profile, cache_bytes);
}

}  // namespace kolvatine
