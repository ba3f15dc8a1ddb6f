// The Session class: the claim and cache scope. It does no work of its own: each method
// converts its arguments, takes the session lock, calls one core operation and converts the
// answer after the lock is released.

#include "common/format_text.hpp"
#include "session/load_router.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/handle.hpp"
#include "python/classes/shared_session.hpp"
#include "python/frame/source_handle.hpp"
#include "python/classes/class_slots.hpp"
#include "python/classes/file_source.hpp"

namespace kolvatine::py {

namespace {

// Each Session handle holds a SessionRef. The helpers below pass it to the medium and device
// objects they make, so those objects resolve through the same pools.
SessionRef& session_of(PyObject* self) { return handle_value<SessionRef>(self); }

// Both result helpers take a Result that `locked` has already returned. The Python object is
// therefore made after the session lock is released, and only the id or attachment is passed on.
PyObject* medium_result(PyObject* self, const Result<std::uint64_t>& id) {
  if (!id) return raise_core(id.error());
  return make_medium(session_of(self), *id);
}

PyObject* device_result(PyObject* self, const Result<Attachment>& attachment) {
  if (!attachment) return raise_core(attachment.error());
  return make_storage_device(session_of(self), *attachment);
}

// Every ordinary method and getter runs under shared access to the Session object; only __exit__
// requests exclusive access.
template <class F>
PyObject* method(PyObject* self, F&& body) {
  return with_access<Access::Shared>(self, std::forward<F>(body));
}

// Refuses any argument, then makes a fresh SharedSession, so each Session() call starts with empty
// pools of its own. guarded receives the type, cast to an object, because no instance exists yet.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(reinterpret_cast<PyObject*>(type), [&]() -> PyObject* {
    PyObject* unused[1];
    if (!extract_args("Session", {}, args, kwargs, std::span<PyObject*>(unused, 0))) return nullptr;
    return make_handle(type, std::make_shared<SharedSession>());
  });
}

// Returns the session itself with a new reference, so `with Session() as s` binds the same object.
PyObject* enter(PyObject* self, PyObject*) {
  return method(self, [&]() -> PyObject* {
    Py_INCREF(self);
    return self;
  });
}

PyObject* exit_(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Requests exclusive rather than shared access to the Session object for the teardown.
  return with_access<Access::Exclusive>(self, [&]() -> PyObject* {
    static const Param params[] = {{"_exception_type"}, {"_exception"}, {"_traceback"}};
    PyObject* values[3];
    if (!extract_args("__exit__", params, args, kwargs, values)) return nullptr;
    // Dropped outside the lock's scope only in the sense of order: devices first, then media in
    // load order; nothing is committed. The id counter stays, so no id is handed out twice.
    SessionPools dropped;
    // Moving leaves the session's containers valid but in an unspecified state, so they are
    // cleared explicitly. The session remains usable afterwards with empty pools.
    locked(session_of(self), [&](SessionPools& pools) {
      dropped.devices = std::move(pools.devices);
      dropped.media = std::move(pools.media);
      pools.devices.clear();
      pools.media.clear();
      dropped.devices.clear();
      for (auto& m : dropped.media) m.reset();
      // The 0 only gives `locked` something to return; it is discarded.
      return 0;
    });
    // Answering False lets any exception raised inside the with block propagate.
    Py_RETURN_FALSE;
  });
}

// add_device parses the device spelling before the lock is taken. Without `slot` it calls the core
// add_device, which picks the lowest free slot of the bay. With `slot` it calls add_device_at; for
// example, slot=2 becomes add_device_at(pools, device, 2), which refuses a slot already taken.
PyObject* add_device(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"device"}, {"slot", false, true}};
    PyObject* values[2];
    if (!extract_args("add_device", params, args, kwargs, values)) return nullptr;
    const auto spelling = arg_str(values[0], "device");
    if (!spelling) return nullptr;
    std::optional<std::uint32_t> slot;
    if (!is_absent(values[1])) {
      slot = arg_u32(values[1], "slot");
      if (!slot) return nullptr;
    }
    Result<AttachableDevice> device = parse_attachable_device(*spelling);
    if (!device) return raise_core(device.error());
    return device_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<Attachment> {
      // The core function is qualified because the Python wrapper in this namespace has the same
      // name.
      AttachedDevice* added = KV_TRY(slot ? add_device_at(pools, *device, *slot) : kolvatine::add_device(pools, *device));
      return added->attachment;
    }));
  });
}

