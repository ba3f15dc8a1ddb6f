// The entries of a declared collection of sources laid out as the members a collection reader
// reads: a handed-over handle by the name its path ends in, a file taken from an archive's
// namespace by its entry name, each keeping the file whose claim it rides.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "archive/archive_file_source.hpp"
#include "common/error.hpp"
#include "io/collection_member.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

using CollectionEntry = std::variant<SharedFile, FileSource>;

// The members in the collection's order; every file a member reads from is appended to
// `held_files`. A handle whose path cannot be recovered is refused (kryoflux, invalid-image):
// its position exists only in its name. A handle that cannot be sized: "cannot size the member
// '{}': {}" (io). The collection is consumed: on a refusal its handles close with it.
Result<std::vector<std::unique_ptr<CollectionMember>>> lay_out_stream_members(std::vector<CollectionEntry> collection,
                                                                              std::vector<SharedFile>& held_files);

}  // namespace kolvatine
