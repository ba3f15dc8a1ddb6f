/*
 * Parses and displays slot identities such as "hdd0". The text splits at its first digit: the part
 * before it must equal some catalog device's bay prefix, and the rest must be a decimal number
 * that fits in 32 bits. Every refusal is an Unsupported error that quotes the input, and an
 * unknown prefix also lists every claimed prefix.
 */
#include "catalog/attachment.hpp"

#include <algorithm>
#include <vector>

#include <utility>  // checked.hpp uses std::in_range without including it

#include "common/checked.hpp"
#include "catalog/device_types.hpp"
#include "common/format_text.hpp"

namespace kolvatine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The distinct slot prefixes of every attachable device, in byte order.
std::string claimed_slot_prefixes() {
  std::vector<std::string_view> prefixes;
  for (const AttachableDevice& device : device_slot_rows()) prefixes.push_back(device_bay_prefix(device));
  // Several device types share a prefix (three take "hdd"), so sorting and then std::unique leaves
  // each prefix exactly once.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  std::string out;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i != 0) out += ", ";
    out += prefixes[i];
  }
  return out;
}

// Decimal digits only, within 32 bits; anything else is no slot number.
std::optional<std::uint32_t> parse_slot(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    // Each digit multiplies by ten and adds, with checked arithmetic. For example, "4294967296"
    // passes the multiply at 429496729 x 10 and fails on the last add.
    const auto scaled = checked_mul<std::uint32_t>(value, 10);
    if (!scaled) return std::nullopt;
    const auto next = checked_add<std::uint32_t>(*scaled, static_cast<std::uint32_t>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

}  // namespace

std::string display_attachment(const Attachment& attachment) {
  return format_text("{}{}", attachment.prefix, attachment.index);
}

std::string display_device_at(const Attachment& attachment) {
  return format_text("the device at {}", display_attachment(attachment));
}

Result<Attachment> parse_attachment(std::string_view text) {
  // The split falls at the first digit, so "hdd007" gives prefix "hdd" and slot "007", which reads
  // as 7. In "hdd0a" the slot "0a" is refused later.
  const auto digit = std::find_if(text.begin(), text.end(), is_digit);
  if (digit == text.end()) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("'{}' is not an attachment identity; one reads like 'hdd0'", text));
  }
  const std::size_t split = static_cast<std::size_t>(digit - text.begin());
  const std::string_view prefix = text.substr(0, split);
  const std::string_view slot = text.substr(split);

  std::string_view claimed;
  bool found = false;
  for (const AttachableDevice& device : device_slot_rows()) {
    if (device_bay_prefix(device) == prefix) {
      // The prefix is taken from the catalog rather than from the input, so the Attachment views
      // static catalog text and not the caller's buffer. The first device with that prefix wins.
      claimed = device_bay_prefix(device);
      found = true;
      break;
    }
  }
  if (!found) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("no device this release claims takes the slot prefix '{}'; the claimed slots are {}",
                               prefix, claimed_slot_prefixes()));
  }

  const auto index = parse_slot(slot);
  if (!index) {
    return fail_io(ErrorCategory::Unsupported,
                   format_text("'{}' is not an attachment identity; '{}' is not a slot", text, slot));
  }
  // A leading-zero slot keeps only its value, so "hdd007" and "hdd7" produce equal attachments.
  return Attachment{claimed, *index};
}

}  // namespace kolvatine