// add_device_for converts path, writable and cache size before locking; `writable` has no default
// and must be given. The core then adds the device and loads the artifact within one locked call.
PyObject* add_device_for(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"path"}, {"writable", true, true}, {"cache_bytes", false, true}};
    PyObject* values[3];
    if (!extract_args("add_device_for", params, args, kwargs, values)) return nullptr;
    const auto path = arg_path(values[0], "path");
    if (!path) return nullptr;
    const auto writable = arg_bool(values[1], "writable");
    if (!writable) return nullptr;
    const auto cache = arg_cache_bytes(values[2]);
    if (!cache) return nullptr;
    return device_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<Attachment> {
      // Qualified for the same reason as add_device: this wrapper shares the core function's name.
      return KV_TRY(kolvatine::add_device_for(pools, *path, *writable, *cache))->attachment;
    }));
  });
}

// nullopt always means a Python exception is already set, either by arg_str or by raise_core on a
// spelling that does not parse, so callers simply return null.
std::optional<Attachment> attachment_arg(PyObject* value) {
  const auto text = arg_str(value, "attachment");
  if (!text) return std::nullopt;
  Result<Attachment> parsed = parse_attachment(*text);
  if (!parsed) {
    raise_core(parsed.error());
    return std::nullopt;
  }
  return *parsed;
}

// The attachment is parsed outside the lock, and only the release itself runs under it.
PyObject* release_device_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"attachment"}};
    PyObject* values[1];
    if (!extract_args("release_device", params, args, kwargs, values)) return nullptr;
    const auto attachment = attachment_arg(values[0]);
    if (!attachment) return nullptr;
    Status done = locked(session_of(self), [&](SessionPools& pools) { return release_device(pools, *attachment); });
    if (!done) return raise_core(done.error());
    return none();
  });
}

// Presence is checked under the lock, but the object is made after the lock is released, from the
// session and attachment alone. Absence answers None rather than raising.
PyObject* device(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"attachment"}};
    PyObject* values[1];
    if (!extract_args("device", params, args, kwargs, values)) return nullptr;
    const auto attachment = attachment_arg(values[0]);
    if (!attachment) return nullptr;
    const bool found =
        locked(session_of(self), [&](SessionPools& pools) { return find_device(pools, *attachment) != nullptr; });
    if (!found) return none();
    return make_storage_device(session_of(self), *attachment);
  });
}

// The same pattern as device(), keyed by a 64-bit medium id: a missing id answers None.
PyObject* medium(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"media_id"}};
    PyObject* values[1];
    if (!extract_args("medium", params, args, kwargs, values)) return nullptr;
    const auto id = arg_u64(values[0], "media_id");
    if (!id) return nullptr;
    const bool found = locked(session_of(self), [&](SessionPools& pools) { return find_medium(pools, *id) != nullptr; });
    if (!found) return none();
    return make_medium(session_of(self), *id);
  });
}

// The id is converted before the lock is taken, and the core decides whether the pool knows it.
PyObject* release_media_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"media_id"}};
    PyObject* values[1];
    if (!extract_args("release_media", params, args, kwargs, values)) return nullptr;
    const auto id = arg_u64(values[0], "media_id");
    if (!id) return nullptr;
    Status done = locked(session_of(self), [&](SessionPools& pools) { return release_media(pools, *id); });
    if (!done) return raise_core(done.error());
    return none();
  });
}

