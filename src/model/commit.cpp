#include "model/commit.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "io/cache.hpp"
#include "io/cached_source.hpp"
#include "io/medium_device.hpp"
#include "model/discovery.hpp"

namespace kolvatine {

namespace {

using MetadataSnapshot = std::optional<std::vector<std::uint64_t>>;

// Applies a taken capture to its host: every dirty extent clipped to the capture's length, in
// ascending order, then a flush. Each write is a step of the fault seam.
Status apply_captured_writes(MediumDevice& host, Capture& capture, StepGate& gate) {
  const std::uint64_t len = capture.len;
  std::uint64_t index = 0;
  const auto injected = [&](const char* what, const OsError& error) {
    if (gate.stopped()) return fail(gate.stop_error());
    return fail_io(ErrorCategory::Io, fmt::format("{} '{}' failed: {}", what, host.path(), error.text()));
  };
  KV_CHECK(capture.cache.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
    if (offset >= len) return {};
    if (auto passed = gate.pass(DurableStep::ApplyExtent, index++); !passed) return injected("write to", passed.error());
    return host.write_at(offset, bytes.first(std::min(kExtentSize, len - offset)));
  }));
  if (auto passed = gate.pass(DurableStep::ArtifactSync); !passed) return injected("flush", passed.error());
  return host.flush();
}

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
  Device& device = image.as_device();
  if (medium.cache->is_clean()) return device.flush();
  if (!medium.path_text || !medium.journal_path)
    return fail_io(ErrorCategory::Unsupported,
                   "this medium's source handle has no recoverable name, and a durable commit lands its recovery "
                   "journal beside the artifact: commit through a handle whose file this host can name, or keep the "
                   "changes in the session");
  const std::string& artifact = *medium.path_text;
  const std::string& journal = *medium.journal_path;
  auto* host = dynamic_cast<MediumDevice*>(&image.host());
  if (!host)
    return fail_io(ErrorCategory::Io,
                   fmt::format("the image of '{}' does not stand on a claimed file, so there is nothing a commit could "
                               "journal against",
                               artifact));

  MetadataSnapshot snapshot = image.metadata_snapshot();
  medium.cache->wait_in_flight();

  // The image writes into a capture on its host; nothing reaches the file yet.
  (void)host->take_capture();
  host->install_capture(Capture::fresh(medium.cache_bytes, host->len()));
  const std::uint64_t image_len = device.len();
  Status written = medium.cache->for_each_dirty_extent(
      [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
        if (offset >= image_len) return {};
        return device.write_at(offset, bytes.first(std::min(kExtentSize, image_len - offset)));
      });
  std::optional<Capture> captured = host->take_capture();
  if (!written) {
    image.restore_metadata(std::move(snapshot));
    return written;
  }
  if (!captured) {
    image.restore_metadata(std::move(snapshot));
    return fail_io(ErrorCategory::Io, fmt::format("the commit's capture on '{}' went missing before it could be "
                                                  "journalled; nothing was written to the file",
                                                  artifact));
  }
  if (captured->cache.is_clean()) {
    medium.cache->mark_committed();
    return device.flush();
  }

  StepGate gate(faults);
  if (Status journalled = write_recovery_journal(journal, *host, *captured, gate); !journalled) {
    if (gate.stopped()) return journalled;
    (void)remove_recovery_journal(journal);
    image.restore_metadata(std::move(snapshot));
    return journalled;
  }

  Status applied = apply_captured_writes(*host, *captured, gate);
  if (gate.stopped()) return applied;
  if (applied) {
    Status retired = retire_recovery_journal(journal, gate);
    if (gate.stopped()) return retired;
    // The file holds the new bytes and was flushed: whether or not the journal could be
    // retired, the medium keeps the committed state rather than rolling its tables back over
    // them. A retire failure is still reported.
    medium.cache->mark_committed();
    refresh_raw_plane(medium, *host);
    return retired;
  }

  // Applying failed partway: put the old bytes back from the journal while the claim is held.
  if (Status undone = reconcile_recovery_journal(journal, *host, artifact, gate); undone) {
    image.restore_metadata(std::move(snapshot));
  } else {
    if (gate.stopped()) return undone;
    medium.poison = fmt::format(
        "a commit on '{}' failed partway and could not be undone in this session; reopen the disk to reconcile it",
        artifact);
  }
  refresh_raw_plane(medium, *host);
  return applied;
}

}  // namespace kolvatine
