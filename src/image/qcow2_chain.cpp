/*
 * Opens a qcow2 image together with its whole chain of backing parents. open_qcow2_chain seeds the
 * member list with the image's own canonical path, then open_member parses each header, joins the
 * backing name to the path the child was reached by, refuses cycles and over-long chains, runs the
 * reconcile hook, and opens the parent as raw or as qcow2, recursing for a qcow2 parent. Each
 * level's record is loaded only after its parent's whole chain has opened, so the deepest parent
 * is built first. open_qcow2_standalone skips all of this and refuses any image that names a
 * backing file.
 */
#include "image/qcow2_chain.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/byte_order.hpp"
#include "common/format_text.hpp"
#include "image/backing_file.hpp"
#include "os/files.hpp"

namespace kolvatine {

namespace {

// An absolute name is taken as it stands; a relative one is joined to the directory part of
// the path the child was reached by (no directory part: the name alone).
std::string parent_path_of(const std::string& member_path, const std::string& backing_name) {
  // Example: reached by "imgs/a.qcow2" with backing name "b.qcow2" gives "imgs/b.qcow2";
  // "/srv/b.qcow2" is returned unchanged.
  if (!backing_name.empty() && backing_name.front() == '/') return backing_name;
  const std::filesystem::path directory = std::filesystem::path(member_path).parent_path();
  // For a bare file name such as "a.qcow2" the parent path is empty, so the backing name stays
  // relative to the working directory.
  if (directory.empty()) return backing_name;
  return (directory / backing_name).string();
}

// Members are canonical paths, so two spellings of one file, through a symlink or "..", compare
// equal here.
bool already_member(const std::vector<std::string>& members, const std::string& canonical) {
  const std::filesystem::path candidate(canonical);
  for (const std::string& member : members)
    if (std::filesystem::path(member) == candidate) return true;
  return false;
}

// A backing format extension, when present, decides on its own, and only "raw" and "qcow2" are
// accepted. Without one, the parent's first four bytes are checked for the qcow2 magic, and a
// parent shorter than four bytes is taken as raw.
Result<bool> parent_is_qcow2(const Qcow2Header& child, HostDevice& parent) {
  if (child.backing_format) {
    if (*child.backing_format == "raw") return false;
    if (*child.backing_format == "qcow2") return true;
    return fail(qcow2_error(ErrorCategory::Unsupported,
                            format_text("backing file format '{}' is beyond this release's support (raw and qcow2 "
                                        "are claimed)",
                                        *child.backing_format)));
  }
  if (parent.len() < 4) return false;
  std::uint8_t magic[4];
  KV_CHECK(parent.read_at(0, magic));
  return load_be32(magic) == QCOW2_MAGIC;
}

Result<Qcow2> open_member(std::unique_ptr<HostDevice> device, const std::string& reached_by,
                          std::vector<std::string>& members, const Qcow2ParentReconcile& reconcile) {
  Qcow2Header header = KV_TRY(parse_qcow2_header(*device));
  if (!header.backing_file) return load_qcow2(std::move(device), std::move(header), std::nullopt);

  const std::string& backing_name = *header.backing_file;
  const std::string parent_path = parent_path_of(reached_by, backing_name);
  const auto resolved = os::canonical_path(parent_path);
  // A missing parent is NotFound and names both the stored and the joined path; any other
  // resolution failure is Io.
  if (!resolved && resolved.error().code() == ENOENT)
    return fail_io(ErrorCategory::NotFound, format_text("backing file '{}' of '{}' does not exist (resolved to '{}')",
                                                        backing_name, reached_by, parent_path));
  if (!resolved)
    return fail_io(ErrorCategory::Io,
                   format_text("cannot resolve backing file '{}': {}", parent_path, resolved.error().text()));
  // The image itself is members[0], so a parent that leads back to the top image is caught here
  // too.
  if (already_member(members, *resolved))
    return fail(qcow2_error(ErrorCategory::InvalidImage,
                            format_text("the backing chain cycles: '{}' is already a member", parent_path)));
  // Checked before the push: the image plus 15 parents fill the 16 slots, and a 16th parent is
  // refused rather than the chain being opened partway.
  if (members.size() >= QCOW2_CHAIN_LIMIT)
    return fail(qcow2_error(ErrorCategory::Unsupported,
                            format_text("the backing chain runs past the {} files this release claims; refusing to "
                                        "open it partway",
                                        QCOW2_CHAIN_LIMIT)));
  members.push_back(*resolved);

  // Runs on the joined, not the canonical, path and before the file is opened, so the parent is
  // read only after any interrupted commit beside it is settled.
  if (reconcile) KV_CHECK(reconcile(parent_path));
  std::unique_ptr<HostDevice> parent = KV_TRY(open_qcow2_parent_file(parent_path));
  Qcow2Backing backing;
  if (KV_TRY(parent_is_qcow2(header, *parent))) {
    // The parent's own joined path becomes reached_by, so a grandparent's relative name resolves
    // beside the parent, not beside the top image; members is shared by reference across the
    // recursion.
    Qcow2 opened = KV_TRY(open_member(std::move(parent), parent_path, members, reconcile));
    backing = std::make_unique<Qcow2>(std::move(opened));
  } else {
    backing = Qcow2RawParent{std::move(parent)};
  }
  return load_qcow2(std::move(device), std::move(header), std::move(backing));
}

}  // namespace

Result<Qcow2> open_qcow2_chain(std::unique_ptr<HostDevice> device, const std::optional<std::string>& name,
                               const Qcow2ParentReconcile& reconcile) {
  // With no name there is no directory to resolve a relative backing name in, so a backed image is
  // refused rather than opened without its parents.
  if (!name) {
    Qcow2Header header = KV_TRY(parse_qcow2_header(*device));
    if (header.backing_file)
      return fail_io(ErrorCategory::Unsupported,
                     format_text("this qcow2 declares the backing file '{}', which is resolved beside the image that "
                                 "names it \u2014 and its source handle has no recoverable name, so there is no "
                                 "'beside' to look in",
                                 *header.backing_file));
    return load_qcow2(std::move(device), std::move(header), std::nullopt);
  }
  const auto resolved = os::canonical_path(*name);
  if (!resolved)
    return fail_io(ErrorCategory::Io, format_text("cannot resolve '{}': {}", *name, resolved.error().text()));
  std::vector<std::string> members{*resolved};
  // The name as given, not its canonical form, is what parents are joined to.
  return open_member(std::move(device), *name, members, reconcile);
}

Result<Qcow2> open_qcow2_standalone(std::unique_ptr<HostDevice> device) {
  Qcow2Header header = KV_TRY(parse_qcow2_header(*device));
  if (header.backing_file)
    return fail(qcow2_error(ErrorCategory::Unsupported,
                            format_text("image names backing file '{}'; a standalone open does not compose the "
                                        "backing chain",
                                        *header.backing_file)));
  return load_qcow2(std::move(device), std::move(header), std::nullopt);
}

}  // namespace kolvatine
