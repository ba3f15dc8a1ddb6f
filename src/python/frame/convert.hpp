// Conversions of core values into new Python containers, shared by every class.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/frame/py.hpp"

namespace kolvatine::py {

inline PyObject* to_py_optional(const std::optional<std::string_view>& text) { return text ? to_py(*text) : none(); }
inline PyObject* to_py_optional(const std::optional<std::string>& text) { return text ? to_py(*text) : none(); }
template <class T>
PyObject* to_py_optional_u64(const std::optional<T>& value) {
  return value ? to_py_u64(static_cast<std::uint64_t>(*value)) : none();
}

// A tuple that takes ownership of every item; nullptr when any item (or the tuple) failed.
inline PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  std::vector<Ref> owned;
  owned.reserve(items.size());
  for (PyObject* item : items) owned.emplace_back(item);
  for (const Ref& item : owned) {
    if (!item) return nullptr;
  }
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release()) < 0) return nullptr;
  }
  return tuple.release();
}

// A new list holding one new object per row.
template <class Rows, class Convert>
PyObject* list_of(const Rows& rows, Convert convert) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& row : rows) {
    Ref item(convert(row));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// A new bytes object holding a copy of the buffer.
template <class Bytes>
PyObject* bytes_of(const Bytes& buffer) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()), static_cast<Py_ssize_t>(buffer.size()));
}

template <class Texts>
PyObject* text_list(const Texts& texts) {
  return list_of(texts, [](std::string_view text) { return to_py(text); });
}

}  // namespace kolvatine::py
