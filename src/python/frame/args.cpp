/*
 * Converts the arguments of Python calls into C++ values before any entry point locks anything.
 * extract_args binds positional and then keyword arguments to a Param table. It checks the
 * positional count, unknown and repeated keywords, and required parameters, raising TypeError in
 * the interpreter's wording. The arg_* converters then turn each borrowed object into an optional
 * value. On failure a converter leaves an exception pending, adds a note naming the argument, and
 * answers nullopt or false, so callers can simply return null.
 */
#include "python/frame/args.hpp"

#include <limits>

#include "catalog/defaults.hpp"

#include "python/frame/errors.hpp"

namespace kolvatine::py {

namespace {

// Adds the argument note to the exception already pending and answers nullopt of the caller's
// type, so every failure return in a converter is a single line.
template <class T>
std::optional<T> fail_with_note(const char* name) {
  add_argument_note(name);
  return std::nullopt;
}

constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// The index protocol, then the full unsigned 64-bit range.
std::optional<std::uint64_t> index_u64(PyObject* value) {
  // PyNumber_Index accepts ints and objects defining __index__ but refuses floats, so 3.0 raises
  // TypeError instead of being truncated.
  Ref index(PyNumber_Index(value));
  if (!index) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 is both the error marker and the valid value 2^64-1, so only a pending exception tells them
  // apart. Negative ints make the conversion raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

template <class T>
std::optional<T> bounded_unsigned(PyObject* value, const char* name) {
  const auto v = index_u64(value);
  if (!v) return fail_with_note<T>(name);
  // The narrowing check: for uint8_t, 300 passes index_u64 but exceeds 255, so OverflowError is
  // raised.
  if (*v > std::numeric_limits<T>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return fail_with_note<T>(name);
  }
  return static_cast<T>(*v);
}

}  // namespace

bool extract_args(const char* function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                  std::span<PyObject*> out) {
  // Clearing first makes nullptr mean "not given", which the duplicate and required checks below
  // rely on. out must hold at least params.size() entries, since the indexing here and below
  // assumes it.
  for (auto& slot : out) slot = nullptr;
  // Positional parameters are the prefix before the first keyword_only entry. For example, {a},
  // {b}, {c, keyword_only} gives a limit of 2.
  std::size_t positional_limit = 0;
  while (positional_limit < params.size() && !params[positional_limit].keyword_only) ++positional_limit;

  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  // PyTuple_Size answers -1 with an exception set when args is not a tuple.
  if (given < 0) return false;
  if (static_cast<std::size_t>(given) > positional_limit) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", function,
                 positional_limit, given);
    return false;
  }
  // PyTuple_GetItem gives borrowed references, matching what out is documented to hold.
  for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      // Keywords are matched by their UTF-8 text against the Param names. A key that cannot be
      // encoded fails with the encoder's exception.
      const char* keyword = PyUnicode_AsUTF8AndSize(key, nullptr);
      if (!keyword) return false;
      std::size_t index = params.size();
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (std::string_view(params[i].name) == keyword) {
          index = i;
          break;
        }
      }
      if (index == params.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, keyword);
        return false;
      }
      // Dict keys are unique, so this only catches a keyword repeating an argument already given
      // positionally, such as insert(1, media_id=2).
      if (out[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, keyword);
        return false;
      }
      out[index] = value;
    }
  }
  // Checked last, so a required parameter may be given either positionally or by keyword. An
  // optional parameter left out stays nullptr.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && !out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, params[i].name);
      return false;
    }
  }
  return true;
}

// Bounded only by 64 bits: 2^64 raises OverflowError inside index_u64.
std::optional<std::uint64_t> arg_u64(PyObject* value, const char* name) {
  const auto v = index_u64(value);
  if (!v) return fail_with_note<std::uint64_t>(name);
  return v;
}

std::optional<std::uint32_t> arg_u32(PyObject* value, const char* name) {
  return bounded_unsigned<std::uint32_t>(value, name);
}

