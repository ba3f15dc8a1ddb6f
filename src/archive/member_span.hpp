// Where the bytes of a file taken out of an archive lie, and that file as a collection member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/collection_member.hpp"
#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// A member decoded to a private spool is read from the spool; a stored member from the archive
// file itself. Either way its bytes are [offset, offset + size) of that file.
struct MemberSpan {
  SharedFile spool;  // null: the bytes lie in the archive file
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The member's whole span as a new vector; an empty span reads nothing. A failed or short read
// is refused with "failed to read '{}': {}" naming the entry (io).
inline Result<std::vector<std::uint8_t>> read_collection_member(const std::string& entry_name,
                                                                const FileHandle& archive_file, const MemberSpan& span) {
  return read_member_bytes(entry_name, span.spool ? *span.spool : archive_file, span.offset, span.size);
}

// A file taken from an archive's namespace serving as a collection member. It rides the
// archive's claim through its shared handle and opens nothing.
class SpanMember final : public CollectionMember {
 public:
  SpanMember(std::string entry_name, SharedFile archive_file, MemberSpan span)
      : entry_name_(std::move(entry_name)), archive_file_(std::move(archive_file)), span_(std::move(span)) {}
  std::string name() const override { return entry_name_; }
  std::uint64_t size() const override { return span_.size; }
  Result<std::vector<std::uint8_t>> read_all() const override {
    return read_collection_member(entry_name_, *archive_file_, span_);
  }

 private:
  std::string entry_name_;
  SharedFile archive_file_;
  MemberSpan span_;
};

}  // namespace kolvatine
