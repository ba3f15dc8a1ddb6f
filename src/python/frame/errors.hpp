// The Error exception, the conversion of core errors into it, and the fault barrier.
#pragma once

#include <exception>
#include <new>

#include "common/error.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

// The kolvatine.Error class, created on first use and kept for the life of the process.
PyObject* error_class();
// Lets a second extension in the same process raise the one kolvatine.Error class.
void adopt_error_class(PyObject* cls);

// Raise an Error: message, then category, then rule (or None). Always returns nullptr.
PyObject* raise_error(ErrorCategory category, const char* rule, std::string_view message);
PyObject* raise_refusal(ErrorCategory category, std::string_view message);
PyObject* error_to_python(const Error& error);

// A broken invariant: raised as an exception deriving straight from BaseException so that
// nothing written for ordinary errors swallows it.
PyObject* raise_internal_fault(std::string_view what);

// Attaches "while processing '{name}'" to the pending exception, where notes exist.
void add_argument_note(const char* name);

// Every entry point runs its body through this so that no C++ exception reaches the
// interpreter: bad_alloc becomes MemoryError, anything else an internal fault.
template <class R, class F>
R barrier(R on_failure, F&& body) noexcept {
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
PyObject* guarded(F&& body) noexcept {
  return barrier<PyObject*>(nullptr, std::forward<F>(body));
}

}  // namespace kolvatine::py
