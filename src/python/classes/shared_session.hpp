// The state a Session and every handle minted from it share: one mutex around one set of
// pools. Handles re-resolve their key under the mutex on every call; Python objects are built
// only after it is released.
#pragma once

#include <memory>
#include <mutex>

#include "session/layer_door.hpp"
#include "session/pools.hpp"
#include "python/frame/errors.hpp"
#include "python/frame/py.hpp"

namespace kolvatine::py {

struct SharedSession {
  std::mutex mutex;
  SessionPools pools;
};
using SessionRef = std::shared_ptr<SharedSession>;

// Runs `body(pools)` under the session's mutex and answers what it answers (a Result).
template <class F>
auto locked(const SessionRef& session, F&& body) {
  std::lock_guard<std::mutex> lock(session->mutex);
  return body(session->pools);
}

// Raises the core error and answers nullptr.
inline PyObject* raise_core(const Error& error) { return error_to_python(error); }

// The handle classes the session mints.
PyTypeObject* session_type();
PyTypeObject* create_session_type(PyObject* module);
PyTypeObject* storage_device_type();
PyTypeObject* create_storage_device_type(PyObject* module);
PyTypeObject* medium_type();
PyTypeObject* create_medium_type(PyObject* module);
PyTypeObject* partition_type();
PyTypeObject* create_partition_type(PyObject* module);
PyTypeObject* discovery_type();
PyTypeObject* create_discovery_type(PyObject* module);

PyObject* make_medium(SessionRef session, std::uint64_t media_id);
PyObject* make_storage_device(SessionRef session, Attachment attachment);
PyObject* make_partition(const Partition& record, SessionRef session, std::uint64_t media_id);
// The direct partition of a recording's sector layer, which it keeps alive.
PyObject* make_layer_partition(const Partition& record, LayerSource layer);
// The same, resolved from the layer now; a layer whose records compose no partition raises.
PyObject* make_recording_partition(LayerSource layer);
PyObject* make_discovery(Discovery discovery);
// Moves a Discovery's state out, leaving it consumed; refuses one already consumed.
Result<Discovery> take_discovery(PyObject* discovery);

// Shared conversions of model values into their stable spellings.
const char* container_kind_spelling(const ContainerVersion& version);

}  // namespace kolvatine::py
