#include "durability/journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/byte_order.hpp"
#include "common/checked.hpp"
#include "common/checksums.hpp"
#include "common/format_text.hpp"
#include "io/cache.hpp"
#include "os/channel.hpp"
#include "os/files.hpp"
#include "os/sparse.hpp"
#include "os/thread.hpp"
#include "os/writeback.hpp"

namespace kolvatine {

namespace {

constexpr std::uint64_t kCopyChunk = 65536;
// Records are sent toward storage in runs of about this many bytes while later ones are still
// being read, so that the journal's flush finds little left to do.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{4} << 20;
// Record buffers out with the digest worker at once, at most.
constexpr std::size_t kDigestBuffers = 8;

// What the digest folds for one record: its bytes, then a run of zeros that follows them in the
// journal (old bytes that are all zero), folded in one step rather than a byte at a time.
struct DigestPiece {
  std::vector<std::uint8_t> bytes;
  std::uint64_t zeros = 0;
};

std::uint64_t fold_piece(std::uint64_t digest, const DigestPiece& piece) {
  return fnv1a64_update_zeros(fnv1a64_update(digest, piece.bytes), piece.zeros);
}

// The seal's digest of the records, taken on a worker while the next records are read and
// written: the hash goes a byte at a time, and would otherwise add its whole length to the
// commit. Records are hashed in the order they are handed over. Without a worker (none could
// be started) each record is hashed as it is handed over.
class RecordDigest {
 public:
  explicit RecordDigest(std::uint64_t digest) : digest_(digest) {
    auto [to_worker, records] = make_channel<DigestPiece>();
    auto [back, returned] = make_channel<std::vector<std::uint8_t>>();
    worker_ = try_start_thread([this, records = std::move(records), back = std::move(back)]() mutable {
      while (std::optional<DigestPiece> record = records.recv()) {
        digest_ = fold_piece(digest_, *record);
        back.send(std::move(record->bytes));
      }
    });
    if (worker_) {
      to_worker_ = std::move(to_worker);
      returned_ = std::move(returned);
    }
  }
  ~RecordDigest() { stop(); }
  RecordDigest(const RecordDigest&) = delete;
  RecordDigest& operator=(const RecordDigest&) = delete;

  // A buffer for the next record: one the worker is done with, or a new one while few are out.
  std::vector<std::uint8_t> take() {
    if (!worker_) return std::move(spare_);
    std::optional<std::vector<std::uint8_t>> done;
    if (returned_.try_recv(done) == TryRecv::Value) return std::move(*done);
    if (out_ < kDigestBuffers) {
      ++out_;
      return {};
    }
    done = returned_.recv();
    return done ? std::move(*done) : std::vector<std::uint8_t>();
  }
  void add(DigestPiece record) {
    if (!worker_) {
      digest_ = fold_piece(digest_, record);
      spare_ = std::move(record.bytes);
      return;
    }
    to_worker_.send(std::move(record));
  }
  // Every record handed over is hashed once this answers.
  std::uint64_t finish() {
    stop();
    return digest_;
  }

 private:
  void stop() {
    to_worker_.reset();
    if (worker_) join_quietly(*worker_);
    worker_.reset();
  }

