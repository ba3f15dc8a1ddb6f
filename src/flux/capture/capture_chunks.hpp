// The payloads a capture keeps its runs in: transition chunks (LEB128 gaps, each chunk starting
// from 0 so its first value is an absolute tick) and marker chunks (one record per marker, run
// to the end of the payload). Neither carries a version byte or a count.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "flux/capture/capture_run.hpp"
#include "flux/store/wire_records.hpp"

namespace kolvatine {

// The format name refusals of the chunk arithmetic carry.
inline constexpr const char* kCaptureChunkFormat = "flux-capture";

// Consecutive views of at most `per_chunk` ticks (at least 1), in order; none for no ticks.
std::vector<std::span<const std::uint64_t>> split_transition_chunks(std::span<const std::uint64_t> transitions,
                                                                    std::uint64_t per_chunk);

// Refusal ("flux-capture"): "transition {} at tick {} does not advance past the preceding tick
// {}, so it has no unsigned gap" for a tick below the one before.
Result<std::vector<std::uint8_t>> encode_transition_chunk(std::span<const std::uint64_t> ticks);

// Appends the chunk's absolute ticks to `out`. Equal successive ticks are accepted. Refusals
// ("flux-capture"): the LEB128 reader's; "section accumulates past the largest tick, so its
// deltas do not describe a run of transitions".
Status decode_transition_chunk(std::span<const std::uint8_t> payload, std::vector<std::uint64_t>& out);

void encode_marker_chunk(std::vector<std::uint8_t>& out, std::span<const CaptureMarker> markers);

// Refusals (named with `format`): "marker states a kind {}, which this version has no reading
// of"; "marker states a source code wider than the channel carries"; "marker chunk ends inside
// the payload it states, so it holds fewer records than it claims"; "marker states the
// namespace {}, which this reader cannot place"; the text and LEB128 readers' own.
Result<std::vector<CaptureMarker>> decode_marker_chunk(std::string_view format, std::span<const std::uint8_t> payload,
                                                       KnownNamespaces known);

}  // namespace kolvatine