bool no_args(const char* function, PyObject* args, PyObject* kwargs) {
  PyObject* none_given[1];
  return extract_args(function, {}, args, kwargs, std::span<PyObject*>(none_given, 0));
}

std::optional<std::uint8_t> arg_u8(PyObject* value, const char* name) {
  return bounded_unsigned<std::uint8_t>(value, name);
}

// A missing argument and None both take the default. An explicit 0 is passed through as given.
std::optional<std::uint64_t> arg_cache_bytes(PyObject* value) {
  if (is_absent(value)) return kDefaultCacheBytes;
  return arg_u64(value, "cache_bytes");
}

std::optional<std::string> arg_str(PyObject* value, const char* name) {
  // Only str instances are accepted, with no str() conversion, so 5 raises TypeError.
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(value).c_str());
    return fail_with_note<std::string>(name);
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return fail_with_note<std::string>(name);
  // Copies by size, so embedded NUL characters are kept.
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<bool> arg_bool(PyObject* value, const char* name) {
  // Strict: only True or False is accepted, so 1 and 0 are refused.
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name(value).c_str());
    return fail_with_note<bool>(name);
  }
  return value == Py_True;
}

std::optional<std::string> arg_path(PyObject* value, const char* name) {
  if (PyUnicode_Check(value)) return arg_str(value, name);
  // bytes is refused before os.fspath is tried, because PyOS_FSPath would hand bytes back
  // unchanged.
  if (PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "a path must be str or an os.PathLike yielding str, not '%s'",
                 type_name(value).c_str());
    return fail_with_note<std::string>(name);
  }
  Ref fspath(PyOS_FSPath(value));
  if (!fspath) return fail_with_note<std::string>(name);
  if (!PyUnicode_Check(fspath.get())) {
    PyErr_Format(PyExc_TypeError, "a path must be str or an os.PathLike yielding str, not '%s'",
                 type_name(fspath.get()).c_str());
    return fail_with_note<std::string>(name);
  }
  return arg_str(fspath.get(), name);
}

std::optional<std::span<const std::uint8_t>> arg_bytes(PyObject* value, const char* name) {
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", type_name(value).c_str());
    add_argument_note(name);
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) < 0) {
    add_argument_note(name);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

bool arg_instance(PyObject* value, PyTypeObject* type, const char* name) {
  // PyObject_IsInstance answers -1 on error, for example from a failing __instancecheck__. That
  // case skips the TypeError branch and only adds the note to the exception already pending.
  const int is = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
  if (is == 1) return true;
  if (is == 0) {
    Ref expected(PyType_GetName(type));
    const char* expected_name = expected ? PyUnicode_AsUTF8AndSize(expected.get(), nullptr) : nullptr;
    // Discards any error from reading the type's name, so the TypeError below is the one raised.
    // "?" is used when the name could not be read.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(value).c_str(),
                 expected_name ? expected_name : "?");
  }
  add_argument_note(name);
  return false;
}

std::optional<std::uint64_t> length_arg(PyObject* value) {
  const auto length = arg_u64(value, "length");
  if (!length) return std::nullopt;
  // Capped at PY_SSIZE_T_MAX because the length later sizes a bytes object, whose size is a
  // Py_ssize_t.
  if (*length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_argument_note("length");
    return std::nullopt;
  }
  return length;
}

// Both offset and length are required, positionally or by keyword. Offset may be any u64, while
// length is also held to what a bytes object can hold.
std::optional<Span> span_args(const char* function, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"offset"}, {"length"}};
  PyObject* v[2];
  if (!extract_args(function, params, args, kwargs, v)) return std::nullopt;
  const auto offset = arg_u64(v[0], "offset");
  if (!offset) return std::nullopt;
  const auto length = length_arg(v[1]);
  if (!length) return std::nullopt;
  return Span{*offset, *length};
}

}  // namespace kolvatine::py