  std::uint64_t digest_;
  std::optional<std::thread> worker_;
  Sender<DigestPiece> to_worker_;
  Receiver<std::vector<std::uint8_t>> returned_;
  std::size_t out_ = 0;
  std::vector<std::uint8_t> spare_;
};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A journal is created with the artifact's own permission bits, since it holds the artifact's
// bytes; this is the fallback when they cannot be read.
constexpr unsigned kPrivateMode = 0600;

// Why a journal could not be opened: the platform's error, or a name that is no regular file.
struct JournalOpenFailure {
  os::OpenFailure failure;
  bool missing() const {
    return !failure.not_regular && failure.error.kind() == OsError::Kind::Errno && failure.error.code() == ENOENT;
  }
  std::string text() const { return failure.not_regular ? std::string("it is not a regular file") : failure.error.text(); }
};
using JournalOpen = std::expected<SharedFile, JournalOpenFailure>;

// A journal is opened only as a regular file reached without following a symlink, so a name
// planted beside the artifact can never make a commit write, or a reconciliation read, some
// other file, and a FIFO under that name cannot stall the open.
JournalOpen open_journal(const std::string& path, bool write, unsigned mode) {
  os::OpenRequest request;
  request.write = write;
  if (write) request.create_mode = mode;
  request.refuse_symlink = true;
  request.regular_only = true;
  auto opened = os::open_file(path, request);
  if (!opened) return std::unexpected(JournalOpenFailure{opened.error()});
  return std::move(*opened);
}

unsigned permission_bits(const FileHandle& file) {
  auto bits = file.permission_bits();
  return bits ? (*bits & 0666) : kPrivateMode;
}

struct JournalHeader {
  std::uint64_t old_len = 0;
  std::uint64_t new_len = 0;
  std::uint64_t count = 0;
};

Error cannot_record(const std::string& journal_path, const std::string& why) {
  return Error::io(ErrorCategory::Io,
                   format_text("cannot record the commit's recovery journal '{}': {}", journal_path, why));
}

Error cannot_read(const std::string& journal_path, const std::string& why) {
  return Error::io(ErrorCategory::Io, format_text("cannot read the recovery journal '{}': {}", journal_path, why));
}

// A journal that is replayed writes old bytes into the artifact, one that is discarded is
// deleted, and one a commit finds under its name is cut: each is done only with a file the
// artifact's own commit could have left, never through a second name onto some other file.
Error untrusted_journal(const std::string& journal_path, const std::string& artifact, std::string_view why) {
  return Error::io(ErrorCategory::Io,
                   format_text("the recovery journal '{}' beside '{}' is {}, which no commit of this library leaves; "
                               "refusing to use it, and nothing was written",
                               journal_path, artifact, why));
}

Status check_journal_trust(const FileHandle& journal, const std::string& journal_path, const FileHandle& artifact_file,
                           const std::string& artifact) {
  auto mine = journal.ownership();
  if (!mine) return fail(cannot_read(journal_path, mine.error().text()));
  if (mine->links != 1)
    return fail(untrusted_journal(journal_path, artifact, format_text("a file with {} names", mine->links)));
  auto theirs = artifact_file.ownership();
  if (!theirs)
    return fail_io(ErrorCategory::Io, format_text("cannot read the owner of '{}': {}", artifact, theirs.error().text()));
  // A commit leaves its journal owned by whoever committed: the image's owner, or this user
  // (writing an image someone else owns). Nobody else can have left it.
  if (mine->owner != theirs->owner && mine->owner != os::effective_user_id())
    return fail(untrusted_journal(journal_path, artifact,
                                  format_text("owned by user {}, and the image by user {}", mine->owner, theirs->owner)));
  return {};
}

Error self_contradictory(const std::string& journal_path, std::string_view why) {
  return Error::io(ErrorCategory::Io,
                   format_text("the recovery journal '{}' is sealed but self-contradictory ({}); refusing to reconcile "
                               "from it",
                               journal_path, why));
}

// The device's own refusal words for an injected failure of its write, cut or flush.
Error device_failed(const char* what, const MediumDevice& device, const OsError& error) {
  return Error::io(ErrorCategory::Io, format_text("{} '{}' failed: {}", what, device.path(), error.text()));
}

// Removes a journal that reconciliation found needs no replay; its failure is ignored, since
// such a journal is discarded again whenever it is found.
Status discard_journal(const std::string& journal_path, StepGate& gate) {
  (void)remove_recovery_journal(journal_path, gate);
  if (gate.stopped()) return fail(gate.stop_error());
  return {};
}

// Walks the records after the header: checking only when `device` is null, else writing each
// record's old bytes back into it. The position must end exactly at the seal.
Status replay_journal_records(const FileHandle& journal, const JournalHeader& header, const std::string& journal_path,
                              std::uint64_t journal_len, MediumDevice* device, StepGate& gate,
                              std::vector<std::uint8_t>& chunk) {
  const std::uint64_t seal_at = journal_len - kJournalSealBytes;
  std::uint64_t pos = kJournalHeaderBytes;
  // Every record takes at least its 16-byte head before the seal, so the walk ends after at
  // most journal_len / 16 rounds whatever count the header claims.
  for (std::uint64_t i = 0; i < header.count; ++i) {
    if (seal_at - pos < kJournalRecordHeadBytes) return fail(self_contradictory(journal_path, "a record overruns the seal"));
    std::array<std::uint8_t, kJournalRecordHeadBytes> head;
    if (auto got = read_exact_at(journal, pos, head); !got) return fail(cannot_read(journal_path, got.error().text()));
    const std::uint64_t offset = load_le64(head.data());
    const std::uint64_t length = load_le64(head.data() + 8);
    const std::uint64_t data_at = pos + kJournalRecordHeadBytes;
    if (length > seal_at - data_at) return fail(self_contradictory(journal_path, "a record overruns the seal"));
    const auto end = checked_add(offset, length);
    if (!end || *end > header.old_len) return fail(self_contradictory(journal_path, "a record lies past the old image"));
    if (device) {
      if (auto passed = gate.pass(DurableStep::ReplayRecord, i); !passed) {
        if (gate.stopped()) return fail(gate.stop_error());
        return fail(device_failed("write to", *device, passed.error()));
      }
      for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min(kCopyChunk, length - done));
        std::span<std::uint8_t> piece(chunk.data(), n);
        if (auto got = read_exact_at(journal, data_at + done, piece); !got)
          return fail(cannot_read(journal_path, got.error().text()));
        KV_CHECK(device->write_at(offset + done, piece));
        done += n;
      }
    }
    pos = data_at + length;
  }
  if (pos != seal_at) return fail(self_contradictory(journal_path, "trailing bytes after the records"));
  return {};
}

}  // namespace

