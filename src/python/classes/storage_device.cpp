// The StorageDevice handle: one attached device of a session's anonymous machine, found by its
// attachment on every call.
#include "catalog/device_types.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/classes/shared_session.hpp"
#include "python/classes/class_slots.hpp"

namespace kolvatine::py {

namespace {

// The Python-side state of a StorageDevice: the shared session and the attachment key. No device
// pointer is kept, so every call that needs the device looks it up again by attachment while the
// session is locked.
struct DeviceHandle {
  SessionRef session;
  Attachment attachment;
};


// Runs body against the device that find_device finds for the handle's attachment, with the
// session locked. If the lookup answers null, the call fails with NotFound instead, so a handle
// that outlives its device raises rather than reaching released state. The body's Result is passed
// back unchanged.
template <class T, class F>
Result<T> on_device(PyObject* self, F&& body) {
  const DeviceHandle& h = handle_value<DeviceHandle>(self);
  return locked(h.session, [&](SessionPools& pools) -> Result<T> {
    AttachedDevice* device = find_device(pools, h.attachment);
    if (!device) return fail_io(ErrorCategory::NotFound, "this device was released");
    return body(*device, pools);
  });
}

// The common shape of the getters that need the live device. It takes the exclusive access flag
// and reads under the session lock through on_device. convert runs only after on_device has
// returned, so it runs outside the lock. A failed read is raised through raise_core and answers
// null.
template <class T, class Read, class Convert>
PyObject* locked_getter(PyObject* self, Read&& read, Convert&& convert) {
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    Result<T> value = on_device<T>(self, read);
    if (!value) return raise_core(value.error());
    return convert(*value);
  });
}

using OptText = std::optional<std::string>;
using OptId = std::optional<std::uint64_t>;

PyGetSetDef g_getset[] = {
    {"attachment",
     [](PyObject* self, void*) {
       // Reads only the attachment stored in the handle. It takes no session lock and makes no
       // find_device call, so the shared access flag is enough.
       return with_access<Access::Shared>(self, [&] {
         return to_py(display_attachment(handle_value<DeviceHandle>(self).attachment));
       });
     },
     nullptr, "The attachment identity, such as \"hdd0\"; it answers even after the device was released.", nullptr},
    {"slot_prefix",
     [](PyObject* self, void*) {
       return with_access<Access::Shared>(self, [&] { return to_py(handle_value<DeviceHandle>(self).attachment.prefix); });
     },
     nullptr, "The bay prefix (\"hdd\" for \"hdd0\").", nullptr},
    {"slot",
     [](PyObject* self, void*) {
       // Unlike device_type, this passes d.device to device_type_spelling even when it is null,
       // leaving that case to the spelling function.
       return locked_getter<std::string>(
           self,
           [](AttachedDevice& d, SessionPools&) -> Result<std::string> {
             return std::string(device_type_spelling(d.device));
           },
           [](const std::string& t) { return to_py(t); });
     },
     nullptr, "What the device is, by stable spelling: a device type's own, or \"archive\" for the receiver.", nullptr},
    {"device_type",
     [](PyObject* self, void*) {
       return locked_getter<OptText>(
           self,
           [](AttachedDevice& d, SessionPools&) -> Result<OptText> {
             // A null device marks the archive receiver, which becomes None.
             if (!d.device) return OptText{};
             return OptText(std::string(device_type_spelling(d.device)));
           },
           [](const OptText& t) { return to_py_optional(t); });
     },
     nullptr, "The recording device type the slot is typed by; None for the archive receiver.", nullptr},
    {"is_occupied",
     [](PyObject* self, void*) {
       return locked_getter<bool>(
           self, [](AttachedDevice& d, SessionPools&) -> Result<bool> { return d.held.has_value(); },
           [](bool b) { return to_py_bool(b); });
     },
     nullptr, "Whether a medium occupies the slot.", nullptr},
    {"media_id",
     [](PyObject* self, void*) {
       return locked_getter<OptId>(
           self, [](AttachedDevice& d, SessionPools&) -> Result<OptId> { return d.held; },
           [](const OptId& id) { return to_py_optional_u64(id); });
     },
     nullptr, "The id of the medium in the slot, None while it is empty.", nullptr},
    {"medium",
     [](PyObject* self, void*) {
       return locked_getter<OptId>(
           self, [](AttachedDevice& d, SessionPools&) -> Result<OptId> { return d.held; },
           [&](const OptId& id) -> PyObject* {
             if (!id) return none();
             return make_medium(handle_value<DeviceHandle>(self).session, *id);
           });
     },
     nullptr, "The Medium in the slot, or None while it is empty.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// media_id is parsed and range-checked before on_device takes the session lock, so a bad argument
// raises without locking. The link itself is changed by insert_medium under the lock. The bool
// result only carries success, which is answered as None.
PyObject* insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    static const Param params[] = {{"media_id"}};
    PyObject* values[1];
    if (!extract_args("insert", params, args, kwargs, values)) return nullptr;
    const auto id = arg_u64(values[0], "media_id");
    if (!id) return nullptr;
    Result<bool> done = on_device<bool>(self, [&](AttachedDevice& d, SessionPools& pools) -> Result<bool> {
      KV_CHECK(insert_medium(d, pools, *id));
      return true;
    });
    if (!done) return raise_core(done.error());
    return none();
  });
}

// Takes no arguments: an empty output span means any positional or keyword argument raises
// TypeError. The id that left the slot is answered as a Python int.
PyObject* eject(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    PyObject* unused[1];
    if (!extract_args("eject", {}, args, kwargs, std::span<PyObject*>(unused, 0))) return nullptr;
    Result<std::uint64_t> id = on_device<std::uint64_t>(
        self, [](AttachedDevice& d, SessionPools& pools) { return eject_medium(d, pools); });
    if (!id) return raise_core(id.error());
    return to_py_u64(*id);
  });
}

// insert and eject take a kwargs parameter, which PyCFunction's two-parameter signature lacks.
// They are cast through void(*)() to fit the table, and METH_KEYWORDS makes the interpreter pass
// all three arguments.
PyMethodDef g_methods[] = {
    {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&insert)), METH_VARARGS | METH_KEYWORDS,
     "insert($self, media_id)\n--\n\n"
     "Links the pooled medium into this slot. A medium carries the device its content was recorded by and a\n"
     "slot is typed by the device that fills it: a medium belonging in another drive is refused naming both."},
    {"eject", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&eject)), METH_VARARGS | METH_KEYWORDS,
     "eject($self)\n--\n\n"
     "Severs the link and nothing more: the medium stays in the session's pool with its claim and\n"
     "everything buffered. Answers the id that left the slot."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* storage_device_type() { return module_class(classes::StorageDevice); }

// No constructor is given, so create_handle_type marks the type as not instantiable and
// make_storage_device is the only source of instances. With no repr, the interpreter's default is
// used.
PyTypeObject* create_storage_device_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.StorageDevice",
        "One storage device — the durable slot and its family, and the link to whichever pooled medium\n"
        "currently occupies it. The device is the slot, not the disk: every content verb lives on Medium.",
        g_methods, g_getset, nullptr, nullptr});
}

// If the type cannot be obtained, this answers null and leaves the exception from that lookup
// pending. The session reference is moved into the new handle.
PyObject* make_storage_device(SessionRef session, Attachment attachment) {
  PyTypeObject* type = storage_device_type();
  if (!type) return nullptr;
  return make_handle(type, DeviceHandle{std::move(session), attachment});
}

}  // namespace kolvatine::py
