// Loads a caller's own opened artifact, or a declared collection of sources, as the format the
// caller declares. Whoever opens owns the claim: a handed-over handle is the claim, and the
// router opens nothing by path.
#pragma once

#include <variant>
#include <vector>

#include "catalog/format_registry.hpp"
#include "session/medium.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

struct OneOpenedFile {
  SharedFile handle;
};
struct OpenedFileCollection {
  std::vector<SharedFile> handles;
};
// Files taken from an archive's namespace join these shapes when archives are read.
using LoadSource = std::variant<OneOpenedFile, OpenedFileCollection>;

std::string describe_load_source(const LoadSource& source);

// Consumes the source: on a refusal its handles are closed.
Result<Medium> open_load_source(LoadSource source, const FormatDeclaration& declaration, std::uint64_t cache_bytes);

}  // namespace kolvatine
