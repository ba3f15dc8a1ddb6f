#include "durability/commit.hpp"

#include <algorithm>
#include <utility>

#include "common/format_text.hpp"
#include "os/writeback.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kWritebackRunBytes = std::uint64_t{4} << 20;

// Applies the writes to the host: every dirty extent clipped to `len`, in ascending order, then
// a flush. Each write is a step of the fault seam.
Status apply_writes(MediumDevice& host, SessionCache& writes, std::uint64_t len, StepGate& gate) {
  std::uint64_t index = 0;
  const auto injected = [&](const char* what, const OsError& error) {
    if (gate.stopped()) return fail(gate.stop_error());
    return fail_io(ErrorCategory::Io, format_text("{} '{}' failed: {}", what, host.path(), error.text()));
  };
  // Written bytes are sent toward storage in runs while later ones are still being written, so
  // that the flush below finds little left to do.
  std::uint64_t run_from = 0;
  std::uint64_t run_to = 0;
  const auto send_run = [&] {
    if (host.backing() && run_to > run_from)
      os::start_writeback(*host.backing(), host.base() + run_from, run_to - run_from);
    run_from = run_to = 0;
  };
  KV_CHECK(writes.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
    if (offset >= len) return {};
    if (auto passed = gate.pass(DurableStep::ApplyExtent, index++); !passed) return injected("write to", passed.error());
    const std::span<const std::uint8_t> piece = bytes.first(std::min(kExtentSize, len - offset));
    KV_CHECK(host.write_at(offset, piece));
    if (run_to != offset) {
      send_run();
      run_from = offset;
    }
    run_to = offset + piece.size();
    if (run_to - run_from >= kWritebackRunBytes) send_run();
    return {};
  }));
  send_run();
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
    return fail_io(ErrorCategory::Io, format_text("the commit's capture on '{}' went missing before it could be "
                                                  "journalled; nothing was written to the file",
                                                  s.artifact));
  return std::move(*captured);
}

}  // namespace

Status commit_durably(const CommitSubject& s, CommitAftermath& aftermath, DurabilityFaults* faults) {
  std::unique_ptr<MetadataSnapshot> snapshot = s.metadata.metadata_snapshot();
  s.cache.wait_in_flight();

  // What the file receives: the extents the image wrote into a capture, or, for an image whose
  // writes reach the file unchanged, the medium's own dirty extents clipped to the image,
  // which are exactly what a capture would have gathered, without a second copy of them.
  std::optional<Capture> captured;
  SessionCache* writes = &s.cache;
  std::uint64_t new_len = s.image.len();
  if (s.image_writes_reach_host_unchanged) {
    if (!s.cache.has_dirty_below(new_len)) {
      s.cache.mark_committed();
      return s.image.flush();
    }
  } else {
    Result<Capture> taken = capture_writes(s);
    if (!taken) {
      s.metadata.restore_metadata(std::move(snapshot));
      return fail(std::move(taken).error());
    }
    if (taken->cache.is_clean()) {
      s.cache.mark_committed();
      return s.image.flush();
    }
    captured.emplace(std::move(*taken));
    writes = &captured->cache;
    new_len = captured->len;
  }

  StepGate gate(faults);
  if (Status journalled = write_recovery_journal(s.journal, s.host, *writes, new_len, gate); !journalled) {
    if (gate.stopped()) return journalled;
    (void)remove_recovery_journal(s.journal);
    s.metadata.restore_metadata(std::move(snapshot));
    return journalled;
  }

  Status applied = apply_writes(s.host, *writes, new_len, gate);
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
    aftermath.poison = format_text(
        "a commit on '{}' failed partway and could not be undone in this session; reopen the disk to reconcile it",
        s.artifact);
  }
  aftermath.file_changed = true;
  return applied;
}

}  // namespace kolvatine
