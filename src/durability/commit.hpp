// The durable commit: the one point at which a medium's buffered writes reach its artifact.
// The image turns the cache's dirty extents into file writes inside a capture on its host
// file (capture); the old bytes of every region about to change are journalled and sealed
// beside the artifact (journal); only then is the capture applied (apply), and the journal
// retired once the file is on storage (retire). An apply that fails partway is put back from
// the journal at once (undo). An interruption at any moment leaves a file the next open
// reconciles to wholly the old image or wholly the committed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "durability/journal.hpp"
#include "durability/medium_device.hpp"
#include "durability/metadata_snapshot.hpp"
#include "io/cache.hpp"
#include "io/device.hpp"

namespace kolvatine {

// What one commit writes, through what, and where its journal lies.
struct CommitSubject {
  // The medium's write-back cache; it holds dirty extents (a clean cache is the caller's to
  // answer without a commit).
  SessionCache& cache;
  // The presented disk the extents are written through, and the metadata it keeps in memory.
  Device& image;
  ImageMetadata& metadata;
  // The claimed artifact the image stands on; no capture installed.
  MediumDevice& host;
  // The bound of the capture's own cache.
  std::uint64_t cache_bytes = 0;
  const std::string& artifact;
  const std::string& journal;
  // The image's writes reach `host` unchanged at the same offsets (a raw image): no capture is
  // needed to learn what the file receives.
  bool image_writes_reach_host_unchanged = false;
};

// What the caller must do after a commit, whatever it answered.
struct CommitAftermath {
  // The artifact's bytes changed (applied, or put back): anything caching them reads afresh.
  bool file_changed = false;
  // A failed apply could not be undone in this session: the refusal every later verb meets.
  std::optional<std::string> poison;
};

// Commits the cache's dirty extents durably and marks them committed. A failed apply is undone
// from the journal at once and the image's metadata restored; when even that fails the
// journal stays for the next open and the aftermath carries the poison. `faults` is the test
// seam of durability/journal.hpp; the library never passes one.
Status commit_durably(const CommitSubject& subject, CommitAftermath& aftermath, DurabilityFaults* faults = nullptr);

}  // namespace kolvatine
