#include "archive/archive_kept_member.hpp"

namespace kolvatine {

Result<MemberSpan> KeptMember::open(const ArchiveReader& reader, std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index_ == index) return span_;
  // Drop the old spool first, so two decoded members never hold storage at once.
  index_.reset();
  span_ = MemberSpan{};
  MemberSpan span = KV_TRY(reader.open_member(index));
  span_ = span;
  index_ = index;
  return span;
}

bool KeptMember::holds(std::size_t index) {
  std::lock_guard lock(mutex_);
  return index_ == index;
}

}  // namespace kolvatine
