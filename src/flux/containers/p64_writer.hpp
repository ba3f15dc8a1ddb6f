// Writing a 1541 flux medium as a new P64 file: each location range-coded into its half-track
// chunk as it is read, the header written last, the file built under a temporary name beside
// the destination and moved into place only whole and flushed.
#pragma once

#include <string>

#include "common/error.hpp"
#include "flux/containers/p64_format.hpp"
#include "flux/ladder/flux_medium.hpp"

namespace kolvatine {

// The account of what was written (p64_account with the destination). Refusals: the account's
// (nothing is touched), "cannot write '{}': something is already there, and a destination this
// library did not create is never overwritten", the temporary file's creation, "failed to write
// the P64 artifact: {}", "a pulse sits past what the container's position field holds", "the
// artifact runs past what the container's size field holds", "cannot commit '{}' to storage:
// {}", "cannot put the written artifact in place at '{}': {}", and those of reading the medium.
// After the temporary file exists every refusal removes it; the destination is never touched.
Result<P64Report> write_p64(const FluxMedium& medium, const std::string& destination);

}  // namespace kolvatine
