#include "io/handle_name.hpp"

#include "os/files.hpp"

namespace kolvatine {

std::optional<std::string> recover_handle_name(const FileHandle& file) {
  auto name = os::descriptor_path(file.fd());
  // Pipes, sockets and anonymous files answer pseudo-names such as "pipe:[42]".
  if (!name || name->empty() || name->front() != '/') return std::nullopt;
  auto named = os::path_identity(*name);
  auto held = file.identity();
  if (!named || !held || *named != *held) return std::nullopt;
  return name;
}

}  // namespace kolvatine
