/*
 * Turns a Python file object or descriptor number into an owned duplicate descriptor. It tries the
 * object's fileno() first and falls back to reading the object itself as an integer. An error from
 * converting a fileno() result propagates unchanged. A failed fallback or a failed duplication
 * becomes an Io refusal.
 */
#include "python/frame/source_handle.hpp"

#include <cerrno>

#include "os/files.hpp"
#include "python/frame/args.hpp"
#include "python/frame/errors.hpp"

namespace kolvatine::py {

namespace {

// The interpreter's int conversion with the signed 32-bit range, raising unchanged.
std::optional<int> as_descriptor(PyObject* value) {
  Ref index(PyNumber_Index(value));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  // The range is checked as well as the overflow flag, because long can be wider than 32 bits. For
  // example, 2**31 fits a 64-bit long but is refused here.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<int>(v);
}

}  // namespace

std::optional<SharedFile> duplicate_source_handle(PyObject* object) {
  std::optional<int> fd;
  Ref result(PyObject_CallMethod(object, "fileno", nullptr));
  if (result) {
    fd = as_descriptor(result.get());
    if (!fd) return std::nullopt;
  } else {
    // This runs when fileno is missing or raised, for example on a closed file. The exception is
    // cleared so the integer attempt starts clean.
    PyErr_Clear();
    fd = as_descriptor(object);
    if (!fd) {
      PyErr_Clear();
      raise_refusal(ErrorCategory::Io, "the source must be an open file or a file descriptor");
      return std::nullopt;
    }
  }
  auto dup = os::duplicate_descriptor(*fd);
  if (!dup) {
    // EBADF means the number names no open descriptor; any other failure gets the general message.
    if (dup.error().code() == EBADF) raise_refusal(ErrorCategory::Io, "the source is not an open file");
    else raise_refusal(ErrorCategory::Io, "cannot duplicate the source handle");
    return std::nullopt;
  }
  return std::move(*dup);
}

}  // namespace kolvatine::py
