/*
 * Maps each ErrorCategory to a debug name and a stable spelling, builds Archive and InvalidImage
 * errors through one shared builder, and renders any Error two ways: display_error gives a
 * sentence for people, debug_error a structural form with every string escaped. Both tables are
 * read at the category's numeric value, so their order must follow the enum's. The rule is never
 * set by these builders; only Error::io or with_rule sets it.
 */
#include "common/error.hpp"

#include <array>

#include "common/format_text.hpp"

namespace kolvatine {

namespace {

// Index i must name the category whose value is i; reordering either side mislabels every error.
constexpr std::array<std::string_view, kErrorCategoryCount> kDebugNames = {
    "Locked", "InvalidImage", "Unsupported", "ReadOnly", "NotFound",
    "NotDirectory", "IsDirectory", "NoSpace", "Unavailable", "Io"};

constexpr std::array<std::string_view, kErrorCategoryCount> kSpellings = {
    "locked", "invalid-image", "unsupported", "read-only", "not-found",
    "not-directory", "is-directory", "no-space", "unavailable", "io"};

// Rust-like debug quoting: the structural form is read by people chasing a fault.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += format_text("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Error make(ErrorVariant variant, ErrorCategory category, std::string_view name, std::string reason) {
  Error e;
  e.variant = variant;
  e.category = category;
  e.name = std::string(name);
  e.reason = std::move(reason);
  return e;
}

}  // namespace

std::string_view category_debug_name(ErrorCategory category) {
  // The modulo keeps an out-of-range value inside the table: value 12 reads entry 2,
  // "Unsupported", instead of reading past the end.
  return kDebugNames[static_cast<std::size_t>(category) % kErrorCategoryCount];
}

std::string_view category_spelling(ErrorCategory category) {
  return kSpellings[static_cast<std::size_t>(category) % kErrorCategoryCount];
}

bool Error::operator==(const Error& other) const {
  // Rules are equal when both are null, or both are set with the same text; comparing by content
  // makes one spelling stored at two addresses compare equal.
  const bool same_rule = (rule == nullptr) == (other.rule == nullptr) &&
                         (rule == nullptr || std::string_view(rule) == std::string_view(other.rule));
  return variant == other.variant && category == other.category && same_rule && name == other.name &&
         reason == other.reason;
}

Error invalid_image_error(ErrorCategory category, std::string_view format, std::string_view reason) {
  return make(ErrorVariant::InvalidImage, category, format, std::string(reason));
}

Error invalid_image_error_owned(ErrorCategory category, std::string_view format, std::string&& reason) {
  return make(ErrorVariant::InvalidImage, category, format, std::move(reason));
}

Error invalid_image_error_default(std::string_view format, std::string&& reason) {
  return make(ErrorVariant::InvalidImage, ErrorCategory::InvalidImage, format, std::move(reason));
}

Error archive_error(ErrorCategory category, std::string_view archive, std::string_view reason) {
  return make(ErrorVariant::Archive, category, archive, std::string(reason));
}

Error archive_error_owned(ErrorCategory category, std::string_view archive, std::string&& reason) {
  return make(ErrorVariant::Archive, category, archive, std::move(reason));
}

std::string display_error(const Error& error) {
  switch (error.variant) {
    case ErrorVariant::Archive: return format_text("invalid {} archive: {}", error.name, error.reason);
    case ErrorVariant::InvalidImage: return format_text("invalid {} disk image: {}", error.name, error.reason);
    case ErrorVariant::Io: break;
  }
  // Io errors show only their reason, with no name or prefix.
  return error.reason;
}

std::string debug_error(const Error& error) {
  const std::string rule = error.rule ? format_text("Some({})", quoted(error.rule)) : std::string("None");
  const std::string_view category = category_debug_name(error.category);
  switch (error.variant) {
    case ErrorVariant::Archive:
      return format_text("Archive {{ category: {}, rule: {}, archive: {}, reason: {} }}", category, rule,
                         quoted(error.name), quoted(error.reason));
    case ErrorVariant::InvalidImage:
      return format_text("InvalidImage {{ category: {}, rule: {}, format: {}, reason: {} }}", category, rule,
                         quoted(error.name), quoted(error.reason));
    case ErrorVariant::Io: break;
  }
  // The Io form has no name field, as Io errors carry none.
  return format_text("Io {{ category: {}, rule: {}, reason: {} }}", category, rule, quoted(error.reason));
}

std::string display_location(std::uint64_t numerator, std::uint64_t denominator) {
  // No reduction is done: numerator 4 over 2 prints "track 4/2", and only a denominator of exactly
  // 1 drops the fraction.
  if (denominator == 1) return format_text("track {}", numerator);
  return format_text("track {}/{}", numerator, denominator);
}

}  // namespace kolvatine
