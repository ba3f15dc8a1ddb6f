// The recovery journal "KLVUNDO1" that makes a commit durable: written and sealed beside the
// artifact before the file is touched, holding the old bytes of every region about to change,
// and retired once the applied file is on storage. A journal found beside an artifact belongs
// to an interrupted commit and is reconciled before the file is exposed: a sealed one puts the
// old bytes back and cuts the file to its old length, an unsealed one is discarded (the file
// was never touched).
//
// Journal file, integers u64 little-endian: magic "KLVUNDO1", old length, new length, record
// count, then the records in ascending offset order (offset, length, the old bytes), then the
// seal: FNV-1a 64 over every byte before it.
#pragma once

#include <cstdint>
#include <string>

#include "durability/medium_device.hpp"
#include "common/error.hpp"
#include "os/os_error.hpp"

namespace kolvatine {

inline constexpr char kJournalMagic[8] = {'K', 'L', 'V', 'U', 'N', 'D', 'O', '1'};
inline constexpr std::uint64_t kJournalHeaderBytes = 32;
inline constexpr std::uint64_t kJournalRecordHeadBytes = 16;
inline constexpr std::uint64_t kJournalSealBytes = 8;
// A journal with no records.
inline constexpr std::uint64_t kJournalMinBytes = kJournalHeaderBytes + kJournalSealBytes;

// The points of a commit and of a reconciliation at which the file system is touched, in the
// order they happen. Each is announced to the fault seam just before it runs.
enum class DurableStep : std::uint8_t {
  JournalCreate,         // the journal is opened, created or cut to nothing
  JournalHeader,         // the 32-byte header is written
  JournalRecord,         // one record is written (index: the record's number)
  JournalSeal,           // the seal is written
  JournalSync,           // the journal is flushed to storage
  JournalDirectorySync,  // the journal's directory is flushed, so its name survives a crash
  ApplyExtent,           // one captured extent is written to the artifact (index: its number)
  ArtifactSync,          // the applied artifact is flushed to storage
  RemoveTruncate,        // the journal is cut to nothing (retiring it, or after reconciling)
  RemoveSync,            // the emptied journal is flushed to storage
  RemoveUnlink,          // the journal's name is deleted
  RemoveDirectorySync,   // the directory is flushed after the deletion
  ReplayRecord,          // reconciliation writes one record's old bytes back (index: its number)
  ReplayCut,             // reconciliation cuts the artifact to its old length and flushes it
};

// What the seam makes of a step.
enum class StepOutcome : std::uint8_t {
  Proceed,
  // The step fails as though the platform had reported an input/output error; the operation
  // handles it as it handles any failure there.
  Fail,
  // The process dies just before the step: the operation returns at once and nothing after
  // this point runs, no cleanup included. Only what reached the file system so far remains.
  Stop,
};

// The fault seam of the durable paths. Nothing in the library installs one: tests hand one
// to the operations below to fail or stop them at a chosen step.
class DurabilityFaults {
 public:
  virtual ~DurabilityFaults() = default;
  virtual StepOutcome at(DurableStep step, std::uint64_t index) = 0;
};

// Carries one operation's seam through the steps, and whether it stopped.
class StepGate {
 public:
  explicit StepGate(DurabilityFaults* faults) : faults_(faults) {}
  // Proceeds, or answers the injected failure (also when stopping; stopped() tells them apart).
  OsStatus pass(DurableStep step, std::uint64_t index = 0);
  bool stopped() const { return stopped_; }
  // The error a stopped operation returns; nobody but a test ever sees it.
  Error stop_error() const;

 private:
  DurabilityFaults* faults_;
  bool stopped_ = false;
  DurableStep stopped_at_ = DurableStep::JournalCreate;
};

// The artifact's path with ".kolvatine-recovery" appended, in the artifact's directory.
std::string recovery_journal_path(const std::string& artifact_path);

// Writes and seals the journal of the writes about to be applied (the dirty extents of
// `writes`, leaving the file `new_len` bytes long; a taken capture's cache and length): one
// record of old bytes for every dirty extent below the host's length, read from the file as it
// still is. `host` has no capture installed. The journal, then its directory, are flushed to storage before this answers.
// Refusals: "cannot record the commit's recovery journal '{}': {}" (io); a failed read of the
// old bytes is the host's own refusal.
Status write_recovery_journal(const std::string& journal_path, MediumDevice& host, SessionCache& writes,
                              std::uint64_t new_len, StepGate& gate);

// Cuts the journal to nothing and flushes that, then deletes it and flushes its directory.
// Once the emptied journal is on storage it can never be replayed, so a failed deletion or
// directory flush after that is no failure: an empty journal is discarded when it is found.
OsStatus remove_recovery_journal(const std::string& journal_path, StepGate& gate);
OsStatus remove_recovery_journal(const std::string& journal_path);

// remove_recovery_journal, refused as "cannot retire the commit's recovery journal '{}': {}".
Status retire_recovery_journal(const std::string& journal_path, StepGate& gate);

// Reconciles the journal at `journal_path` into `device` (opened for writing, no capture): a
// missing, short or unsealed journal is discarded, a sealed one is checked whole and only then
// replayed, the file cut to the old length and flushed, and the journal removed. `artifact`
// names the file in the refusals. A sealed journal whose replay succeeded but that cannot be
// removed is refused, so that it is never replayed over later changes.
Status reconcile_recovery_journal(const std::string& journal_path, MediumDevice& device, const std::string& artifact,
                                  StepGate& gate);
Status reconcile_recovery_journal(const std::string& journal_path, MediumDevice& device, const std::string& artifact);

// Reconciles a journal beside the file at `path` before the file is opened by path: claims the
// file for writing for the reconciliation only, and releases it before answering.
Status reconcile_before_open(const std::string& path, DurabilityFaults* faults = nullptr);

}  // namespace kolvatine
