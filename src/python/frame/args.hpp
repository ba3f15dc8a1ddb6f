// Argument extraction and conversion, before anything is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/frame/py.hpp"

namespace kolvatine::py {

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

// Binds positional and keyword arguments to `params` (borrowed references; nullptr for an
// optional argument left out). Raises TypeError in the interpreter's usual wording.
bool extract_args(const char* function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                  std::span<PyObject*> out);

// For a method that takes no arguments: raises TypeError where any were given.
bool no_args(const char* function, PyObject* args, PyObject* kwargs);

// Each converter answers nullopt with the exception set and the note
// "while processing '{name}'" attached.
std::optional<std::uint64_t> arg_u64(PyObject* value, const char* name);
std::optional<std::uint32_t> arg_u32(PyObject* value, const char* name);
std::optional<std::uint8_t> arg_u8(PyObject* value, const char* name);
// A `cache_bytes` argument: None or left out is DEFAULT_CACHE_BYTES.
std::optional<std::uint64_t> arg_cache_bytes(PyObject* value);
std::optional<std::string> arg_str(PyObject* value, const char* name);
std::optional<bool> arg_bool(PyObject* value, const char* name);
std::optional<std::string> arg_path(PyObject* value, const char* name);
// A bytes object, borrowed: the span is valid while `value` lives.
std::optional<std::span<const std::uint8_t>> arg_bytes(PyObject* value, const char* name);
// An instance of one of the module's classes.
bool arg_instance(PyObject* value, PyTypeObject* type, const char* name);

// None or left out.
inline bool is_absent(PyObject* value) { return value == nullptr || value == Py_None; }

// A `length` that a bytes object can hold; OverflowError beyond it.
std::optional<std::uint64_t> length_arg(PyObject* value);

// The (offset, length) of a read.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::optional<Span> span_args(const char* function, PyObject* args, PyObject* kwargs);

}  // namespace kolvatine::py
