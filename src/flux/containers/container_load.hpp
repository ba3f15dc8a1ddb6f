// Loading one flux container artifact into a flux medium: the operation a format's registry row
// names, and the two containers read whole (MAME floppy images and HxC MFM). Each checks the
// artifact's size before reading it, so an oversized file is refused without a byte read. The
// artifact is a window onto a claimed file: the caller's own file whole, or an archive
// member's span of the archive or of its private spool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/loss.hpp"
#include "flux/ladder/flux_medium.hpp"
#include "flux/profile/drive_profile.hpp"
#include "io/probe_source.hpp"

namespace kolvatine {

// What a container's loader answers: the opened medium, the reader's statements in order and
// its loss account, sorted by code.
struct FluxContainerLoad {
  std::shared_ptr<const FluxMedium> medium;
  std::vector<std::string> statements;
  LossAccount loss;
};

// `source` holds the artifact's bytes from 0 to its length; `name` is how every message names
// the artifact; the medium is read against `profile` and opened with `cache_bytes` as its
// resident bound.
using FluxContainerLoadOp = Result<FluxContainerLoad> (*)(ProbeSource& source, std::string_view name,
                                                          const DriveProfile& profile, std::uint64_t cache_bytes);

// The same, over an artifact already read whole (the size bound is checked again).
Result<FluxContainerLoad> decode_mfi_container(std::span<const std::uint8_t> artifact, std::string_view name,
                                               const DriveProfile& profile, std::uint64_t cache_bytes);
Result<FluxContainerLoad> decode_hxc_mfm_container(std::span<const std::uint8_t> artifact, std::string_view name,
                                                   const DriveProfile& profile, std::uint64_t cache_bytes);

Result<FluxContainerLoad> load_mfi_container(ProbeSource& source, std::string_view name, const DriveProfile& profile,
                                             std::uint64_t cache_bytes);
Result<FluxContainerLoad> load_hxc_mfm_container(ProbeSource& source, std::string_view name, const DriveProfile& profile,
                                                 std::uint64_t cache_bytes);

}  // namespace kolvatine
