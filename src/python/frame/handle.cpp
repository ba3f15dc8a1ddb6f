/*
 * Builds handle types from a HandleSpec and frees their boxed C++ state. Each type is a heap type
 * bound to its module, with instances laid out as HandleObject. Dealloc deletes the box through
 * its virtual destructor, frees the memory with the type's tp_free, and then drops the instance's
 * reference to its type.
 */
#include "python/frame/handle.hpp"

namespace kolvatine::py {

namespace {

void handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping core state may join threads and close files; it must not raise.
  try {
    delete reinterpret_cast<HandleObject*>(self)->value;
  } catch (...) {
  }
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // Each heap-type instance holds a reference to its type, released here after the memory is
  // freed.
  Py_DECREF(type);
}

}  // namespace

PyTypeObject* create_handle_type(PyObject* module, const HandleSpec& spec) {
  // Eight entries: at most six slots plus the zero terminator.
  PyType_Slot slots[8] = {};
  int n = 0;
  slots[n++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&handle_dealloc)};
  if (spec.methods) slots[n++] = {Py_tp_methods, spec.methods};
  if (spec.getset) slots[n++] = {Py_tp_getset, spec.getset};
  if (spec.constructor) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(spec.constructor)};
  if (spec.repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(spec.repr)};
  slots[n] = {0, nullptr};
  unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.qualified_name, static_cast<int>(sizeof(HandleObject)), 0,
                        static_cast<unsigned int>(flags), slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace kolvatine::py