// The load's source, by its shape: a FileSource, a list of them, a list of opened files, or one
// opened file. A FileSource is taken out at once, so it stays consumed whatever the load does;
// opened files are duplicated so the caller may close its own at once, and closed again if the
// load is refused.
// nullopt with the exception set on a refusal.
std::optional<LoadSource> take_source(PyObject* source) {
  const auto refuse = [](const Error& error) -> std::optional<LoadSource> {
    raise_core(error);
    return std::nullopt;
  };
  PyTypeObject* sources = file_source_type();
  // A null type gives nullopt without going through `refuse`, so no error of this function's own
  // is raised.
  if (!sources) return std::nullopt;
  const auto is_file_source = [&](PyObject* o) { return PyObject_TypeCheck(o, sources) != 0; };
  if (is_file_source(source)) {
    Result<FileSource> taken = take_file_source(source);
    if (!taken) return refuse(taken.error());
    return LoadSource(OneNamespaceFile{std::move(*taken)});
  }
  // Anything that is neither a FileSource nor a list is treated as one opened file, and
  // duplicate_source_handle decides whether it can be used.
  if (!PyList_Check(source)) {
    auto fd = duplicate_source_handle(source);
    if (!fd) return std::nullopt;
    return LoadSource(OneOpenedFile{std::move(*fd)});
  }
  // The first member decides the collection's kind. An empty list skips this branch and becomes an
  // empty OpenedFileCollection. For example, [fs, fs, f] is refused at member 2 after members 0
  // and 1 have already been taken.
  const Py_ssize_t n = PyList_Size(source);
  if (n > 0 && is_file_source(PyList_GetItem(source, 0))) {
    NamespaceFileCollection collection;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyList_GetItem returns a borrowed reference; the index is always in range because i < n.
      PyObject* member = PyList_GetItem(source, i);
      if (!is_file_source(member))
        return refuse(Error::io(ErrorCategory::Unsupported,
                                format_text("a collection is one kind of source throughout, and member {} is no "
                                            "FileSource like the members before it",
                                            i)));
      Result<FileSource> taken = take_file_source(member);
      if (!taken) return refuse(taken.error());
      collection.sources.push_back(std::move(*taken));
    }
    return LoadSource(std::move(collection));
  }
  // In this branch any FileSource member is refused; [f, fs], for example, is refused at member 1.
  // Handles duplicated before the refusal belong to the local collection and go out of scope with
  // it.
  OpenedFileCollection collection;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* member = PyList_GetItem(source, i);
    if (is_file_source(member))
      return refuse(Error::io(ErrorCategory::Unsupported,
                              format_text("a collection is one kind of source throughout, and member {} is a "
                                          "FileSource among opened files",
                                          i)));
    auto fd = duplicate_source_handle(member);
    if (!fd) return std::nullopt;
    collection.handles.push_back(std::move(*fd));
  }
  return LoadSource(std::move(collection));
}

// load_media converts format, device and block size, then declares the format, then takes the
// source. The load and the admission into the pool both run under the session lock, and the new id
// is returned.
PyObject* load_media(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"source"}, {"format"}, {"device", false, true}, {"block_bytes", false, true},
                                   {"cache_bytes", false, true}};
    PyObject* values[5];
    if (!extract_args("load_media", params, args, kwargs, values)) return nullptr;
    const auto format = arg_str(values[1], "format");
    if (!format) return nullptr;
    std::optional<std::string> device_text;
    if (!is_absent(values[2])) {
      device_text = arg_str(values[2], "device");
      if (!device_text) return nullptr;
    }
    std::optional<std::uint64_t> block_bytes;
    if (!is_absent(values[3])) {
      block_bytes = arg_u64(values[3], "block_bytes");
      if (!block_bytes) return nullptr;
    }
    const auto cache = arg_cache_bytes(values[4]);
    if (!cache) return nullptr;
    std::optional<DeviceType> device;
    if (device_text) {
      Result<DeviceType> parsed = parse_device_type(*device_text);
      if (!parsed) return raise_core(parsed.error());
      device = *parsed;
    }
    // The declaration is judged before the source is touched.
    Result<FormatDeclaration> declaration = declare_format(*format, device, block_bytes);
    if (!declaration) return raise_core(declaration.error());
    // Taking the source consumes a FileSource, so every check that can fail from the arguments
    // alone comes before this step.
    std::optional<LoadSource> source = take_source(values[0]);
    if (!source) return nullptr;
    return medium_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<std::uint64_t> {
      // If opening succeeds but admission fails, KV_TRY returns the admission error and no id
      // reaches make_medium.
      Medium loaded = KV_TRY(open_load_source(std::move(*source), *declaration, *cache));
      return KV_TRY(admit_medium(pools, std::move(loaded)))->id;
    }));
  });
}

// load_discovery_ checks the discovery's type and the cache size before take_discovery. A bad
// cache_bytes value raises while the discovery is still untaken.
PyObject* load_discovery_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"discovery"}, {"cache_bytes", false, true}};
    PyObject* values[2];
    if (!extract_args("load_discovery", params, args, kwargs, values)) return nullptr;
    if (!arg_instance(values[0], discovery_type(), "discovery")) return nullptr;
    const auto cache = arg_cache_bytes(values[1]);
    if (!cache) return nullptr;
    Result<Discovery> discovery = take_discovery(values[0]);
    if (!discovery) return raise_core(discovery.error());
    return medium_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<std::uint64_t> {
      return KV_TRY(load_discovery(pools, std::move(*discovery), *cache))->id;
    }));
  });
}

