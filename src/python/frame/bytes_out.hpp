// Bytes answered to Python. A small answer is copied out of a core buffer once the session lock
// is released; a large read is placed straight into the bytes object it answers. That object is
// made with no session lock held, so the span is judged under the lock first, the object made,
// and then filled under the lock again (the fill judges the span again itself).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "os/memory.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// Reads at least this long are placed.
inline constexpr std::uint64_t kPlacedReadBytes = 256 * 1024;

inline PyObject* bytes_of(const std::vector<std::uint8_t>& buffer) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()), static_cast<Py_ssize_t>(buffer.size()));
}

// A new bytes object of `length` bytes filled by `fill(span)`, which answers a Result<bool>:
// true when filled, false when the bytes no longer fit the length (the object is dropped and
// `*refilled` set). Null with the exception set when the object cannot be made or `fill`
// refuses. The caller has checked that `length` fits a Py_ssize_t.
template <class Fill>
PyObject* placed_bytes(std::uint64_t length, Fill&& fill, bool* refilled = nullptr) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (!out) return nullptr;
  char* data = PyBytes_AsString(out);
  if (!data) {
    Py_DECREF(out);
    return nullptr;
  }
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(data), length);
  os::advise_huge_pages(buffer);
  Result<bool> filled = fill(buffer);
  if (!filled || !*filled) {
    Py_DECREF(out);
    if (!filled) return error_to_python(filled.error());
    if (refilled) *refilled = true;
    return nullptr;
  }
  return out;
}

}  // namespace kolvatine::py
