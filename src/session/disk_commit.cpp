#include "session/disk_commit.hpp"

#include <memory>
#include <utility>

#include "common/format_text.hpp"
#include "durability/commit.hpp"
#include "io/cached_source.hpp"
#include "open/discovery.hpp"

namespace kolvatine {

namespace {

// The raw byte plane cached pages of the file as it was, and its worker may have read pages
// while the capture was being applied; a fresh source over the file as it now is answers the
// committed (or restored) bytes, at the file's current length.
void refresh_raw_plane(DiskMedium& medium, const MediumDevice& host) {
  const CachedSource& old = *medium.source;
  SharedFile file = old.file();
  SharedFile spool = old.spool();
  const std::uint64_t base = old.base();
  medium.source.reset();
  medium.source = std::make_unique<CachedSource>(std::move(file), std::move(spool), base, host.file_len(),
                                                 medium.cache_bytes);
}

}  // namespace

Status commit_medium(DiskMedium& medium, DurabilityFaults* faults) {
  if (medium.poison) return fail_io(ErrorCategory::Io, *medium.poison);
  KV_CHECK(check_write_access(medium));
  DiskImage& image = *medium.image;
  if (medium.cache->is_clean()) return image.flush();
  if (!medium.path_text || !medium.journal_path)
    return fail_io(ErrorCategory::Unsupported,
                   "this medium's source handle has no recoverable name, and a durable commit lands its recovery "
                   "journal beside the artifact: commit through a handle whose file this host can name, or keep the "
                   "changes in the session");
  auto* host = dynamic_cast<MediumDevice*>(&image.host());
  if (!host)
    return fail_io(ErrorCategory::Io,
                   format_text("the image of '{}' does not stand on a claimed file, so there is nothing a commit could "
                               "journal against",
                               *medium.path_text));
  const CommitSubject subject{*medium.cache, image,           image, *host, medium.cache_bytes,
                              *medium.path_text, *medium.journal_path, image.writes_reach_host_unchanged()};
  CommitAftermath aftermath;
  Status committed = commit_durably(subject, aftermath, faults);
  if (aftermath.poison) medium.poison = std::move(aftermath.poison);
  if (aftermath.file_changed) refresh_raw_plane(medium, *host);
  return committed;
}

}  // namespace kolvatine
