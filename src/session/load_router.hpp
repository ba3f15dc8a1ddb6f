// Loads a caller's own opened artifact, a file taken from an archive's namespace, or a declared
// collection of either, as the format the caller declares. Whoever opens owns the claim: a
// handed-over handle is the claim, a namespace file rides the claim of the archive it came
// from, and the router opens nothing by path.
#pragma once

#include <variant>
#include <vector>

#include "archive/archive_file_source.hpp"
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
struct OneNamespaceFile {
  FileSource source;
};
struct NamespaceFileCollection {
  std::vector<FileSource> sources;
};
using LoadSource = std::variant<OneOpenedFile, OpenedFileCollection, OneNamespaceFile, NamespaceFileCollection>;

std::string describe_load_source(const LoadSource& source);

// Consumes the source: on a refusal its handles are closed and its namespace files released.
Result<Medium> open_load_source(LoadSource source, const FormatDeclaration& declaration, std::uint64_t cache_bytes);

}  // namespace kolvatine
