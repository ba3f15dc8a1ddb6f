/*
 * Locates and opens the ancestors of a differencing VDI. open_vdi_chain parses each header; for a
 * differencing image it asks find_vdi_parent for a path, opens that path through the caller's
 * opener and recurses. One members list is shared across the recursion, and it both detects cycles
 * and caps the chain length. After each recursion returns, the parent's parsed create identity is
 * checked against the identity the child names.
 */
#include "image/vdi_chain.hpp"

#include <algorithm>
#include <array>

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "common/path.hpp"
#include "image/recognition.hpp"
#include "image/backing_file.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

Error invalid(std::string reason) { return vdi_error(ErrorCategory::InvalidImage, std::move(reason)); }
Error unsupported(std::string reason) { return vdi_error(ErrorCategory::Unsupported, std::move(reason)); }

std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The image's directory ("." for a bare name), then that directory's own when it has one.
std::vector<std::string> searched_directories(const std::string& path) {
  std::vector<std::string> directories;
  const std::optional<std::string> own = vdi_directory_part(path);
  // A bare name has an empty directory part, which is searched as the current directory.
  directories.push_back(own && !own->empty() ? *own : std::string("."));
  // Examples: "a/b/c.vdi" searches "a/b" then "a". "c.vdi" searches only ".", because "." has an
  // empty directory part. "/c.vdi" searches only "/", because a root has none.
  if (const std::optional<std::string> above = vdi_directory_part(directories.front()); above && !above->empty())
    directories.push_back(*above);
  return directories;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " and ";
    out += "'" + items[i] + "'";
  }
  return out;
}

// A name that cannot be resolved is compared as none.
std::optional<std::string> canonical_or_none(const std::string& path) {
  // An unresolvable path yields none rather than an error, so the self-comparison in
  // find_vdi_parent can still proceed.
  auto resolved = os::canonical_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

}  // namespace

std::optional<std::string> vdi_directory_part(const std::string& given) {
  if (given.empty()) return std::nullopt;
  const std::string path = strip_trailing_separators(given);
  // After stripping, "///" and "/" both arrive here as "/".
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  // Separators before the last component are stripped too, so "a//b" gives "a", and "/x" has
  // already given "/".
  return strip_trailing_separators(path.substr(0, slash));
}

std::string vdi_join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

Result<std::optional<VdiIdentity>> peek_vdi_identity(const std::string& path) {
  const std::unique_ptr<HostDevice> file = KV_TRY(open_vdi_parent_file(path));
  // Being too short, lacking the signature, or having another major version all answer none. Only
  // open and read failures are errors.
  if (file->len() < VDI_PEEK_BYTES) return std::optional<VdiIdentity>();
  std::array<std::uint8_t, VDI_PEEK_BYTES> head{};
  KV_CHECK(file->read_at(0, head));
  if (load_le32(head.data() + VDI_SIGNATURE_OFFSET) != VDI_SIGNATURE) return std::optional<VdiIdentity>();
  // These are the upper 16 bits of the little-endian version word at 68, which is the major
  // version.
  const std::uint16_t major = load_le16(&head[70]);
  if (major != 1) return std::optional<VdiIdentity>();
  VdiIdentity id{};
  std::copy_n(head.begin() + 392, 16, id.begin());
  return std::optional<VdiIdentity>(id);
}

