// The FAT volume verbs over a medium: each call checks the medium's kind and write authority,
// splits the path, parses the volume afresh over the medium's content as its cache presents
// it, and runs one FAT operation. The volume is read inside its partition's window alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "filesystem/fat.hpp"
#include "filesystem/namespace_catalog.hpp"
#include "filesystem/volume_label.hpp"
#include "session/medium.hpp"

namespace kolvatine {

// Where a volume lies in the medium's content.
struct VolumePlace {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct OpenedVolume {
  FatVolume volume;
  VolumeLabel label;
};

// The FAT door: the boot record parsed and the label read.
Result<OpenedVolume> volume_open(Medium& medium, VolumePlace place);

Result<std::vector<Entry>> volume_entries(Medium& medium, VolumePlace place, std::string_view path);
Result<std::optional<Entry>> volume_stat(Medium& medium, VolumePlace place, std::string_view path);
Result<std::vector<std::uint8_t>> volume_read_file(Medium& medium, VolumePlace place, std::string_view path);
// Checks the span against the file before the caller takes a buffer for it.
Status volume_check_file_span(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                              std::uint64_t length);
Status volume_read_file_at(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                           std::span<std::uint8_t> buffer);

// The writing verbs: write authority first, then the path; every byte they change stays in the
// medium's cache until a commit.
Status volume_write_file(Medium& medium, VolumePlace place, std::string_view path,
                         std::span<const std::uint8_t> contents);
Status volume_resize_file(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t size);
Status volume_write_file_at(Medium& medium, VolumePlace place, std::string_view path, std::uint64_t offset,
                            std::span<const std::uint8_t> data);
Status volume_make_directory(Medium& medium, VolumePlace place, std::string_view path);

}  // namespace kolvatine