// The device spelling is also parsed before take_discovery, so an unknown device leaves the
// discovery untaken.
PyObject* load_discovery_as_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"discovery"}, {"device"}, {"cache_bytes", false, true}};
    PyObject* values[3];
    if (!extract_args("load_discovery_as", params, args, kwargs, values)) return nullptr;
    if (!arg_instance(values[0], discovery_type(), "discovery")) return nullptr;
    const auto device_text = arg_str(values[1], "device");
    if (!device_text) return nullptr;
    const auto cache = arg_cache_bytes(values[2]);
    if (!cache) return nullptr;
    Result<DeviceType> device = parse_device_type(*device_text);
    if (!device) return raise_core(device.error());
    Result<Discovery> discovery = take_discovery(values[0]);
    if (!discovery) return raise_core(discovery.error());
    return medium_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<std::uint64_t> {
      return KV_TRY(load_discovery_as(pools, std::move(*discovery), *device, *cache))->id;
    }));
  });
}

// new_media_ converts the kind and any coordinates, lets authored_kind judge them outside the
// lock, then creates the medium under the lock.
PyObject* new_media_(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(self, [&]() -> PyObject* {
    static const Param params[] = {{"kind"},
                                   {"cylinders", false, true},
                                   {"heads", false, true},
                                   {"sectors_per_track", false, true},
                                   {"sector_bytes", false, true},
                                   {"cache_bytes", false, true}};
    PyObject* values[6];
    if (!extract_args("new_media", params, args, kwargs, values)) return nullptr;
    const auto kind = arg_str(values[0], "kind");
    if (!kind) return nullptr;
    // A part left out counts as zero once any part is stated; none stated states no coordinates.
    bool stated = false;
    // Each part starts as an engaged optional holding 0, so an absent part dereferences to zero.
    // arg_u32 gives an empty optional on failure, which is why each part is checked. For example,
    // cylinders=40 alone yields parts {40, 0, 0}, sector_bytes 0 and stated true.
    std::optional<std::uint32_t> parts[3] = {0, 0, 0};
    const char* const names[3] = {"cylinders", "heads", "sectors_per_track"};
    for (int i = 0; i < 3; ++i) {
      if (is_absent(values[1 + i])) continue;
      parts[i] = arg_u32(values[1 + i], names[i]);
      if (!parts[i]) return nullptr;
      stated = true;
    }
    std::optional<std::uint64_t> sector_bytes = 0;
    if (!is_absent(values[4])) {
      sector_bytes = arg_u64(values[4], "sector_bytes");
      if (!sector_bytes) return nullptr;
      stated = true;
    }
    const auto cache = arg_cache_bytes(values[5]);
    if (!cache) return nullptr;
    std::optional<AuthoredCoordinates> coordinates;
    // AuthoredCoordinates takes sector bytes first, then cylinders, heads and sectors per track,
    // so cylinders=40 alone becomes {0, 40, 0, 0}. With nothing stated, `coordinates` stays empty.
    if (stated) coordinates = AuthoredCoordinates{*sector_bytes, *parts[0], *parts[1], *parts[2]};
    Result<AuthoredKindChoice> choice = authored_kind(*kind, coordinates);
    if (!choice) return raise_core(choice.error());
    return medium_result(self, locked(session_of(self), [&](SessionPools& pools) -> Result<std::uint64_t> {
      return KV_TRY(new_media(pools, *choice, *cache))->id;
    }));
  });
}

// The attachment list is copied out under the lock and turned into display text after the lock is
// released.
PyObject* get_devices(PyObject* self, void*) {
  return method(self, [&]() -> PyObject* {
    const std::vector<Attachment> attachments = locked(session_of(self), [](SessionPools& p) { return list_devices(p); });
    return list_of(attachments, [](const Attachment& a) { return to_py(display_attachment(a)); });
  });
}