OsStatus StepGate::pass(DurableStep step, std::uint64_t index) {
  if (stopped_) return os_fail(EIO);
  if (!faults_) return {};
  switch (faults_->at(step, index)) {
    case StepOutcome::Proceed: return {};
    case StepOutcome::Fail: return os_fail(EIO);
    case StepOutcome::Stop:
      stopped_ = true;
      stopped_at_ = step;
      return os_fail(EIO);
  }
  return {};
}

Error StepGate::stop_error() const {
  return Error::io(ErrorCategory::Io,
                   format_text("the process stopped before durable step {}", static_cast<int>(stopped_at_)));
}

std::string recovery_journal_path(const std::string& artifact_path) { return artifact_path + ".kolvatine-recovery"; }

Status write_recovery_journal(const std::string& journal_path, MediumDevice& host, SessionCache& writes,
                              std::uint64_t new_len, StepGate& gate) {
  const auto refuse = [&](const OsError& error) { return fail(cannot_record(journal_path, error.text())); };
  const std::uint64_t old_len = host.len();

  std::uint64_t count = 0;
  KV_CHECK(writes.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t>) -> Status {
    if (offset < old_len) ++count;
    return {};
  }));

  if (auto passed = gate.pass(DurableStep::JournalCreate); !passed) return refuse(passed.error());
  auto opened = open_journal(journal_path, true, permission_bits(*host.backing()));
  if (!opened) return fail(cannot_record(journal_path, opened.error().text()));
  const SharedFile journal = std::move(*opened);
  KV_CHECK(check_journal_trust(*journal, journal_path, *host.claim(), host.path()));
  // An earlier journal under this name is stale by now (reconciliation ran before the open),
  // and is only cut once it is known to be a regular file of its own.
  if (auto cut = journal->set_len(0); !cut) return refuse(cut.error());

  std::array<std::uint8_t, kJournalHeaderBytes> header;
  std::memcpy(header.data(), kJournalMagic, 8);
  store_le64(header.data() + 8, old_len);
  store_le64(header.data() + 16, new_len);
  store_le64(header.data() + 24, count);
  RecordDigest digest(fnv1a64(header));
  if (auto passed = gate.pass(DurableStep::JournalHeader); !passed) return refuse(passed.error());
  if (auto written = write_all_at(*journal, 0, header); !written) return refuse(written.error());

  // Holes are told apart only in a file whose written bytes are all on storage: a file system
  // may not yet know where bytes that are still only in memory will land, and a range wrongly
  // called a hole would be journalled as zeros. A file that cannot be flushed is read whole.
  const bool holes_known = host.backing()->sync().has_value();
  std::uint64_t pos = kJournalHeaderBytes;
  std::uint64_t sent = 0;
  std::uint64_t index = 0;
  KV_CHECK(writes.for_each_dirty_extent([&](std::uint64_t offset, std::span<const std::uint8_t>) -> Status {
    if (offset >= old_len) return {};
    const std::uint64_t length = std::min(kExtentSize, old_len - offset);
    std::vector<std::uint8_t> record = digest.take();
    record.resize(kJournalRecordHeadBytes + length);
    store_le64(record.data(), offset);
    store_le64(record.data() + 8, length);
    // A hole of a sparse image is not read: it can only read as zeros. The journal still
    // writes them out: a journal full of holes of its own would be cut into so many pieces
    // that retiring it costs far more than writing the zeros. Reserving the journal whole
    // (fallocate) and leaving the zeros unwritten does no better: every record head splits the
    // reservation, and a file system that frees each extent on its own (online discard) then
    // takes longer to retire it than writing the zeros took (bench/journal_layout_bench.py).
    const std::span<std::uint8_t> old_bytes = std::span(record).subspan(kJournalRecordHeadBytes);
    bool zeros = holes_known && os::range_is_hole(*host.backing(), host.base() + offset, length);
    if (zeros) {
      std::memset(old_bytes.data(), 0, old_bytes.size());
    } else {
      KV_CHECK(host.read_at(offset, old_bytes));
      zeros = all_zero(old_bytes);
    }
    if (auto passed = gate.pass(DurableStep::JournalRecord, index); !passed) return refuse(passed.error());
    if (auto written = write_all_at(*journal, pos, record); !written) return refuse(written.error());
    pos += record.size();
    // Zeros are folded into the digest in one step rather than a byte at a time.
    if (zeros) record.resize(kJournalRecordHeadBytes);
    digest.add(DigestPiece{std::move(record), zeros ? length : 0});
    ++index;
    if (pos - sent >= kWritebackBytes) {
      os::start_writeback(*journal, sent, pos - sent);
      sent = pos;
    }
    return {};
  }));

  std::array<std::uint8_t, kJournalSealBytes> seal;
  store_le64(seal.data(), digest.finish());
  if (auto passed = gate.pass(DurableStep::JournalSeal); !passed) return refuse(passed.error());
  if (auto written = write_all_at(*journal, pos, seal); !written) return refuse(written.error());
  if (auto passed = gate.pass(DurableStep::JournalSync); !passed) return refuse(passed.error());
  if (auto synced = journal->sync(); !synced) return refuse(synced.error());
  // The journal's name must be on storage too before the artifact changes: a crash that kept
  // the applied bytes but lost the new directory entry would leave nothing to reconcile from.
  if (auto passed = gate.pass(DurableStep::JournalDirectorySync); !passed) return refuse(passed.error());
  if (auto synced = os::sync_parent_directory(journal_path); !synced) return refuse(synced.error());
  return {};
}

