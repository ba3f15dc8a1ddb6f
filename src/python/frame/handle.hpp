// The engine behind handle classes: objects that reach live core state (a session, a
// medium, a discovery) and carry an access flag. Each class keeps its C++ state in a
// HandleBox and builds its methods with `method` so every call runs the same frame:
// fault barrier, access, then the body.
#pragma once

#include <optional>
#include <utility>

#include "python/frame/borrow.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

struct HandleValue {
  virtual ~HandleValue() = default;
};

template <class T>
struct HandleBox final : HandleValue {
  template <class... A>
  explicit HandleBox(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};

struct HandleObject {
  PyObject_HEAD
  BorrowFlag borrow;
  HandleValue* value;
};

struct HandleSpec {
  const char* qualified_name;
  const char* doc;
  PyMethodDef* methods;   // may be null
  PyGetSetDef* getset;    // may be null
  newfunc constructor;    // null: minted by the module only
  reprfunc repr;          // null: the interpreter's default
};

// A new type of `module`, which keeps it in its state. The spec's tables outlive every module.
PyTypeObject* create_handle_type(PyObject* module, const HandleSpec& spec);

template <class T>
T& handle_value(PyObject* self) {
  return static_cast<HandleBox<T>*>(reinterpret_cast<HandleObject*>(self)->value)->value;
}

template <class T>
PyObject* make_handle(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (!object) return nullptr;
  try {
    reinterpret_cast<HandleObject*>(object)->value = new HandleBox<T>(std::move(value));
  } catch (...) {
    Py_DECREF(object);
    throw;
  }
  return object;
}

enum class Access { Shared, Exclusive };

// Runs `body(self, args, kwargs)` under the object's access flag, inside the fault barrier.
template <Access A, class F>
PyObject* with_access(PyObject* self, F&& body) noexcept {
  return guarded(self, [&]() -> PyObject* {
    BorrowFlag& flag = reinterpret_cast<HandleObject*>(self)->borrow;
    auto borrow = A == Access::Shared ? Borrow::shared(flag) : Borrow::exclusive(flag);
    if (!borrow) return nullptr;
    return body();
  });
}

}  // namespace kolvatine::py
