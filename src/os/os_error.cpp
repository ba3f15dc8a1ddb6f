#include "os/os_error.hpp"

#include <cstring>

#include "common/format_text.hpp"

namespace kolvatine {

std::string OsError::text() const {
  switch (kind_) {
    case Kind::WriteZero: return "write zero";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::Errno: break;
  }
  char buffer[256];
  // The GNU strerror_r may answer a static string instead of filling the buffer.
  const char* text = strerror_r(code_, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return format_text("error {}", code_);
  return text;
}

}  // namespace kolvatine
