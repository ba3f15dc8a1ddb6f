// The quoted form of a text in the text forms of objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolvatine {

// In double quotes; '"' and '\' escaped with a backslash; NUL, tab, LF, CR as \0 \t \n \r;
// anything else that does not print, or is a combining mark, as \u{hex}. Invalid UTF-8
// bytes show as U+FFFD.
std::string quote_text(std::string_view text);
// None, or Some("...").
std::string quote_optional(const std::optional<std::string>& text);

}  // namespace kolvatine
