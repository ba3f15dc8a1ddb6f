// The CRC-32 an archive states for a member, held against the member's bytes before any of
// them is answered. A decoded member is summed as it is decoded; a stored member, answered in
// place from the archive, is read whole once when first opened, and what it summed to is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "os/file_handle.hpp"

namespace kolvatine {

// "member fails its CRC ({}, expected {})", the computed CRC first, each as eight lowercase
// hexadecimal digits; an Archive error of category invalid-image naming the archive format.
Error member_crc_error(std::string_view archive, std::uint32_t computed, std::uint32_t expected);

// Refuses with member_crc_error when the member states a CRC and `computed` is not it; a member
// that states none passes unchecked.
Status check_member_crc(std::string_view archive, std::uint32_t computed, std::optional<std::uint32_t> expected);

// Fills `buffer` from the archive at `offset` as read_archive_bytes_into does (and with its
// refusal), and answers the CRC-32 of what it read, summed as the bytes land so that the check
// costs no second pass over memory.
Result<std::uint32_t> read_archive_bytes_summed(const FileHandle& file, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer);

// What each stored member of one archive summed to, once read. Shared by every holder of the
// archive's reader, so it guards itself.
class StoredMemberSums {
 public:
  // Refuses entry `index`, stored at [offset, offset + size) of the archive `file`, unless its
  // bytes sum to `expected`. The first call reads them (through a bounded window); later calls
  // answer from what that read found.
  Status check_in_place(std::string_view archive, const FileHandle& file, std::size_t index, std::uint64_t offset,
                        std::uint64_t size, std::uint32_t expected);
  // Reads entry `index` whole into `out` (its size), checking it on the way unless it was checked
  // before; a refusal leaves `out` to be dropped.
  Status read_checked(std::string_view archive, const FileHandle& file, std::size_t index, std::uint64_t offset,
                      std::span<std::uint8_t> out, std::uint32_t expected);

 private:
  std::optional<std::uint32_t> known(std::size_t index);
  void keep(std::size_t index, std::uint32_t sum);

  std::mutex mutex_;
  std::unordered_map<std::size_t, std::uint32_t> sums_;
};

}  // namespace kolvatine
