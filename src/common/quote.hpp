// The quoted form of a text in the text forms of objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kolvatine {

// In double quotes; '"' and '\' escaped with a backslash; NUL, tab, LF, CR as \0 \t \n \r;
// anything else that does not print, or is a combining mark, as \u{hex}. Invalid UTF-8
// bytes show as U+FFFD.
std::string quote_text(std::string_view text);
// None, or Some("...").
std::string quote_optional(const std::optional<std::string>& text);
// Each byte as two lowercase hex digits, the separator between them.
std::string hex_text(std::span<const std::uint8_t> bytes, std::string_view separator = {});

}  // namespace kolvatine
