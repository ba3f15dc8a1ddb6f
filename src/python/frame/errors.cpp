/*
 * Turns core errors and argument failures into Python exceptions. raise_error builds an instance
 * of the module's error class, sets its category and rule attributes, and raises it. The other
 * raisers route through it or through the fault class. add_argument_note decorates an exception
 * already pending. Each raiser answers nullptr so entry points can return its result directly.
 */
#include "python/frame/errors.hpp"

namespace kolvatine::py {

// Falls back to "object" when the name cannot be read, clearing that failure so it never replaces
// the exception the caller is about to raise.
std::string type_name(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Ref name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// If building the instance fails at any step, that step's exception (such as MemoryError) is left
// pending instead of the error class.
PyObject* raise_error(ErrorCategory category, const char* rule, std::string_view message) {
  PyObject* cls = current_state().error_class;
  Ref text(to_py(message));
  if (!text) return nullptr;
  Ref instance(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  if (!instance) return nullptr;
  Ref category_text(to_py(category_spelling(category)));
  if (!category_text) return nullptr;
  Ref rule_value(rule ? to_py(rule) : none());
  if (!rule_value) return nullptr;
  if (PyObject_SetAttrString(instance.get(), "category", category_text.get()) < 0 ||
      PyObject_SetAttrString(instance.get(), "rule", rule_value.get()) < 0) {
    return nullptr;
  }
  PyErr_SetObject(cls, instance.get());
  return nullptr;
}

PyObject* raise_refusal(ErrorCategory category, std::string_view message) {
  return raise_error(category, nullptr, message);
}

PyObject* error_to_python(const Error& error) {
  const std::string message = display_error(error);
  return raise_error(error.category, error.rule, message);
}

PyObject* raise_internal_fault(std::string_view what) {
  Ref text(to_py(what));
  if (!text) return nullptr;
  PyErr_SetObject(current_state().fault_class, text.get());
  return nullptr;
}

void add_argument_note(const char* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  // Normalizing turns a lazily stored type and value into an exception instance, which is what may
  // carry add_note.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && PyObject_HasAttrString(value, "add_note")) {
    Ref note(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
      Ref result(PyObject_CallMethod(value, "add_note", "O", note.get()));
    }
    // A note that cannot be attached leaves the original exception as it was.
    PyErr_Clear();
  }
  // Restoring the fetched triple reinstates the original exception with its traceback still
  // attached to the instance.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  PyErr_Restore(type, value, traceback);
}

}  // namespace kolvatine::py