// Ids are copied out under the lock and converted to Python integers afterwards.
PyObject* get_media(PyObject* self, void*) {
  return method(self, [&]() -> PyObject* {
    const std::vector<std::uint64_t> ids = locked(session_of(self), [](SessionPools& p) { return list_media(p); });
    return list_of(ids, [](std::uint64_t id) { return to_py_u64(id); });
  });
}

#define KV_METHOD(NAME, FN, DOC) \
  { NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&FN)), METH_VARARGS | METH_KEYWORDS, DOC }

// __enter__ is the only entry registered as METH_NOARGS; every other entry goes through KV_METHOD
// and takes arguments and keywords.
PyMethodDef g_methods[] = {
    {"__enter__", &enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    KV_METHOD("__exit__", exit_,
              "__exit__($self, _exception_type, _exception, _traceback)\n--\n\n"
              "Drops every medium and device without committing."),
    KV_METHOD("add_device", add_device,
              "add_device($self, device, *, slot=None)\n--\n\n"
              "Adds a device of `device` (a stable spelling from device_slots()) to the anonymous machine at\n"
              "the lowest free slot of its bay, or at `slot`; a slot already taken is refused, never displaced."),
    KV_METHOD("add_device_for", add_device_for,
              "add_device_for($self, path, *, writable, cache_bytes=None)\n--\n\n"
              "Adds a device of the one device type the artifact's format records and loads the medium at\n"
              "`path` into it; a format recording several types is refused by name."),
    KV_METHOD("release_device", release_device_,
              "release_device($self, attachment)\n--\n\n"
              "Releases the device at `attachment`; the medium it held stays in the pool."),
    KV_METHOD("device", device,
              "device($self, attachment)\n--\n\n"
              "The device at `attachment`, or None where nothing is attached there."),
    KV_METHOD("medium", medium,
              "medium($self, media_id)\n--\n\nThe medium `media_id` names, or None: absence is an answer."),
    KV_METHOD("load_media", load_media,
              "load_media($self, source, format, *, device=None, block_bytes=None, cache_bytes=None)\n--\n\n"
              "Loads the caller's own opened artifact as the declared `format`. Whoever opens owns the lock:\n"
              "the caller's open is the claim, which the core checks only for whether it may write."),
    KV_METHOD("load_discovery", load_discovery_,
              "load_discovery($self, discovery, *, cache_bytes=None)\n--\n\n"
              "Loads the medium a Discovery already opened, consuming the discovery."),
    KV_METHOD("load_discovery_as", load_discovery_as_,
              "load_discovery_as($self, discovery, device, *, cache_bytes=None)\n--\n\n"
              "The same under the caller's declaration of the device that recorded the artifact."),
    KV_METHOD("new_media", new_media_,
              "new_media($self, kind, *, cylinders=None, heads=None, sectors_per_track=None, sector_bytes=None, "
              "cache_bytes=None)\n--\n\n"
              "Creates blank media whole (authorship, P3), linked to no device; nothing is opened. `kind` is a\n"
              "spelling from new_media_kinds(): a blank article, or \"chs-disk\", whose coordinates the author\n"
              "states; a part left out then counts as zero, and a geometry is whole or it is nothing."),
    KV_METHOD("release_media", release_media_,
              "release_media($self, media_id)\n--\n\n"
              "The one state-destroying verb: ends the medium's claim and discards everything uncommitted.\n"
              "It is not a commit."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_METHOD

// Both entries have a getter and no setter, so the attributes are read-only.
PyGetSetDef g_getset[] = {
    {"devices", &get_devices, nullptr, "The anonymous machine's attachment identities, in slot-fill order.", nullptr},
    {"media", &get_media, nullptr, "Every medium identity this session holds, in load order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* session_type() { return module_class(classes::Session); }

// session_new is passed as the constructor, so Session() can be called from Python. No repr
// function is given.
PyTypeObject* create_session_type(PyObject* module) {
  return create_handle_type(module, HandleSpec{
        "kolvatine.Session",
        "Session()\n--\n\n"
        "An open session: the claim and cache scope, holding the machines within it (P32).\n\n"
        "A session holds machines and a machine holds devices. The attach verbs work on the session's\n"
        "anonymous machine, the one whose identity is null, which every session has exactly one of and\n"
        "which behaves as any other machine in every respect. Leaving the context drops every medium and\n"
        "device without committing.",
        g_methods, g_getset, &session_new, nullptr});
}

}  // namespace kolvatine::py
