// A test-only extension that reaches the module frame's converters, records and fault
// barrier directly, so the frame is tested before any class uses all of it. It raises the
// one kolvatine.Error class, taken from the kolvatine module at import.
#include <stdexcept>
#include <vector>

#include "python/frame/args.hpp"
#include "python/classes/declared_loss.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/module_state.hpp"
#include "python/frame/source_handle.hpp"

namespace kolvatine::py {

namespace {

using Converter = PyObject* (*)(PyObject*);

// Turns a converter into a module function with one argument named "value", given by position or
// keyword. If the arguments cannot be extracted, it returns nullptr; otherwise it returns whatever
// C returns.
template <Converter C>
PyObject* one_arg(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    static const Param params[] = {{"value"}};
    PyObject* values[1];
    if (!extract_args("convert", params, args, kwargs, values)) return nullptr;
    return C(values[0]);
  });
}

// Each converter hands the converted value back to Python, so a test sees what the frame's
// conversion accepted. When the arg_ call refuses, the converter returns nullptr.
PyObject* conv_u64(PyObject* v) {
  auto r = arg_u64(v, "value");
  return r ? to_py_u64(*r) : nullptr;
}
PyObject* conv_u32(PyObject* v) {
  auto r = arg_u32(v, "value");
  // The 32-bit result goes back through to_py_u64, widened to 64 bits.
  return r ? to_py_u64(*r) : nullptr;
}
PyObject* conv_str(PyObject* v) {
  auto r = arg_str(v, "value");
  return r ? to_py(*r) : nullptr;
}
PyObject* conv_bool(PyObject* v) {
  auto r = arg_bool(v, "value");
  return r ? to_py_bool(*r) : nullptr;
}
PyObject* conv_path(PyObject* v) {
  auto r = arg_path(v, "value");
  return r ? to_py(*r) : nullptr;
}
PyObject* conv_bytes(PyObject* v) {
  auto r = arg_bytes(v, "value");
  // The converted bytes are copied into a new bytes object of the same length.
  return r ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()))
           : nullptr;
}
// Answers (device, inode) of the duplicate, which the caller compares with its own file.
PyObject* conv_source(PyObject* v) {
  auto file = duplicate_source_handle(v);
  if (!file) return nullptr;
  auto identity = (*file)->identity();
  // If the duplicate's identity cannot be read, an OSError is raised from errno.
  if (!identity) return PyErr_SetFromErrno(PyExc_OSError);
  // Answers a tuple of two unsigned long long values.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(identity->device),
                       static_cast<unsigned long long>(identity->inode));
}

// Takes an iterable of (code, detail, count) tuples and declares each one into a fresh
// LossAccount. It answers the account sorted, as a list.
PyObject* declared_losses(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    static const Param params[] = {{"entries"}};
    PyObject* values[1];
    if (!extract_args("declared_losses", params, args, kwargs, values)) return nullptr;
    LossAccount account;
    Ref iterator(PyObject_GetIter(values[0]));
    if (!iterator) return nullptr;
    // PyIter_Next returns null both at the end and on an error, so the PyErr_Occurred check after
    // the loop tells the two apart.
    while (Ref item{PyIter_Next(iterator.get())}) {
      const char* code = nullptr;
      const char* detail = nullptr;
      unsigned long long count = 0;
      if (!PyArg_ParseTuple(item.get(), "ssK", &code, &detail, &count)) return nullptr;
      declare_loss(account, code, detail, count);
    }
    if (PyErr_Occurred()) return nullptr;
    return declared_loss_list(sort_declared_loss(std::move(account)));
  });
}

PyObject* raise_core(PyObject* self, PyObject* args) {
  return guarded(self, [&]() -> PyObject* {
    int variant = 0;
    int category = 0;
    const char* rule = nullptr;
    const char* name = nullptr;
    const char* reason = nullptr;
    // "z" lets rule be None, which leaves it null; name and reason must be str.
    if (!PyArg_ParseTuple(args, "iizss", &variant, &category, &rule, &name, &reason)) return nullptr;
    static std::vector<std::string> rules;  // a rule is static text in the core
    const char* stored_rule = nullptr;
    // The rule is copied into the static vector and e.rule points at that copy. A None rule leaves
    // e.rule null.
    if (rule) stored_rule = rules.emplace_back(rule).c_str();
    Error e;
    // Both numbers are cast to their enums as given, with no range check here.
    e.variant = static_cast<ErrorVariant>(variant);
    e.category = static_cast<ErrorCategory>(category);
    e.rule = stored_rule;
    e.name = name;
    e.reason = reason;
    return error_to_python(e);
  });
}