OsStatus remove_recovery_journal(const std::string& journal_path, StepGate& gate) {
  {
    KV_CHECK(gate.pass(DurableStep::RemoveTruncate));
    auto opened = open_journal(journal_path, true, kPrivateMode);
    if (!opened) return std::unexpected(opened.error().failure.error);
    // A name that is not the journal's alone reaches some other file too: it is left as found.
    auto ownership = (*opened)->ownership();
    if (!ownership) return std::unexpected(ownership.error());
    if (ownership->links != 1) return os_fail(EMLINK);
    KV_CHECK((*opened)->set_len(0));
    KV_CHECK(gate.pass(DurableStep::RemoveSync));
    KV_CHECK((*opened)->sync());
  }
  // From here the journal is empty on storage and can never be replayed; deleting its name
  // and flushing the directory only tidy up, and their failures are not reported.
  if (auto passed = gate.pass(DurableStep::RemoveUnlink); !passed) {
    if (gate.stopped()) return passed;
    return {};
  }
  (void)os::remove_file(journal_path);
  if (auto passed = gate.pass(DurableStep::RemoveDirectorySync); !passed) {
    if (gate.stopped()) return passed;
    return {};
  }
  (void)os::sync_parent_directory(journal_path);
  return {};
}

OsStatus remove_recovery_journal(const std::string& journal_path) {
  StepGate gate(nullptr);
  return remove_recovery_journal(journal_path, gate);
}

Status retire_recovery_journal(const std::string& journal_path, StepGate& gate) {
  if (auto removed = remove_recovery_journal(journal_path, gate); !removed) {
    if (gate.stopped()) return fail(gate.stop_error());
    return fail_io(ErrorCategory::Io, format_text("cannot retire the commit's recovery journal '{}': {}", journal_path,
                                                  removed.error().text()));
  }
  return {};
}

