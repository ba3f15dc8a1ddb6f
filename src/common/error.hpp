// The one error value of the library, and the Result every fallible call answers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kolvatine {

// Stored as its index; the Python layer maps the index to the stable spelling.
enum class ErrorCategory : std::uint8_t {
  Locked = 0,
  InvalidImage = 1,
  Unsupported = 2,
  ReadOnly = 3,
  NotFound = 4,
  NotDirectory = 5,
  IsDirectory = 6,
  NoSpace = 7,
  Unavailable = 8,
  Io = 9,
};
inline constexpr int kErrorCategoryCount = 10;

std::string_view category_debug_name(ErrorCategory category);
// The stable spelling ("invalid-image", ...); only the Python layer shows it.
std::string_view category_spelling(ErrorCategory category);

enum class ErrorVariant : std::uint8_t { Archive = 0, Io = 1, InvalidImage = 2 };

struct Error {
  ErrorVariant variant = ErrorVariant::Io;
  ErrorCategory category = ErrorCategory::Io;
  // A static kebab-case spelling of an enumerated rule; never owned.
  const char* rule = nullptr;
  // The archive spelling (Archive) or the format spelling (InvalidImage); empty for Io.
  std::string name;
  std::string reason;

  static Error io(ErrorCategory category, std::string reason, const char* rule = nullptr) {
    Error e;
    e.variant = ErrorVariant::Io;
    e.category = category;
    e.rule = rule;
    e.reason = std::move(reason);
    return e;
  }

  Error&& with_rule(const char* r) && {
    rule = r;
    return std::move(*this);
  }

  bool operator==(const Error& other) const;
};

// The refusal of what this release does not do: an Io error of the unsupported category.
inline Error unsupported_error(std::string reason) { return Error::io(ErrorCategory::Unsupported, std::move(reason)); }

Error invalid_image_error(ErrorCategory category, std::string_view format, std::string_view reason);
Error invalid_image_error_owned(ErrorCategory category, std::string_view format, std::string&& reason);
// The invalid-image refusal of the invalid-image category.
Error invalid_image_error_default(std::string_view format, std::string&& reason);
Error archive_error(ErrorCategory category, std::string_view archive, std::string_view reason);
Error archive_error_owned(ErrorCategory category, std::string_view archive, std::string&& reason);

// "invalid {} archive: {}", the reason alone, or "invalid {} disk image: {}".
std::string display_error(const Error& error);
// The structural form, e.g. Io { category: NotFound, rule: None, reason: "..." }.
std::string debug_error(const Error& error);
// "track 36" or "track 71/2".
std::string display_location(std::uint64_t numerator, std::uint64_t denominator);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_io(ErrorCategory category, std::string reason, const char* rule = nullptr) {
  return std::unexpected<Error>(Error::io(category, std::move(reason), rule));
}

}  // namespace kolvatine

// Propagates the error of a Result expression, or yields its value.
#define KV_TRY(expr)                                                              \
  ({                                                                              \
    auto&& kv_try_result_ = (expr);                                               \
    if (!kv_try_result_) return ::std::unexpected(std::move(kv_try_result_).error()); \
    std::move(kv_try_result_).value();                                            \
  })
#define KV_CHECK(expr)                                                            \
  do {                                                                            \
    auto&& kv_check_result_ = (expr);                                             \
    if (!kv_check_result_) return ::std::unexpected(std::move(kv_check_result_).error()); \
  } while (0)