Result<std::string> find_vdi_parent(const std::string& path, const VdiIdentity& identity) {
  const std::vector<std::string> directories = searched_directories(path);
  const std::optional<std::string> own = canonical_or_none(path);
  const std::string wanted = vdi_identity_text(identity);
  std::vector<std::string> failures;

  for (const std::string& directory : directories) {
    // The brace-wrapped name is tried first. The first of the two names that is a regular file
    // ends the search, whatever the file turns out to hold.
    for (const std::string& name : {"{" + wanted + "}.vdi", wanted + ".vdi"}) {
      const std::string candidate = vdi_join_path(directory, name);
      if (!os::is_regular_file(candidate)) continue;
      const std::optional<VdiIdentity> found = KV_TRY(peek_vdi_identity(candidate));
      if (found && *found != identity)
        return fail(invalid(format_text(
            "'{}' is named for parent {} but declares identity {}; refusing to read it as a substitute", candidate,
            wanted, vdi_identity_text(*found))));
      // A file that declares nothing is answered all the same: its own header parse refuses it.
      return candidate;
    }

    // The scan runs only when neither name exists. An unlistable directory is passed over
    // silently.
    const std::optional<std::vector<std::string>> names = os::list_directory(directory);
    if (!names) continue;
    std::size_t candidates = 0;
    std::vector<std::string> matches;
    for (const std::string& name : *names) {
      if (lowercase_extension(name) != std::optional<std::string>("vdi")) continue;
      const std::string candidate = vdi_join_path(directory, name);
      if (!os::is_regular_file(candidate)) continue;
      const std::optional<std::string> canonical = canonical_or_none(candidate);
      // The image itself is skipped by comparing canonical paths. A candidate that cannot be
      // resolved counts as the image only when the image's own path could not be resolved either.
      const bool is_the_image = canonical ? (own && *canonical == *own) : !own;
      if (is_the_image) continue;
      // The count rises only for files other than the image itself. Hitting the cap fails the
      // whole search instead of answering from the part already seen.
      if (++candidates > VDI_MAX_PARENT_CANDIDATES)
        return fail(unsupported(format_text(
            "'{}' holds more than the {} VDI files this release searches for a parent; refusing to search it partway",
            directory, VDI_MAX_PARENT_CANDIDATES)));
      Result<std::optional<VdiIdentity>> peeked = peek_vdi_identity(candidate);
      // An unreadable candidate does not stop the scan. It is remembered and shown only if no
      // parent is found anywhere.
      if (!peeked) {
        failures.push_back(format_text("'{}' ({})", candidate, display_error(peeked.error())));
        continue;
      }
      if (*peeked && **peeked == identity) matches.push_back(candidate);
    }
    // Zero matches moves on to the directory above. More than one is refused here, even if the
    // directory above would settle the choice.
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1)
      return fail(invalid(format_text("'{}' holds {} images declaring identity {}; refusing to choose between them",
                                      directory, matches.size(), wanted)));
  }

  std::string reason = format_text("the parent of '{}' is missing: no image declaring identity {} was found in {}",
                                   path, wanted, quoted_list(directories));
  if (!failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i > 0 ? ", " : "") + failures[i];
    reason += format_text(" ({} candidate(s) could not be examined: {})", failures.size(), joined);
  }
  // Once every directory is exhausted, the result is NotFound, listing the directories searched
  // and any candidates that could not be examined.
  return fail_io(ErrorCategory::NotFound, std::move(reason));
}

Result<Vdi> open_vdi_chain(std::unique_ptr<HostDevice> device, const std::string& path,
                           std::vector<VdiIdentity>& members, const VdiParentOpener& open_parent) {
  const VdiHeader header = KV_TRY(parse_vdi_header(*device));
  Vdi vdi{std::move(device), header, nullptr};
  // A dynamic or fixed image ends the chain and adds nothing to members.
  if (header.image_type != VdiImageType::Differencing) return vdi;

  // The image's own identity is pushed before the check, so an image naming itself as parent is
  // caught as a cycle.
  members.push_back(header.create_id);
  if (std::find(members.begin(), members.end(), header.parent_id) != members.end())
    return fail(invalid(format_text("the differencing chain cycles: '{}' names parent {}, which is already a member",
                                    path, vdi_identity_text(header.parent_id))));
  // members holds only differencing images, so the 16th one fails here: fifteen differencing
  // images and one base image is the most that opens.
  if (members.size() > VDI_MAX_CHAIN_FILES - 1)
    return fail(unsupported(format_text(
        "the differencing chain runs past the {} files this release claims; refusing to open it partway",
        VDI_MAX_CHAIN_FILES)));

  const std::string parent_path = KV_TRY(find_vdi_parent(path, header.parent_id));
  std::unique_ptr<HostDevice> parent_device = KV_TRY(open_parent(parent_path));
  // The same members list is passed down, so the cycle check and the length cap cover the whole
  // chain, not one link.
  Vdi parent = KV_TRY(open_vdi_chain(std::move(parent_device), parent_path, members, open_parent));
  // This catches a parent whose header declares another identity, for example a file found under
  // an identity-derived name that declared no identity when peeked.
  if (parent.header.create_id != header.parent_id)
    return fail(invalid(format_text("'{}' declares identity {}, but '{}' names parent {}; refusing to read it as a substitute",
                                    parent_path, vdi_identity_text(parent.header.create_id), path,
                                    vdi_identity_text(header.parent_id))));
  vdi.parent = std::make_unique<Vdi>(std::move(parent));
  return vdi;
}

}  // namespace kolvatine
