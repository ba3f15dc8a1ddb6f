/*
 * The single out-of-line point where fmt::vformat renders every format_text message.
 */
#include "common/format_text.hpp"

namespace kolvatine {

std::string vformat_text(fmt::string_view format, fmt::format_args args) { return fmt::vformat(format, args); }

}  // namespace kolvatine
