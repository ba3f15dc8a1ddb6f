// Formatting a message. {fmt} is used header-only, and there its formatting engine is a set of
// inline functions that every translation unit calling them compiles anew: several seconds a
// file, most of a build's time. Every message therefore goes through one out-of-line call,
// and the engine is compiled once, in format_text.cpp. The format string is still checked
// against the arguments where it is written.
#pragma once

#include <string>

#include <fmt/format.h>

namespace kolvatine {

std::string vformat_text(fmt::string_view format, fmt::format_args args);

// fmt::format's answer, byte for byte.
template <typename... T>
std::string format_text(fmt::format_string<T...> format, T&&... args) {
  return vformat_text(format, fmt::make_format_args(args...));
}

}  // namespace kolvatine
