// Directory listing and path facts the search for a differencing image's parent needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kolvatine::os {

// The names in a directory, "." and ".." left out, in byte order; none when the directory
// cannot be listed. An entry that cannot be read ends the listing where it stands.
std::optional<std::vector<std::string>> list_directory(const std::string& directory);

// The canonical absolute form of a path (symlinks resolved); none when it cannot be resolved.
std::optional<std::string> canonical_path(const std::string& path);

// Whether the name reaches an existing regular file, following symlinks.
bool is_regular_file(const std::string& path);

}  // namespace kolvatine::os
