// The Error exception, the conversion of core errors into it, and the fault barrier every
// entry point runs its body through.
#pragma once

#include <exception>
#include <new>

#include "common/error.hpp"
#include "python/frame/module_state.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// Raise an Error: message, then category, then rule (or None). Always returns nullptr.
PyObject* raise_error(ErrorCategory category, const char* rule, std::string_view message);
PyObject* raise_refusal(ErrorCategory category, std::string_view message);
PyObject* error_to_python(const Error& error);

// A broken invariant: raised as an exception deriving straight from BaseException so that
// nothing written for ordinary errors swallows it.
PyObject* raise_internal_fault(std::string_view what);

// Attaches "while processing '{name}'" to the pending exception, where notes exist.
void add_argument_note(const char* name);

// Every entry point runs its body through this, with the object it was called on (the module,
// one of its types, or an instance of one): the state of that object's module is current for
// the body, and no C++ exception reaches the interpreter: bad_alloc becomes MemoryError,
// anything else an internal fault.
template <class R, class F>
R barrier(PyObject* owner, R on_failure, F&& body) noexcept {
  CallScope scope(owner);
  if (!scope) return on_failure;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("an unknown internal fault");
  }
  return on_failure;
}

template <class F>
PyObject* guarded(PyObject* owner, F&& body) noexcept {
  return barrier<PyObject*>(owner, nullptr, std::forward<F>(body));
}

}  // namespace kolvatine::py
