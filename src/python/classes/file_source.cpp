/*
 * Exposes one archived file as a Python FileSource handle whose state can be taken only once. The
 * handle owns a TakeOnce<FileSource>, which holds a mutex and an optional FileSource. The name and
 * size getters, and repr, read that state under its mutex. take_file_source moves the value out
 * for a load. After that, the getters raise the consumed error and repr reports the source as
 * consumed. make_file_source and make_file_source_list are the only places here that put a value
 * into a handle.
 */
#include "python/classes/file_source.hpp"

#include <memory>
#include <mutex>

#include "common/format_text.hpp"
#include "common/quote.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/shared_session.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/frame/take_once.hpp"

namespace kolvatine::py {

namespace {

// This is the error text used both by the getters and by a second take once the state is empty.
constexpr const char kConsumed[] = "this file source was consumed by a load; ask again from the namespace that named it";

using FileSourceState = TakeOnce<FileSource>;

// The handle stores the state behind a unique_ptr, and this dereferences it to reach the shared
// state.
FileSourceState& state_of(PyObject* self) { return *handle_value<std::unique_ptr<FileSourceState>>(self); }

// Copies a value out under the object's own mutex; the Python value is built after it is released.
template <class T, class Read, class Convert>
PyObject* getter(PyObject* self, Read&& read, Convert&& convert) {
  return with_access<Access::Shared>(self, [&]() -> PyObject* {
    // read_once copies the field out under the state's mutex, or yields an error carrying
    // kConsumed when the state is empty.
    Result<T> value = read_once<T>(state_of(self), kConsumed, read);
    // Only an error is turned into a Python exception here; conversion runs only when a value was
    // copied.
    if (!value) return raise_core(value.error());
    return convert(*value);
  });
}

PyGetSetDef g_getset[] = {
    {"name",
     [](PyObject* self, void*) {
       return getter<std::string>(
           self, [](const FileSource& f) { return f.origin.entry_name; }, [](const std::string& t) { return to_py(t); });
     },
     nullptr, "The name the namespace holds this file under.", nullptr},
    {"size_bytes",
     [](PyObject* self, void*) {
       return getter<std::uint64_t>(
           self, [](const FileSource& f) { return f.span.size; }, [](std::uint64_t v) { return to_py_u64(v); });
     },
     nullptr, "The file's size in bytes, as the namespace claims it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* file_source_repr(PyObject* self) {
  return guarded(self, [&]() -> PyObject* {
    std::string text;
    {
      FileSourceState& s = state_of(self);
      std::lock_guard<std::mutex> lock(s.mutex);
      // repr locks the mutex itself instead of using read_once, so a consumed source prints text
      // rather than raising. For example, a 12-byte file prints FileSource(name=<quoted name>,
      // size_bytes=12).
      text = s.state ? format_text("FileSource(name={}, size_bytes={})", quote_text(s.state->origin.entry_name),
                                   s.state->span.size)
                     : std::string("FileSource(consumed)");
    }
    // The Python string is built only after the inner scope has released the lock.
    return to_py(text);
  });
}

}  // namespace

PyTypeObject* file_source_type() { return module_class(classes::FileSource); }

PyTypeObject* create_file_source_type(PyObject* module) {
  return create_handle_type(
      module, HandleSpec{"kolvatine.FileSource",
                         "One file taken out of an archive medium's namespace as a load's source.\n\n"
                         "It rides the claim of the archive it came from, so a load opens nothing again. A load\n"
                         "(Session.load_media) takes it once, whatever the load's outcome; ask the namespace again\n"
                         "(File.source() or StorageSpace.files()) to load the same file again.",
                         nullptr, g_getset, nullptr, &file_source_repr});
}

PyObject* make_file_source(FileSource source) {
  PyTypeObject* type = file_source_type();
  if (!type) return nullptr;
  // Each call makes a fresh state holding the moved-in source, and make_handle takes ownership of
  // it.
  auto state = std::make_unique<FileSourceState>();
  state->state.emplace(std::move(source));
  return make_handle(type, std::move(state));
}

PyObject* make_file_source_list(std::vector<FileSource> sources) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (FileSource& source : sources) {
    PyObject* item = make_file_source(std::move(source));
    // If creating or appending the item fails, the partial list is dropped and null is returned.
    // Py_XDECREF is used because item may be null.
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_Append keeps its own reference, so this releases the one make_file_source returned.
    Py_DECREF(item);
  }
  return list;
}

// A first call leaves the handle consumed; a second call returns the kConsumed error instead of a
// value.
Result<FileSource> take_file_source(PyObject* source) { return take_once(state_of(source), kConsumed); }

}  // namespace kolvatine::py
