// discover_media: on no handle at all, since it consults catalogs and evidence rather than
// configuration, and it creates nothing but the claim its Discovery holds.
#include "open/discovery.hpp"
#include "python/frame/args.hpp"
#include "python/classes/discover_media.hpp"
#include "python/classes/shared_session.hpp"

namespace kolvatine::py {

namespace {

// Pulls path and writable out of args and kwargs into values, in the order of params, and converts
// each one in turn. Any failed extraction or conversion returns nullptr at once, before
// discover_media runs. A core error becomes a Python exception through raise_core. On success the
// Discovery is moved into a new handle.
PyObject* discover_media_fn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(self, [&]() -> PyObject* {
    static const Param params[] = {{"path"}, {"writable", true, true}};
    PyObject* values[2];
    if (!extract_args("discover_media", params, args, kwargs, values)) return nullptr;
    const auto path = arg_path(values[0], "path");
    if (!path) return nullptr;
    const auto writable = arg_bool(values[1], "writable");
    if (!writable) return nullptr;
    Result<Discovery> discovery = discover_media(*path, *writable);
    if (!discovery) return raise_core(discovery.error());
    return make_discovery(std::move(*discovery));
  });
}

// The cast through void(*)() turns the three-parameter function into a PyCFunction, and
// METH_VARARGS | METH_KEYWORDS tells CPython to call it with kwargs.
PyMethodDef g_def = {
    "discover_media", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&discover_media_fn)),
    METH_VARARGS | METH_KEYWORDS,
    "discover_media(path, *, writable)\n--\n\n"
    "Identifies the artifact at `path` and answers a Discovery holding its claim (P3): an archive by its\n"
    "extension, any other artifact as a disk image recognised by its content, after a recovery journal\n"
    "left beside it is reconciled. It creates no medium, no cache and no spilled backing."};

}  // namespace

PyMethodDef* discover_media_def() { return &g_def; }

}  // namespace kolvatine::py
