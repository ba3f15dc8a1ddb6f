/*
 * Creates the heap types behind record classes and frees their instances. Types cannot be called
 * or changed from Python. An instance's deallocation deletes its boxed C++ value, frees the memory
 * through the type's own tp_free slot, and then drops the reference the instance held to its heap
 * type.
 */
#include "python/frame/record.hpp"

namespace kolvatine::py {

namespace detail {

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<RecordObject*>(self)->value;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  // This happens after the free, because the type was still needed to find its free slot.
  Py_DECREF(type);
}

PyTypeObject* create_record_type(PyObject* module, const char* qualified_name, const char* doc, PyGetSetDef* getset,
                                 reprfunc repr, PyMethodDef* methods) {
  // Holds at most five slots plus the zero terminator.
  PyType_Slot slots[6] = {};
  int n = 0;
  slots[n++] = {Py_tp_doc, const_cast<char*>(doc)};
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&record_dealloc)};
  slots[n++] = {Py_tp_getset, getset};
  if (methods) slots[n++] = {Py_tp_methods, methods};
  if (repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(repr)};
  slots[n] = {0, nullptr};
  PyType_Spec spec{qualified_name, static_cast<int>(sizeof(RecordObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace detail

}  // namespace kolvatine::py
