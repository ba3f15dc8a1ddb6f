// The engine behind the read-only record classes: a frozen C++ value behind a heap type
// whose getters convert one field each time they are read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/frame/errors.hpp"
#include "python/frame/module_state.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

struct RecordValue {
  virtual ~RecordValue() = default;
};

template <class T>
struct RecordBox final : RecordValue {
  explicit RecordBox(T v) : value(std::move(v)) {}
  T value;
};

struct RecordObject {
  PyObject_HEAD
  RecordValue* value;
};

template <class T>
struct Field {
  const char* name;
  const char* doc;
  PyObject* (*get)(const T&);
};

// One record class: the slot its type takes in the module's state, its name ("kolvatine.X"),
// docstring, getters and optional text form. The description lives for the process; each
// module instance makes its own type of it. Instances are minted only by the module; the
// class cannot be called or subclassed.
template <class T>
struct RecordClass {
  ClassSlot slot;
  const char* qualified_name;
  const char* doc;
  std::vector<Field<T>> fields;
  std::string (*repr)(const T&) = nullptr;
  // Methods beside the getters; few records have any.
  PyMethodDef* methods = nullptr;
};

namespace detail {

void record_dealloc(PyObject* self);
PyTypeObject* create_record_type(PyObject* module, const char* qualified_name, const char* doc, PyGetSetDef* getset,
                                 reprfunc repr, PyMethodDef* methods);

template <class T>
const T& record_value(PyObject* self) {
  return static_cast<RecordBox<T>*>(reinterpret_cast<RecordObject*>(self)->value)->value;
}

template <class T>
PyObject* record_get(PyObject* self, void* closure) {
  return guarded(self, [&] { return static_cast<const Field<T>*>(closure)->get(record_value<T>(self)); });
}

template <class T, RecordClass<T>* Class>
PyObject* record_repr(PyObject* self) {
  return guarded(self, [&] { return to_py(Class->repr(record_value<T>(self))); });
}

}  // namespace detail

// A new type of the class for `module`, which keeps it in its state at the class's slot.
template <class T, RecordClass<T>* Class>
PyTypeObject* create_record_type(PyObject* module) {
  // The getter table is part of the class's description, built once and shared by every type.
  static const std::vector<PyGetSetDef> getset = [] {
    std::vector<PyGetSetDef> table;
    for (const Field<T>& f : Class->fields)
      table.push_back(PyGetSetDef{f.name, &detail::record_get<T>, nullptr, f.doc, const_cast<Field<T>*>(&f)});
    table.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    return table;
  }();
  return detail::create_record_type(module, Class->qualified_name, Class->doc, const_cast<PyGetSetDef*>(getset.data()),
                                    Class->repr ? &detail::record_repr<T, Class> : nullptr, Class->methods);
}

// The class's type in the current module.
template <class T, RecordClass<T>* Class>
PyTypeObject* record_type() {
  return module_class(Class->slot);
}

template <class T, RecordClass<T>* Class>
PyObject* make_record(T value) {
  PyTypeObject* type = record_type<T, Class>();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (!object) return nullptr;
  try {
    reinterpret_cast<RecordObject*>(object)->value = new RecordBox<T>(std::move(value));
  } catch (...) {
    Py_DECREF(object);
    throw;
  }
  return object;
}

// A new list of new records.
template <class T, RecordClass<T>* Class, class Range>
PyObject* make_record_list(const Range& values) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& v : values) {
    Ref item(make_record<T, Class>(T(v)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace kolvatine::py
