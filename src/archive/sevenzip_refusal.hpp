// Refusals of the 7z reader: Archive errors named "7z", with no rule.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kolvatine {

inline constexpr std::string_view kSevenZipArchiveName = "7z";

// The file is not a well-formed 7z archive.
inline std::unexpected<Error> sevenzip_refusal(std::string reason) {
  return fail(archive_error_owned(ErrorCategory::InvalidImage, kSevenZipArchiveName, std::move(reason)));
}

// The file is well formed but uses something this reader does not claim.
inline std::unexpected<Error> sevenzip_unsupported(std::string reason) {
  return fail(archive_error_owned(ErrorCategory::Unsupported, kSevenZipArchiveName, std::move(reason)));
}

}  // namespace kolvatine
