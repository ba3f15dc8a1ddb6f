/*
 * Recognizes a CP/M directory from raw bytes and opens one only under a declared layout. cpm_probe
 * scores a 2048-byte window at each candidate directory offset by counting plausible 32-byte
 * slots, then turns the best count into a claim. The probe adapter's open always fails and lists
 * the ids of cpm_layouts() so a layout can be chosen. A declared adapter holds one fixed layout
 * and hands the device to cpm_open_declared. Each adapter is a function-local static built on
 * first use.
 */
#include "filesystem/cpm_adapter.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/format_text.hpp"
#include "filesystem/cpm.hpp"

namespace kolvatine {

namespace {

// Where a directory may start: after zero to four reserved tracks of 2560 bytes.
constexpr std::array<std::uint64_t, 5> kDirectoryOffsets = {0, 2560, 5120, 7680, 10240};
// 64 directory slots of 32 bytes per window.
constexpr std::size_t kWindowBytes = 2048;
constexpr std::size_t kWindowEntries = kWindowBytes / 32;

// Bit 7 is masked because CP/M keeps attribute flags there. Letters count in upper case only, and
// space counts, so short names and blank types pass.
bool plausible_name_byte(std::uint8_t raw) {
  const std::uint8_t c = raw & 0x7F;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" !#$%&'-@^_`{}~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// A slot passes when its user is 0 to 15, its 8-byte name is not all blank, and all 11 name and
// type bytes are plausible.
bool cpm_plausible_entry(const std::uint8_t* entry) {
  if (entry[0] > 15) return false;
  bool blank = true;
  for (int i = 1; i <= 8; ++i)
    if ((entry[i] & 0x7F) != ' ') blank = false;
  if (blank) return false;
  for (int i = 1; i <= 11; ++i)
    if (!plausible_name_byte(entry[i])) return false;
  return true;
}

Result<std::optional<NamespaceClaim>> cpm_probe(Device& device) {
  const std::uint64_t length = device.len();
  std::vector<std::uint8_t> window(kWindowBytes);
  std::size_t best = 0;
  for (std::uint64_t offset : kDirectoryOffsets) {
    // Offsets whose window would reach past the device are skipped, so a small image may score
    // zero.
    if (length < offset + kWindowBytes) continue;
    KV_CHECK(device.read_at(offset, window));
    std::size_t count = 0;
    for (std::size_t i = 0; i < kWindowEntries; ++i)
      if (cpm_plausible_entry(window.data() + i * 32)) ++count;
    best = std::max(best, count);
  }
  if (best < 2) return std::optional<NamespaceClaim>();
  // Two plausible slots give 70, and eight or more give the maximum of 100.
  const auto confidence = static_cast<std::uint8_t>(60 + 5 * std::min<std::size_t>(best, 8));
  return std::optional<NamespaceClaim>(
      NamespaceClaim{confidence, {format_text("found {} plausible CP/M directory entries", best)}});
}

Result<std::unique_ptr<NamespaceCatalog>> CpmProbeAdapter::open(Device&) const {
  std::string layouts;
  for (const CpmLayout& layout : cpm_layouts()) {
    if (!layouts.empty()) layouts += ", ";
    layouts += layout.id;
  }
  return fail(invalid_image_error_owned(
                  ErrorCategory::Unsupported, "cpm",
                  format_text("a CP/M volume does not record how to read it \u2014 the disk parameter block lived in "
                              "the BIOS \u2014 so '{}' names a directory this release recognizes and cannot address. "
                              "Declare the layout instead: {}",
                              id(), layouts))
                  .with_rule("recognized-not-read"));
}

Result<std::unique_ptr<NamespaceCatalog>> CpmDeclaredAdapter::open(Device& device) const {
  std::unique_ptr<CpmCatalog> catalog = KV_TRY(cpm_open_declared(layout_, device));
  return std::unique_ptr<NamespaceCatalog>(std::move(catalog));
}

const CpmProbeAdapter& cpm_namespace_adapter() {
  static const CpmProbeAdapter adapter;
  return adapter;
}

const CpmDeclaredAdapter& cpm_heath_h17_adapter() {
  static const CpmDeclaredAdapter adapter(cpm_heath_h17_layout());
  return adapter;
}

const CpmDeclaredAdapter& cpm_heath_soft_adapter() {
  static const CpmDeclaredAdapter adapter(cpm_heath_soft_layout());
  return adapter;
}

}  // namespace kolvatine
