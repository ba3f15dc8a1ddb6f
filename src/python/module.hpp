// What the module publishes, in the order it publishes it.
#pragma once

#include "python/frame/py.hpp"

namespace kolvatine::py {

struct ClassEntry {
  const char* name;
  PyTypeObject* (*create)();
};

struct FunctionEntry {
  const char* name;
  PyMethodDef* def;
};

}  // namespace kolvatine::py
