// Placing a new artifact: written in full under a temporary name beside its destination, then
// moved to the destination name in one step that never replaces anything found there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace kolvatine {

// ".{name}.part-{pid}-{nanoseconds}" in the destination's directory; the name is "artifact"
// when the destination has no file name.
std::string temp_artifact_name(const std::string& destination);
// ".{name}.kolvatine-{pid}-{nanoseconds}.part": the temporary name the flux artifact writers
// (the physical-disk artifact, p64) place their files through.
std::string flux_temp_artifact_name(const std::string& destination);

// Refuses a destination where something already is ("cannot write '{}': something is already
// there, and a destination this library did not create is never overwritten", io). A failed
// existence check is no answer either way and passes: the no-replace move still guards.
Status check_destination_free(const std::string& destination);

// Writes `bytes` as a new file at `destination`, which must not exist. Every failure after the
// temporary file was created removes it again.
// Refusals: "cannot write '{}': something is already there, and a destination this library did
// not create is never overwritten", create_new_claimed's refusals, "cannot write '{}': {}" and
// "cannot commit '{}' to storage: {}" (temporary path), "cannot put the written artifact in
// place at '{}': {}" (destination); all io.
Status write_artifact_atomically(const std::string& destination, std::span<const std::uint8_t> bytes);
// The same through the temporary path given (one of the names above).
Status write_artifact_atomically_via(const std::string& destination, const std::string& temp,
                                     std::span<const std::uint8_t> bytes);

// The last step of every placement, for writers that stream into their own temporary file
// (already flushed and closed): moves `temp` to `destination` unless something exists there,
// then flushes the directory. On a failed move the temporary file is removed.
// Refusals: "cannot put the written artifact in place at '{}': {}" (destination), "cannot
// commit '{}' to storage: {}" (destination; the artifact is in place but its directory entry
// could not be flushed).
Status place_artifact(const std::string& temp, const std::string& destination);

namespace detail {
// write_artifact_atomically with a call between the flush and the move, through which tests
// make a file appear at the destination meanwhile.
Status write_artifact_atomically(const std::string& destination, const std::string& temp,
                                 std::span<const std::uint8_t> bytes,
                                 const std::function<void(const std::string& temp)>& before_move);
}  // namespace detail

}  // namespace kolvatine
