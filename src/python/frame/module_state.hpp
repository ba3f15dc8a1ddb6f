// The state one instance of an extension module keeps: its exception classes and the type of
// every class it publishes. Nothing of the kind lives for the process, so a module created
// again (in another interpreter, or after its first instance is gone) builds its own, and
// every object keeps the module that made its type alive.
#pragma once

#include <cstddef>

#include "python/frame/py.hpp"

namespace kolvatine::py {

// The slot a class's type takes in its module's state.
using ClassSlot = std::size_t;
inline constexpr ClassSlot kMaxClasses = 64;

struct ModuleState {
  PyObject* error_class;
  PyObject* fault_class;
  PyTypeObject* classes[kMaxClasses];
};

// The m_size, m_traverse, m_clear and m_free of a module definition whose state this is.
inline constexpr Py_ssize_t kModuleStateSize = static_cast<Py_ssize_t>(sizeof(ModuleState));
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

// The state of a module of such a definition.
ModuleState& module_state(PyObject* module);
// Creates the module's own kolvatine.Error and kolvatine.InternalFault classes.
int create_exception_classes(ModuleState& state);
// Takes another module's exception classes and class types as this one's: an extension that
// uses the frame beside the kolvatine module raises and mints the very same classes.
int share_module_state(ModuleState& into, PyObject* from_module);
// Keeps `type` (a new reference) in `slot`.
int keep_class(ModuleState& state, ClassSlot slot, PyTypeObject* type);

// The state of the module serving the call this thread is in. Every entry point opens a
// CallScope first (guarded and with_access do), so nothing below one asks for it in vain.
ModuleState& current_state();
// The type in `slot` of the current module.
PyTypeObject* module_class(ClassSlot slot);

// Makes the state of the module `owner` belongs to current for the scope: `owner` is the
// module itself, one of its types, or an instance of one; the previous state comes back when
// the scope ends, so calls that re-enter through Python code nest.
class CallScope {
 public:
  explicit CallScope(PyObject* owner);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // False with an exception set where `owner` leads to no module state.
  explicit operator bool() const { return entered_; }

 private:
  ModuleState* previous_;
  bool entered_ = false;
};

}  // namespace kolvatine::py