Status reconcile_recovery_journal(const std::string& journal_path, MediumDevice& device, const std::string& artifact,
                                  StepGate& gate) {
  auto opened = open_journal(journal_path, false, 0);
  if (!opened) {
    if (opened.error().missing()) return {};
    // A symlink or a special file under the journal's name is refused here, untouched.
    return fail(cannot_read(journal_path, opened.error().text()));
  }
  SharedFile journal = std::move(*opened);
  KV_CHECK(check_journal_trust(*journal, journal_path, *device.claim(), artifact));
  auto size = journal->size();
  if (!size) return fail(cannot_read(journal_path, size.error().text()));
  const std::uint64_t journal_len = *size;
  if (journal_len < kJournalMinBytes) {
    journal.reset();
    return discard_journal(journal_path, gate);
  }

  // The seal covers everything before it; the header is the first 32 of those bytes.
  const std::uint64_t seal_at = journal_len - kJournalSealBytes;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::array<std::uint8_t, kJournalHeaderBytes> head{};
  std::uint64_t digest = kFnv1a64Offset;
  for (std::uint64_t pos = 0; pos < seal_at;) {
    const std::size_t n = static_cast<std::size_t>(std::min(kCopyChunk, seal_at - pos));
    std::span<std::uint8_t> piece(chunk.data(), n);
    if (auto got = read_exact_at(*journal, pos, piece); !got) return fail(cannot_read(journal_path, got.error().text()));
    if (pos < kJournalHeaderBytes) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, kJournalHeaderBytes - pos));
      std::memcpy(head.data() + pos, piece.data(), take);
    }
    digest = fnv1a64_update(digest, piece);
    pos += n;
  }
  std::array<std::uint8_t, kJournalSealBytes> seal;
  if (auto got = read_exact_at(*journal, seal_at, seal); !got) return fail(cannot_read(journal_path, got.error().text()));

  // A journal that fails its seal or magic was never completely written, so the file was
  // never touched: it is dropped and the open goes on.
  if (digest != load_le64(seal.data()) || std::memcmp(head.data(), kJournalMagic, 8) != 0) {
    journal.reset();
    return discard_journal(journal_path, gate);
  }

  const JournalHeader header{load_le64(head.data() + 8), load_le64(head.data() + 16), load_le64(head.data() + 24)};
  if (header.new_len < header.old_len) return fail(self_contradictory(journal_path, "the image shrank"));
  const std::uint64_t file_len = device.len();
  if (file_len < header.old_len || file_len > header.new_len)
    return fail_io(ErrorCategory::Io,
                   format_text("the recovery journal '{}' does not match '{}': the journal covers an image of {} to {} "
                               "bytes, but the file holds {}; refusing to reconcile from it",
                               journal_path, artifact, header.old_len, header.new_len, file_len));

  // Every record is checked before any is written, so a malformed journal touches nothing.
  KV_CHECK(replay_journal_records(*journal, header, journal_path, journal_len, nullptr, gate, chunk));
  KV_CHECK(replay_journal_records(*journal, header, journal_path, journal_len, &device, gate, chunk));
  journal.reset();

  if (auto passed = gate.pass(DurableStep::ReplayCut); !passed) {
    if (gate.stopped()) return fail(gate.stop_error());
    return fail(device_failed("truncate", device, passed.error()));
  }
  KV_CHECK(device.set_len(header.old_len));

  // A replayed journal left in place would put these old bytes back again at some later open,
  // over whatever the file holds by then; the reconciliation is refused instead.
  if (auto removed = remove_recovery_journal(journal_path, gate); !removed) {
    if (gate.stopped()) return fail(gate.stop_error());
    return fail_io(ErrorCategory::Io,
                   format_text("the recovery journal '{}' put '{}' back to its state before an interrupted commit, "
                               "but cannot be removed: {}; refusing to go on while it could be replayed over later "
                               "changes",
                               journal_path, artifact, removed.error().text()));
  }
  return {};
}

Status reconcile_recovery_journal(const std::string& journal_path, MediumDevice& device, const std::string& artifact) {
  StepGate gate(nullptr);
  return reconcile_recovery_journal(journal_path, device, artifact, gate);
}

Status reconcile_before_open(const std::string& path, DurabilityFaults* faults) {
  const std::string journal_path = recovery_journal_path(path);
  // No journal (or none this process can see): nothing to reconcile.
  if (auto exists = os::path_exists(journal_path); !exists || !*exists) return {};
  auto device = open_medium_device(path, true);
  if (!device) {
    if (auto exists = os::path_exists(journal_path); exists && !*exists) return {};
    const ErrorCategory category =
        device.error().category == ErrorCategory::Locked ? ErrorCategory::Locked : ErrorCategory::Io;
    return fail_io(category, format_text("'{}' carries an interrupted commit that must be reconciled before the disk "
                                         "is exposed, and reconciling needs write access: {}",
                                         path, display_error(device.error())));
  }
  StepGate gate(faults);
  return reconcile_recovery_journal(journal_path, *device, path, gate);
}

}  // namespace kolvatine
