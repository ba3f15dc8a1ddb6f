// What the module publishes, in the order it publishes it.
#pragma once

#include "python/frame/module_state.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

struct ClassEntry {
  const char* name;
  ClassSlot slot;
  // A new type of the module, which keeps it in its state.
  PyTypeObject* (*create)(PyObject* module);
};

struct FunctionEntry {
  const char* name;
  PyMethodDef* def;
};

}  // namespace kolvatine::py
