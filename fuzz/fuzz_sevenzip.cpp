// libFuzzer target over the 7z reader: the signature header, the plain or coded header with its
// streams info and files info, and the extraction of every member one at a time and all
// together. Beyond memory safety it checks what a caller relies on: every span answered lies
// within its file and holds exactly the entry's size, and a member opened alone reads the same
// bytes as when gathered.
//
// Build with -DKOLVATINE_FUZZ=ON (see CMakeLists.txt) and run ./build/fuzz/fuzz_sevenzip
// fuzz/corpus/fuzz_sevenzip -max_total_time=600; the seeds are small archives made by 7zz.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "archive/sevenzip_archive.hpp"
#include "io/session_storage.hpp"
#include "os/file_handle.hpp"

using namespace kolvatine;

namespace {

// Members past this are not taken out: a tiny stream may declare gigabytes.
constexpr std::uint64_t kMemberBound = 1 << 20;
constexpr std::size_t kEntryBound = 64;

std::vector<std::uint8_t> span_bytes(const SharedFile& archive, const MemberSpan& span) {
  const FileHandle& file = span.spool ? *span.spool : *archive;
  const std::uint64_t file_size = file.size().value();
  if (span.offset > file_size || span.size > file_size - span.offset) std::abort();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(span.size));
  if (!read_exact_at(file, span.offset, bytes)) std::abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One private file holds each input in turn, as an archive file would.
  static const SharedFile file = create_session_storage().value();
  if (!file->set_len(0) || !write_all_at(*file, 0, std::span(data, size))) std::abort();

  const Result<SharedArchiveReader> opened = open_7z(file, size);
  if (!opened) return 0;
  const ArchiveReader& reader = **opened;
  if (reader.size() != size) std::abort();

  std::vector<std::size_t> wanted;
  std::vector<std::vector<std::uint8_t>> alone;
  const auto entries = reader.entries();
  for (std::size_t i = 0; i < entries.size() && wanted.size() < kEntryBound; ++i) {
    if (entries[i].is_directory || entries[i].size > kMemberBound) continue;
    const Result<MemberSpan> span = reader.open_member(i);
    if (!span) continue;
    if (span->size != entries[i].size) std::abort();
    wanted.push_back(i);
    alone.push_back(span_bytes(file, *span));
  }
  const Result<std::vector<MemberSpan>> gathered = reader.gather_members(wanted);
  if (gathered) {
    if (gathered->size() != wanted.size()) std::abort();
    for (std::size_t k = 0; k < wanted.size(); ++k)
      if (span_bytes(file, (*gathered)[k]) != alone[k]) std::abort();
  }
  (void)reader.open_member(entries.size());
  return 0;
}