PyObject* fault(PyObject* self, PyObject* arg) {
  return guarded(self, [&]() -> PyObject* {
    // Py_True raises std::bad_alloc and any other argument raises std::runtime_error, so both
    // kinds of exception reach guarded's barrier.
    if (arg == Py_True) throw std::bad_alloc();
    throw std::runtime_error("probe fault");
  });
}


// A handle whose methods call back into Python while holding the object's access flag.
struct Holder {
  // Counts every shared or exclusive call on this handle, including calls re-entered from inside a
  // callback.
  int calls = 0;
};

template <Access A>
PyObject* holder_call(PyObject* self, PyObject* callback) {
  // The callback receives the holder itself while with_access<A> holds the access flag, so a test
  // can call shared or exclusive from inside it. None answers the call count instead.
  return with_access<A>(self, [&]() -> PyObject* {
    ++handle_value<Holder>(self).calls;
    if (callback == Py_None) return to_py_u64(static_cast<std::uint64_t>(handle_value<Holder>(self).calls));
    return PyObject_CallFunctionObjArgs(callback, self, nullptr);
  });
}

PyObject* holder_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Each new Holder object wraps a fresh Holder whose count starts at zero.
  return guarded(reinterpret_cast<PyObject*>(type), [&] { return make_handle(type, Holder{}); });
}

// Both methods take one argument, either a callback or None.
PyMethodDef g_holder_methods[] = {
    {"shared", &holder_call<Access::Shared>, METH_O, nullptr},
    {"exclusive", &holder_call<Access::Exclusive>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Functions that take keywords are cast through void (*)() to PyCFunction to fit the table.
// raise_core takes positional arguments only, and fault takes a single object.
PyMethodDef g_methods[] = {
    {"u64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_u64>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"u32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_u32>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"str", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_str>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_bool>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_path>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_bytes>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"source", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&one_arg<conv_source>)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"declared_losses", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&declared_losses)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_core", &raise_core, METH_VARARGS, nullptr},
    {"fault", &fault, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The probe raises kolvatine's own Error and mints its records: it shares the kolvatine
// module's state, and keeps its Holder class in a slot the module leaves free.
constexpr ClassSlot kHolderSlot = kMaxClasses - 1;

// The kolvatine module is imported and its state shared before keep_class stores the Holder type
// in that state. The type is then added to the probe module.
int exec_probe(PyObject* module) {
  Ref kolvatine(PyImport_ImportModule("kolvatine"));
  if (!kolvatine) return -1;
  ModuleState& state = module_state(module);
  if (share_module_state(state, kolvatine.get()) < 0) return -1;
  if (keep_class(state, kHolderSlot,
                 create_handle_type(module, HandleSpec{"kolvatine_probe.Holder", "", g_holder_methods, nullptr,
                                                       &holder_new, nullptr})) < 0)
    return -1;
  // PyModule_AddObjectRef takes its own reference, so the class slot keeps its own as well.
  return PyModule_AddObjectRef(module, "Holder", reinterpret_cast<PyObject*>(state.classes[kHolderSlot]));
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_probe)}, {0, nullptr}};
// The probe module has the same state size and the same traverse, clear and free functions as its
// shared module state needs.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "kolvatine_probe", "",           kModuleStateSize,
                        g_methods,             g_slots,           &traverse_module_state, &clear_module_state,
                        &free_module_state};

}  // namespace

}  // namespace kolvatine::py

// Exported with default visibility so the import machinery can find PyInit_kolvatine_probe.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kolvatine_probe() {
  return PyModuleDef_Init(&kolvatine::py::g_module);
}
