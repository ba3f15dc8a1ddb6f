#include "archive/member_crc.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "archive/archive_reader.hpp"
#include "common/crc32.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// The most a check of a stored member holds in memory at once, whatever the member's size.
constexpr std::size_t kCheckWindow = std::size_t{16} << 20;

struct StretchSum {
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint32_t crc = 0;
};

}  // namespace

Error member_crc_error(std::string_view archive, std::uint32_t computed, std::uint32_t expected) {
  return archive_error_owned(ErrorCategory::InvalidImage, archive,
                             format_text("member fails its CRC ({:08x}, expected {:08x})", computed, expected));
}

Status check_member_crc(std::string_view archive, std::uint32_t computed, std::optional<std::uint32_t> expected) {
  if (expected && computed != *expected) return fail(member_crc_error(archive, computed, *expected));
  return {};
}

Result<std::uint32_t> read_archive_bytes_summed(const FileHandle& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) {
  // A large read lands in stretches on several threads at once; each is summed where it lands
  // and the sums are joined in buffer order afterwards.
  std::mutex mutex;
  std::vector<StretchSum> sums;
  sums.reserve(buffer.size() / kLandedStretchBytes + 8);
  const LandedStretch landed = [&](std::size_t at, std::span<const std::uint8_t> bytes) {
    const StretchSum sum{at, bytes.size(), crc32(bytes)};
    std::lock_guard lock(mutex);
    sums.push_back(sum);
  };
  if (auto read = read_exact_at(file, offset, buffer, landed); !read) return archive_read_failure(read.error());
  std::ranges::sort(sums, {}, &StretchSum::at);
  std::uint32_t crc = 0;
  for (const StretchSum& sum : sums) crc = crc32_combine(crc, sum.crc, sum.length);
  return crc;
}

std::optional<std::uint32_t> StoredMemberSums::known(std::size_t index) {
  std::lock_guard lock(mutex_);
  const auto found = sums_.find(index);
  if (found == sums_.end()) return std::nullopt;
  return found->second;
}

void StoredMemberSums::keep(std::size_t index, std::uint32_t sum) {
  std::lock_guard lock(mutex_);
  sums_.insert_or_assign(index, sum);
}

Status StoredMemberSums::check_in_place(std::string_view archive, const FileHandle& file, std::size_t index,
                                        std::uint64_t offset, std::uint64_t size, std::uint32_t expected) {
  if (const std::optional<std::uint32_t> sum = known(index)) return check_member_crc(archive, *sum, expected);
  // The caller has checked that the member lies within the archive, so no offset here wraps.
  // Every byte of the window is read into before it is summed: it needs no clearing first.
  const auto window_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kCheckWindow));
  const std::unique_ptr<std::uint8_t[]> window = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < size;) {
    const std::span<std::uint8_t> piece(window.get(),
                                        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, window_size)));
    crc = crc32_combine(crc, KV_TRY(read_archive_bytes_summed(file, offset + done, piece)), piece.size());
    done += piece.size();
  }
  keep(index, crc);
  return check_member_crc(archive, crc, expected);
}

Status StoredMemberSums::read_checked(std::string_view archive, const FileHandle& file, std::size_t index,
                                      std::uint64_t offset, std::span<std::uint8_t> out, std::uint32_t expected) {
  if (const std::optional<std::uint32_t> sum = known(index)) {
    // Checked before: a member that failed is refused without a read, one that passed is read
    // plainly.
    KV_CHECK(check_member_crc(archive, *sum, expected));
    return read_archive_bytes_into(file, offset, out);
  }
  const std::uint32_t crc = KV_TRY(read_archive_bytes_summed(file, offset, out));
  keep(index, crc);
  return check_member_crc(archive, crc, expected);
}

}  // namespace kolvatine
