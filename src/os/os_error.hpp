// A failure of one platform call: the errno it reported, or one of the two loop outcomes
// (a write that wrote nothing, a read that met the end of the file) that carry no errno.
#pragma once

#include <expected>
#include <string>

namespace kolvatine {

class OsError {
 public:
  enum class Kind : unsigned char { Errno, WriteZero, UnexpectedEof };

  static OsError from_errno(int code) { return OsError(Kind::Errno, code); }
  static OsError write_zero() { return OsError(Kind::WriteZero, 0); }
  static OsError unexpected_eof() { return OsError(Kind::UnexpectedEof, 0); }

  Kind kind() const { return kind_; }
  // 0 for the two loop outcomes.
  int code() const { return code_; }
  // The text every refusal quotes after its colon: the platform's description of the errno,
  // "write zero" or "unexpected end of file".
  std::string text() const;

 private:
  OsError(Kind kind, int code) : kind_(kind), code_(code) {}
  Kind kind_;
  int code_;
};

template <class T>
using OsResult = std::expected<T, OsError>;
using OsStatus = std::expected<void, OsError>;

inline std::unexpected<OsError> os_fail(int code) { return std::unexpected<OsError>(OsError::from_errno(code)); }

}  // namespace kolvatine
