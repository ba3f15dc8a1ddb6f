// The one include of the interpreter's stable interface, and small ownership helpers.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kolvatine::py {

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Conversions of core values into new Python objects (nullptr with an exception set on failure).
inline PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
inline PyObject* to_py_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_py_i64(std::int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_py_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* none() { Py_RETURN_NONE; }

// A type's bare name, for messages.
std::string type_name(PyObject* object);

}  // namespace kolvatine::py
