#include "durability/commit.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "os/writeback.hpp"

namespace kolvatine {

namespace {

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
    const std::span<const std::uint8_t> piece = bytes.first(std::min(kExtentSize, len - offset));
    KV_CHECK(host.write_at(offset, piece));
    // Sent toward storage at once, so that the flush below finds little left to do.
    if (host.backing()) os::start_writeback(*host.backing(), host.base() + offset, piece.size());
    return {};
  }));
  if (auto passed = gate.pass(DurableStep::ArtifactSync); !passed) return injected("flush", passed.error());
  return host.flush();
}

// The image writes into a capture on its host; nothing reaches the file.
Result<Capture> capture_writes(const CommitSubject& s) {
  (void)s.host.take_capture();
  s.host.install_capture(Capture::fresh(s.cache_bytes, s.host.len()));
  const std::uint64_t image_len = s.image.len();
  Status written = s.cache.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
    if (offset >= image_len) return {};
    return s.image.write_at(offset, bytes.first(std::min(kExtentSize, image_len - offset)));
  });
  std::optional<Capture> captured = s.host.take_capture();
  KV_CHECK(written);
  if (!captured)
    return fail_io(ErrorCategory::Io, fmt::format("the commit's capture on '{}' went missing before it could be "
                                                  "journalled; nothing was written to the file",
                                                  s.artifact));
  return std::move(*captured);
}

}  // namespace

Status commit_durably(const CommitSubject& s, CommitAftermath& aftermath, DurabilityFaults* faults) {
  std::unique_ptr<MetadataSnapshot> snapshot = s.metadata.metadata_snapshot();
  s.cache.wait_in_flight();

  Result<Capture> captured = capture_writes(s);
  if (!captured) {
    s.metadata.restore_metadata(std::move(snapshot));
    return fail(std::move(captured).error());
  }
  if (captured->cache.is_clean()) {
    s.cache.mark_committed();
    return s.image.flush();
  }

  StepGate gate(faults);
  if (Status journalled = write_recovery_journal(s.journal, s.host, *captured, gate); !journalled) {
    if (gate.stopped()) return journalled;
    (void)remove_recovery_journal(s.journal);
    s.metadata.restore_metadata(std::move(snapshot));
    return journalled;
  }

  Status applied = apply_captured_writes(s.host, *captured, gate);
  if (gate.stopped()) return applied;
  if (applied) {
    Status retired = retire_recovery_journal(s.journal, gate);
    if (gate.stopped()) return retired;
    // The file holds the new bytes and was flushed: whether or not the journal could be
    // retired, the medium keeps the committed state rather than rolling its tables back over
    // them. A retire failure is still reported.
    s.cache.mark_committed();
    aftermath.file_changed = true;
    return retired;
  }

  // Applying failed partway: put the old bytes back from the journal while the claim is held.
  if (Status undone = reconcile_recovery_journal(s.journal, s.host, s.artifact, gate); undone) {
    s.metadata.restore_metadata(std::move(snapshot));
  } else {
    if (gate.stopped()) return undone;
    aftermath.poison = fmt::format(
        "a commit on '{}' failed partway and could not be undone in this session; reopen the disk to reconcile it",
        s.artifact);
  }
  aftermath.file_changed = true;
  return applied;
}

}  // namespace kolvatine
