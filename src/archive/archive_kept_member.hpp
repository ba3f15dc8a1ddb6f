// The member an archive medium opened last, kept so that reading a member piece by piece
// decodes it once rather than once a piece.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "archive/archive_reader.hpp"

namespace kolvatine {

class KeptMember {
 public:
  // The span of entry `index`: the kept one when it is that entry's, else the reader's new one,
  // which replaces it (an earlier spool goes when its last holder drops it).
  Result<MemberSpan> open(const ArchiveReader& reader, std::size_t index);
  // Whether entry `index` is the one kept.
  bool holds(std::size_t index);

 private:
  std::mutex mutex_;
  std::optional<std::size_t> index_;
  MemberSpan span_;
};

}  // namespace kolvatine
