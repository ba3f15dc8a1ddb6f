// Refusals of the LZMA and LZMA2 decoders: Archive errors named "lzma", with no rule.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::string_view kLzmaArchiveName = "lzma";

inline std::unexpected<Error> lzma_refusal(std::string reason) {
  return fail(archive_error_owned(ErrorCategory::InvalidImage, kLzmaArchiveName, std::move(reason)));
}

inline std::unexpected<Error> lzma_unsupported(std::string reason) {
  return fail(archive_error_owned(ErrorCategory::Unsupported, kLzmaArchiveName, std::move(reason)));
}

}  // namespace kolvatine
