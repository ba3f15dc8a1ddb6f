// A differencing VDI names its parent only by identity. The chain open finds each parent beside
// the image and in the directory above it, under the two names derived from the identity and
// then by examining every VDI file there, opens it read-only and checks the linkage.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/host_device.hpp"
#include "image/vdi.hpp"

namespace kolvatine {

// A chain holds at most 15 differencing images and one base image.
inline constexpr std::size_t VDI_MAX_CHAIN_FILES = 16;
// The most VDI files of one directory examined in the search for a parent.
inline constexpr std::size_t VDI_MAX_PARENT_CANDIDATES = 1024;
// The most of a candidate the search reads: up to and including its create identity.
inline constexpr std::uint64_t VDI_PEEK_BYTES = 408;

// Opens a found parent for reading: the chain's only way into a parent's file, so that the
// medium's wiring can reconcile a journal left beside the parent before its claim is taken.
using VdiParentOpener = std::function<Result<std::unique_ptr<HostDevice>>(const std::string& path)>;

// `members`: the create identities of the differencing images already opened in the chain
// (empty for the image the caller opens). Parents open through `open_parent`.
Result<Vdi> open_vdi_chain(std::unique_ptr<HostDevice> device, const std::string& path,
                           std::vector<VdiIdentity>& members, const VdiParentOpener& open_parent);

// The path of the parent declaring `identity`, searched beside `path` and in the directory above.
Result<std::string> find_vdi_parent(const std::string& path, const VdiIdentity& identity);

// The create identity of a VDI of major version 1; none for a file too short, without the
// signature, or of another major version. Opens the file only as a regular file.
Result<std::optional<VdiIdentity>> peek_vdi_identity(const std::string& path);

// The directory part of a path: "" for a bare name, none for a root or an empty path.
std::optional<std::string> vdi_directory_part(const std::string& path);
std::string vdi_join_path(const std::string& directory, const std::string& name);

}  // namespace kolvatine
