/*
 * Keeps per-instance module state, plus a thread-local pointer to the state serving the current
 * call. Each state holds the Error and InternalFault classes and a fixed table of class types
 * indexed by slot. The traverse, clear and free hooks show these references to the garbage
 * collector and drop them. A state is filled either by creating the exception classes and keeping
 * each type in its slot, or by sharing another module's objects with references of its own.
 * CallScope sets the thread-local pointer from an owner and restores the previous one on exit.
 * current_state and module_class read that pointer without checking, so they need an open scope.
 */
#include "python/frame/module_state.hpp"

namespace kolvatine::py {

namespace {

// Null outside every CallScope; nothing checks it before dereferencing.
thread_local ModuleState* t_current = nullptr;

constexpr const char kErrorDoc[] =
    "Raised whenever the kolvatine library reports an error.\n\n"
    "Both of its attributes are stable. `category` says how to behave and is always set.\n"
    "`rule` names which rule of an enumerated set the input broke (the DOS 8.3\n"
    "namespace's rules are the set the file verbs draw on), and is None where the\n"
    "refusal belongs to no such set.";

// A type object is used as it is, and any other object through its type. A null result may come
// with or without an exception set.
ModuleState* state_of_owner(PyObject* owner) {
  if (PyModule_Check(owner)) return static_cast<ModuleState*>(PyModule_GetState(owner));
  PyTypeObject* type = PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner) : Py_TYPE(owner);
  return static_cast<ModuleState*>(PyType_GetModuleState(type));
}

}  // namespace

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  // A null state means no state was allocated, so there is nothing to visit.
  if (!state) return 0;
  Py_VISIT(state->error_class);
  Py_VISIT(state->fault_class);
  for (PyTypeObject* type : state->classes) Py_VISIT(reinterpret_cast<PyObject*>(type));
  return 0;
}

int clear_module_state(PyObject* module) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state) return 0;
  Py_CLEAR(state->error_class);
  Py_CLEAR(state->fault_class);
  // Each slot is nulled before its reference is dropped, so code run by the decref never sees a
  // freed type. Clearing twice is harmless, which the free hook relies on.
  for (PyTypeObject*& type : state->classes) {
    PyObject* held = reinterpret_cast<PyObject*>(type);
    type = nullptr;
    Py_XDECREF(held);
  }
  return 0;
}

void free_module_state(void* module) { (void)clear_module_state(static_cast<PyObject*>(module)); }

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

int create_exception_classes(ModuleState& state) {
  state.error_class = PyErr_NewExceptionWithDoc("kolvatine.Error", kErrorDoc, PyExc_Exception, nullptr);
  if (!state.error_class) return -1;
  state.fault_class =
      PyErr_NewExceptionWithDoc("kolvatine.InternalFault", "A broken invariant inside kolvatine; the session goes on working.",
                                PyExc_BaseException, nullptr);
  return state.fault_class ? 0 : -1;
}

int share_module_state(ModuleState& into, PyObject* from_module) {
  ModuleState* from = static_cast<ModuleState*>(PyModule_GetState(from_module));
  if (!from) {
    PyErr_SetString(PyExc_SystemError, "the module shared from keeps no kolvatine state");
    return -1;
  }
  Py_XINCREF(from->error_class);
  into.error_class = from->error_class;
  Py_XINCREF(from->fault_class);
  into.fault_class = from->fault_class;
  // Every slot is copied, null ones included, with a reference taken for this state, so each
  // module's clear hook drops only its own references.
  for (ClassSlot slot = 0; slot < kMaxClasses; ++slot) {
    Py_XINCREF(reinterpret_cast<PyObject*>(from->classes[slot]));
    into.classes[slot] = from->classes[slot];
  }
  return 0;
}

int keep_class(ModuleState& state, ClassSlot slot, PyTypeObject* type) {
  if (!type) return -1;
  // The reference to `type` is consumed on every path: a null type keeps its creator's exception,
  // and a bad or taken slot releases it.
  if (slot >= kMaxClasses || state.classes[slot]) {
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    PyErr_SetString(PyExc_SystemError, "a class slot of the module state is out of range or taken twice");
    return -1;
  }
  state.classes[slot] = type;
  return 0;
}

ModuleState& current_state() { return *t_current; }

PyTypeObject* module_class(ClassSlot slot) { return t_current->classes[slot]; }

// previous_ is captured first, so the destructor restores correctly even when the scope never
// entered.
CallScope::CallScope(PyObject* owner) : previous_(t_current) {
  ModuleState* state = owner ? state_of_owner(owner) : nullptr;
  if (!state) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "this call reaches no kolvatine module state");
    return;
  }
  t_current = state;
  entered_ = true;
}

// A scope that failed to enter left t_current unchanged, so this restore does nothing in that
// case.
CallScope::~CallScope() { t_current = previous_; }

}  // namespace kolvatine::py
