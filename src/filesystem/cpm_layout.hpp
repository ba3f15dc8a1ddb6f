// The CP/M disk parameters a volume does not record, and the layouts this release declares.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kolvatine {

struct Dpb {
  std::uint32_t records_per_track = 0;
  std::uint32_t block_bytes = 0;  // the allocation block
  std::uint32_t blocks = 0;
  std::uint32_t directory_entries = 0;
  std::uint32_t reserved_tracks = 0;
  std::uint32_t track_bytes = 0;
  // Entry j is the physical position within a track of logical sector j.
  std::vector<std::uint32_t> skew;
};

struct CpmLayout {
  std::string_view id;
  std::string_view name;
  Dpb dpb;
  std::string_view declaration;
};

// In catalog order: "cpm-heath-h17", then "cpm-heath-soft".
std::span<const CpmLayout> cpm_layouts();
const CpmLayout& cpm_heath_h17_layout();
const CpmLayout& cpm_heath_soft_layout();
// None for an id that names no declared layout.
const CpmLayout* cpm_layout_by_id(std::string_view id);

}  // namespace kolvatine
