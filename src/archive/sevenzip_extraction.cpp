#include "archive/sevenzip_extraction.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "archive/member_crc.hpp"
#include "archive/sevenzip_folder_decode.hpp"
#include "archive/sevenzip_refusal.hpp"
#include "archive/sevenzip_spools.hpp"
#include "common/format_text.hpp"
#include "io/session_storage.hpp"

namespace kolvatine {

namespace {

constexpr std::string_view kReadFailure = "reading the coded stream failed";

std::unexpected<Error> out_of_range(std::size_t entry) {
  return sevenzip_refusal(format_text("entry {} is out of range", entry));
}

// Where a member of a copy folder lies in the archive, or none for a member of another folder.
Result<std::optional<MemberSpan>> stored_span(const SevenZipIndex& index, const SevenZipMember& member) {
  const SevenZipFolder& folder = index.folders[member.folder];
  if (sevenzip_coder(folder.coder_id) != SevenZipCoder::Copy) return std::nullopt;
  if (folder.packed_size != folder.unpack_size)
    return sevenzip_refusal("a stored folder declares disagreeing packed and unpacked sizes");
  // The member lies within the folder's output, which here is its packed stream, which lies
  // within the archive: no sum below wraps.
  return MemberSpan{nullptr, folder.packed_offset + member.offset, member.size};
}

// The span of a member that needs no decoding (empty, or in a copy folder); none when the
// member's folder must be decoded.
Result<std::optional<MemberSpan>> direct_span(const SevenZipIndex& index, const SevenZipMember& member) {
  if (member.empty()) return MemberSpan{nullptr, 0, 0};
  return stored_span(index, member);
}

// A stored member's bytes against the CRC it states, before its direct span is answered; an
// empty member, or one that states no CRC, passes unread.
Status check_direct(const SevenZipIndex& index, const SharedFile& file, StoredMemberSums& sums, std::size_t entry,
                    const MemberSpan& span) {
  const SevenZipMember& member = index.members[entry];
  if (member.empty() || !member.expected_crc()) return {};
  return sums.check_in_place(kSevenZipArchiveName, *file, entry, span.offset, span.size, *member.expected_crc());
}

// The size and CRC checks every decoded member passes before its span is answered.
Status check_decoded(std::uint64_t written, std::uint64_t size, std::uint32_t crc,
                     std::optional<std::uint32_t> expected) {
  if (written != size) return sevenzip_refusal(format_text("member decoded to {} bytes, expected {}", written, size));
  return check_member_crc(kSevenZipArchiveName, crc, expected);
}

}  // namespace

Result<MemberSpan> sevenzip_open_member(const SevenZipIndex& index, const SharedFile& file, StoredMemberSums& sums,
                                        std::size_t entry) {
  if (entry >= index.members.size()) return out_of_range(entry);
  const SevenZipMember& member = index.members[entry];
  if (const std::optional<MemberSpan> direct = KV_TRY(direct_span(index, member))) {
    KV_CHECK(check_direct(index, file, sums, entry, *direct));
    return *direct;
  }

  SharedFile spool = KV_TRY(create_session_storage());
  MemberSpool sink(spool, member.offset, member.offset + member.size);
  KV_CHECK(decode_sevenzip_folder(file, index.folders[member.folder], sink, kReadFailure));
  KV_CHECK(check_decoded(sink.written(), member.size, sink.crc(), member.expected_crc()));
  return MemberSpan{std::move(spool), 0, member.size};
}

Result<bool> sevenzip_read_stored_member(const SevenZipIndex& index, const SharedFile& file, StoredMemberSums& sums,
                                          std::size_t entry, std::span<std::uint8_t> out) {
  if (entry >= index.members.size()) return false;
  const SevenZipMember& member = index.members[entry];
  if (member.empty() || member.size != out.size() || !member.expected_crc()) return false;
  const std::optional<MemberSpan> stored = KV_TRY(stored_span(index, member));
  if (!stored) return false;
  KV_CHECK(sums.read_checked(kSevenZipArchiveName, *file, entry, stored->offset, out, *member.expected_crc()));
  return true;
}

Result<std::vector<MemberSpan>> sevenzip_gather_members(const SevenZipIndex& index, const SharedFile& file,
                                                        StoredMemberSums& sums, std::span<const std::size_t> entries) {
  std::vector<std::optional<MemberSpan>> slots(entries.size());
  // Per folder, the requested entries in request order, each with the request positions it
  // answers (an entry asked for twice is decoded once and answers both).
  struct Request {
    std::size_t entry;
    std::vector<std::size_t> positions;
  };
  std::map<std::size_t, std::vector<Request>> groups;

  for (std::size_t p = 0; p < entries.size(); ++p) {
    const std::size_t entry = entries[p];
    if (entry >= index.members.size()) return out_of_range(entry);
    const SevenZipMember& member = index.members[entry];
    if (const std::optional<MemberSpan> direct = KV_TRY(direct_span(index, member))) {
      slots[p] = *direct;
      continue;
    }
    std::vector<Request>& group = groups[member.folder];
    auto same = std::ranges::find(group, entry, &Request::entry);
    if (same != group.end()) {
      same->positions.push_back(p);
    } else {
      group.push_back(Request{entry, {p}});
    }
  }

  // The whole request has passed; stored members are checked, in request order, before any
  // folder is decoded.
  for (std::size_t p = 0; p < entries.size(); ++p)
    if (slots[p]) KV_CHECK(check_direct(index, file, sums, entries[p], *slots[p]));

  for (auto& [folder_index, group] : groups) {
    std::ranges::stable_sort(group, {}, [&](const Request& r) { return index.members[r.entry].offset; });
    SharedFile spool = KV_TRY(create_session_storage());
    std::vector<SpooledMember> records;
    records.reserve(group.size());
    std::uint64_t spool_offset = 0;
    for (const Request& request : group) {
      const SevenZipMember& member = index.members[request.entry];
      records.push_back(SpooledMember{member.expected_crc(), request.positions.front(), member.offset,
                                      member.offset + member.size, spool_offset, 0, 0});
      // The members of one folder lie apart within its output, so their sizes add up to at
      // most the folder's size.
      spool_offset += member.size;
    }
    FolderSpool sink(spool, std::move(records));
    KV_CHECK(decode_sevenzip_folder(file, index.folders[folder_index], sink, kReadFailure));
    for (std::size_t i = 0; i < group.size(); ++i) {
      const SpooledMember& r = sink.records()[i];
      const std::uint64_t size = r.end - r.start;
      KV_CHECK(check_decoded(r.written, size, r.crc, r.expected_crc));
      for (std::size_t p : group[i].positions) slots[p] = MemberSpan{spool, r.spool_offset, size};
    }
  }

  std::vector<MemberSpan> spans;
  spans.reserve(slots.size());
  for (std::optional<MemberSpan>& slot : slots) {
    if (!slot) return sevenzip_refusal("an entry produced no source");
    spans.push_back(std::move(*slot));
  }
  return spans;
}

}  // namespace kolvatine
